// Picks the kernel once, from what the CPU reports. Built for the baseline
// instruction set: nothing here may run an instruction the CPU lacks.
#include <atomic>
#include <cstdlib>
#include <vector>

#include "search/kernels/kernel.hpp"

#if defined(MELVORA_X86_64_KERNELS)
#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

namespace melvora::search {

void append_match(std::vector<point>& out, std::int64_t x, std::int64_t y) {
    out.push_back({x, y});
}

void* scratch_alloc(std::size_t bytes) { return std::malloc(bytes); }

void scratch_free(void* p) { std::free(p); }

namespace {

#if defined(MELVORA_X86_64_KERNELS)

void cpuid(unsigned leaf, unsigned subleaf, unsigned regs[4]) {
#if defined(_MSC_VER)
    int r[4];
    __cpuidex(r, static_cast<int>(leaf), static_cast<int>(subleaf));
    for (int i = 0; i < 4; ++i) regs[i] = static_cast<unsigned>(r[i]);
#else
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
#endif
}

// The register state the OS saves on a context switch (XCR0). Only called
// when CPUID reports OSXSAVE, so the instruction exists.
unsigned long long enabled_state() {
#if defined(_MSC_VER)
    return _xgetbv(0);
#else
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<unsigned long long>(hi) << 32) | lo;
#endif
}

enum reg { eax, ebx, ecx, edx };

// Where CPUID reports each feature (subleaf 0 throughout).
struct cpuid_bit {
    unsigned leaf;
    reg in;
    int bit;
    cpu_features feature;
};

constexpr cpuid_bit cpuid_bits[] = {
    {1, edx, 26, cpu::sse2},
    {1, ecx, 0, cpu::sse3},
    {1, ecx, 9, cpu::ssse3},
    {1, ecx, 12, cpu::fma},
    {1, ecx, 19, cpu::sse4_1},
    {1, ecx, 20, cpu::sse4_2},
    {1, ecx, 22, cpu::movbe},
    {1, ecx, 23, cpu::popcnt},
    {1, ecx, 28, cpu::avx},
    {1, ecx, 29, cpu::f16c},
    {7, ebx, 3, cpu::bmi1},
    {7, ebx, 5, cpu::avx2},
    {7, ebx, 8, cpu::bmi2},
    {7, ebx, 16, cpu::avx512f},
    {7, ebx, 17, cpu::avx512dq},
    {7, ebx, 28, cpu::avx512cd},
    {7, ebx, 30, cpu::avx512bw},
    {7, ebx, 31, cpu::avx512vl},
    {7, ecx, 6, cpu::avx512vbmi2},
    // LZCNT is AMD's ABM bit, which Intel reports too.
    {0x80000001, ecx, 5, cpu::lzcnt},
};

cpu_features detect_features() {
    unsigned r[4];
    cpuid(0, 0, r);
    const unsigned max_leaf = r[0];
    cpuid(0x80000000, 0, r);
    const unsigned max_extended_leaf = r[0];

    cpu_features f = 0;
    for (const cpuid_bit& b : cpuid_bits) {
        const bool extended = b.leaf >= 0x80000000;
        if (b.leaf > (extended ? max_extended_leaf : max_leaf)) continue;
        cpuid(b.leaf, 0, r);
        if ((r[b.in] >> b.bit) & 1) f |= b.feature;
    }

    cpuid(1, 0, r);
    const bool osxsave = (r[2] >> 27) & 1;
    if (osxsave) {
        // XMM and YMM state (bits 1, 2); for AVX-512 also opmask and both
        // halves of the upper ZMM registers (bits 5, 6, 7).
        const unsigned long long xcr0 = enabled_state();
        if ((xcr0 & 0x6) == 0x6) f |= cpu::ymm_state;
        if ((xcr0 & 0xE6) == 0xE6) f |= cpu::zmm_state;
    }
    return f;
}

#endif

// Every kernel built in, slowest first.
std::span<const kernel* const> built_in_kernels() {
    static const kernel* const list[] = {
        &scalar_kernel(),
#if defined(MELVORA_X86_64_KERNELS)
        &sse2_kernel(),
        &avx2_kernel(),
        &avx512_kernel(),
#endif
#if defined(MELVORA_AARCH64_KERNELS)
        &neon_kernel(),
#endif
    };
    return list;
}

const std::vector<const kernel*>& kernels() {
    static const std::vector<const kernel*> list = choose_kernels(detected_cpu_features());
    return list;
}

std::atomic<const kernel*>& active() {
    static std::atomic<const kernel*> k{&default_kernel(detected_cpu_features())};
    return k;
}

}  // namespace

std::vector<const kernel*> choose_kernels(cpu_features available) {
    std::vector<const kernel*> chosen;
    for (const kernel* k : built_in_kernels()) {
        if ((k->required & ~available) == 0) chosen.push_back(k);
    }
    return chosen;
}

// The last kernel the CPU runs, except AVX-512 where it has not been shown to
// pay. Measured on a CPU of the Ice Lake generation and later (scripts/bench,
// the README's kernel table), it is faster than AVX2 on every case. On the
// first AVX-512 generations (Skylake-SP, Cascade Lake) 512-bit instructions
// lower the core's clock for everything else the process runs, which a
// benchmark of the search alone does not show, and nothing here measured
// them: those CPUs, which lack VBMI2, keep AVX2.
const kernel& default_kernel(cpu_features available) {
    const std::vector<const kernel*> runnable = choose_kernels(available);
#if defined(MELVORA_X86_64_KERNELS)
    if (runnable.back() == &avx512_kernel() && !(available & avx512_default_marker)) {
        return *runnable[runnable.size() - 2];
    }
#endif
    return *runnable.back();
}

cpu_features detected_cpu_features() {
#if defined(MELVORA_X86_64_KERNELS)
    return detect_features();
#else
    return 0;
#endif
}

std::span<const kernel* const> available_kernels() { return kernels(); }

const kernel& active_kernel() { return *active().load(std::memory_order_relaxed); }

bool select_kernel(std::string_view name) {
    for (const kernel* k : kernels()) {
        if (name == k->name) {
            active().store(k, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

}  // namespace melvora::search
