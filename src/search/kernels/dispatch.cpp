// Picks the kernel once, from what the CPU reports. Built for the baseline
// instruction set: nothing here may run an instruction the CPU lacks.
#include <atomic>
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

namespace {

#if defined(MELVORA_X86_64_KERNELS)

struct cpu_features {
    bool avx2 = false;
    bool avx512bw = false;
};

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

cpu_features detect_features() {
    cpu_features f;
    unsigned r[4];
    cpuid(0, 0, r);
    const unsigned max_leaf = r[0];
    if (max_leaf < 7) return f;
    cpuid(1, 0, r);
    const bool osxsave = (r[2] >> 27) & 1;
    const bool avx = (r[2] >> 28) & 1;
    if (!osxsave || !avx) return f;
    const unsigned long long xcr0 = enabled_state();
    // XMM and YMM state (bits 1, 2); for AVX-512 also opmask and both halves
    // of the ZMM registers (bits 5, 6, 7). A CPU may have the instructions
    // while the OS does not save the registers: then they are off limits.
    const bool ymm_saved = (xcr0 & 0x6) == 0x6;
    const bool zmm_saved = (xcr0 & 0xE6) == 0xE6;
    cpuid(7, 0, r);
    const unsigned ebx = r[1];
    f.avx2 = ymm_saved && ((ebx >> 5) & 1);
    f.avx512bw = f.avx2 && zmm_saved && ((ebx >> 16) & 1) /* F */ && ((ebx >> 30) & 1) /* BW */;
    return f;
}

#endif

std::vector<const kernel*> detect() {
    std::vector<const kernel*> kernels{&scalar_kernel()};
#if defined(MELVORA_X86_64_KERNELS)
    kernels.push_back(&sse2_kernel());
    const cpu_features f = detect_features();
    if (f.avx2) kernels.push_back(&avx2_kernel());
    if (f.avx512bw) kernels.push_back(&avx512_kernel());
#endif
#if defined(MELVORA_AARCH64_KERNELS)
    kernels.push_back(&neon_kernel());  // part of every AArch64 CPU
#endif
    return kernels;
}

const std::vector<const kernel*>& kernels() {
    static const std::vector<const kernel*> list = detect();
    return list;
}

std::atomic<const kernel*>& active() {
    static std::atomic<const kernel*> k{kernels().back()};
    return k;
}

}  // namespace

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
