// A search kernel: one way of running the scans. The scalar kernel is the
// reference; every faster one must give identical results on every input.
//
// Kernels are only called with a needle of at least one pixel, a tolerance
// >= 0, and a region that admits at least one position and lies inside the
// haystack; search.cpp handles everything else.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "search/pixel_image.hpp"

namespace melvora::search {

struct kernel {
    const char* name;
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
#endif
#if defined(MELVORA_AARCH64_KERNELS)
const kernel& neon_kernel();
#endif

// Appends one match. Defined in a file built for the baseline instruction set,
// so that the vector kernels never instantiate std::vector code themselves: an
// out-of-line copy compiled with AVX-512 could otherwise be the one the linker
// keeps for every caller.
void append_match(std::vector<point>& out, std::int64_t x, std::int64_t y);

// Kernels this CPU can run, the scalar one first.
std::span<const kernel* const> available_kernels();

// The kernel the searches use: the fastest available, picked once.
const kernel& active_kernel();

// Test hook: make `name` the active kernel. False for a name that is unknown
// or that this CPU cannot run.
bool select_kernel(std::string_view name);

}  // namespace melvora::search
