// A search kernel: one way of running the scans. The scalar kernel is the
// reference; every faster one must give identical results on every input.
//
// Kernels are only called with a needle of at least one pixel, a tolerance
// >= 0, and a region that admits at least one position and lies inside the
// haystack; search.cpp handles everything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "search/kernels/cpu_features.hpp"
#include "search/pixel_image.hpp"

namespace melvora::search {

struct kernel {
    const char* name;
    // The CPU features the kernel runs only with: every one its file's flags
    // let the compiler use. The choice checks exactly these.
    cpu_features required;
    // What the compiler reports those flags allowed (compiled_for in its own
    // file), kept so that a test can hold the flags and `required` together.
    cpu_features compiled_for;
    // First match in reading order within the region; true and `found` set, or false.
    bool (*find_first)(const pixel_image& haystack, const pixel_image& needle,
                       const region& area, std::int32_t tolerance, bool grey, point& found);
    // All colour matches with the skip-by-needle-width rule, appended to `out`.
    void (*find_all)(const pixel_image& haystack, const pixel_image& needle,
                     std::int32_t tolerance, std::vector<point>& out);
};

const kernel& scalar_kernel();

// The vector kernels, each compiled in its own file with its own instruction
// set. Only dispatch.cpp refers to them, and only after asking the CPU.
#if defined(MELVORA_X86_64_KERNELS)
const kernel& sse2_kernel();
const kernel& avx2_kernel();
const kernel& avx512_kernel();

// What each file's flags (CMakeLists.txt, the vector-kernel section) let the
// compiler use, the same on GCC, Clang and MSVC. MSVC documents FMA besides
// AVX2 (and all before it) for /arch:AVX2, Microsoft's library assumes LZCNT
// and BMI1 under it, and clang-cl reads it as Haswell's set, so BMI2, MOVBE
// and F16C too; /arch:AVX512 adds AVX-512 F, CD, BW, DQ and VL. GCC and Clang
// are given exactly these lists, and a test checks each file's flags match.
inline constexpr cpu_features sse2_requires = cpu::sse2;
inline constexpr cpu_features avx2_requires =
    cpu::sse2 | cpu::sse3 | cpu::ssse3 | cpu::sse4_1 | cpu::sse4_2 | cpu::popcnt | cpu::avx |
    cpu::avx2 | cpu::fma | cpu::f16c | cpu::bmi1 | cpu::bmi2 | cpu::lzcnt | cpu::movbe |
    cpu::ymm_state;
inline constexpr cpu_features avx512_requires = avx2_requires | cpu::avx512f | cpu::avx512cd |
                                                cpu::avx512bw | cpu::avx512dq |
                                                cpu::avx512vl | cpu::zmm_state;
// The AVX-512 kernel is the default only where the CPU also reports this.
inline constexpr cpu_features avx512_default_marker = cpu::avx512vbmi2;
#endif
#if defined(MELVORA_AARCH64_KERNELS)
const kernel& neon_kernel();
#endif

// Appends one match. Defined in a file built for the baseline instruction set,
// so that the vector kernels never instantiate std::vector code themselves: an
// out-of-line copy compiled with AVX-512 could otherwise be the one the linker
// keeps for every caller.
void append_match(std::vector<point>& out, std::int64_t x, std::int64_t y);

// Scratch memory for a scan, from code built for the baseline for the same
// reason; null when none is to be had (a kernel then does without).
void* scratch_alloc(std::size_t bytes);
void scratch_free(void* p);

// The kernels built in whose required features are all in `available`,
// slowest first (scalar). Pure: tests feed it made-up feature sets.
std::vector<const kernel*> choose_kernels(cpu_features available);

// The one of those the searches use unless a test forces another: the
// fastest, but AVX-512 only where it pays (dispatch.cpp). Pure too.
const kernel& default_kernel(cpu_features available);

// What this CPU and OS offer, from CPUID and XGETBV; zero off x86-64.
cpu_features detected_cpu_features();

// Kernels this CPU can run: choose_kernels(detected_cpu_features()), once.
std::span<const kernel* const> available_kernels();

// The kernel the searches use: default_kernel of this CPU, picked once.
const kernel& active_kernel();

// Test hook: make `name` the active kernel. False for a name that is unknown
// or that this CPU cannot run.
bool select_kernel(std::string_view name);

}  // namespace melvora::search
