// The x86-64 CPU features a search kernel can depend on, one bit each: what
// CPUID and the OS report at run time (dispatch.cpp), and what the compiler
// was allowed to use in the file being compiled (compiled_for, below).
#pragma once

#include <cstdint>

namespace melvora::search {

using cpu_features = std::uint32_t;

namespace cpu {

inline constexpr cpu_features sse2 = 1u << 0;
inline constexpr cpu_features sse3 = 1u << 1;
inline constexpr cpu_features ssse3 = 1u << 2;
inline constexpr cpu_features sse4_1 = 1u << 3;
inline constexpr cpu_features sse4_2 = 1u << 4;
inline constexpr cpu_features popcnt = 1u << 5;
inline constexpr cpu_features avx = 1u << 6;
inline constexpr cpu_features avx2 = 1u << 7;
inline constexpr cpu_features fma = 1u << 8;
inline constexpr cpu_features f16c = 1u << 9;
inline constexpr cpu_features bmi1 = 1u << 10;
inline constexpr cpu_features bmi2 = 1u << 11;
inline constexpr cpu_features lzcnt = 1u << 12;
inline constexpr cpu_features movbe = 1u << 13;
inline constexpr cpu_features avx512f = 1u << 14;
inline constexpr cpu_features avx512cd = 1u << 15;
inline constexpr cpu_features avx512bw = 1u << 16;
inline constexpr cpu_features avx512dq = 1u << 17;
inline constexpr cpu_features avx512vl = 1u << 18;
// Register state the OS saves on a context switch (XCR0). A CPU may have the
// instructions while the OS does not save the registers they use; code built
// for those registers then needs these bits as much as the instructions.
inline constexpr cpu_features ymm_state = 1u << 19;  // XMM and the upper YMM halves
inline constexpr cpu_features zmm_state = 1u << 20;  // opmask, upper ZMM halves, ZMM16-31
// No kernel uses it: it marks the CPU generations (Ice Lake and later, Zen 4)
// on which the AVX-512 kernel is the default (dispatch.cpp says why).
inline constexpr cpu_features avx512vbmi2 = 1u << 21;
// Some later instruction set this list does not name. Detection never reports
// it, so a kernel whose flags allow one can never be chosen: its flags are wrong.
inline constexpr cpu_features unlisted = 1u << 31;

}  // namespace cpu

// What the flags of the file being compiled let the compiler use, as the
// compiler itself reports it. Deliberately not `inline`: a namespace-scope
// constant has internal linkage, so every file gets the value of its own flags.
// MSVC reports only part of what its /arch options allow (AVX, AVX2, the
// AVX-512 subsets); GCC and Clang report every feature. XSAVE, which GCC and
// Clang switch on with AVX, is left out: the compiler never emits it unasked.
constexpr cpu_features compiled_for = 0
#if defined(__SSE2__) || defined(_M_X64)
    | cpu::sse2
#endif
#if defined(__SSE3__)
    | cpu::sse3
#endif
#if defined(__SSSE3__)
    | cpu::ssse3
#endif
#if defined(__SSE4_1__)
    | cpu::sse4_1
#endif
#if defined(__SSE4_2__)
    | cpu::sse4_2
#endif
#if defined(__POPCNT__)
    | cpu::popcnt
#endif
#if defined(__AVX__)
    | cpu::avx | cpu::ymm_state
#endif
#if defined(__AVX2__)
    | cpu::avx2
#endif
#if defined(__FMA__)
    | cpu::fma
#endif
#if defined(__F16C__)
    | cpu::f16c
#endif
#if defined(__BMI__)
    | cpu::bmi1
#endif
#if defined(__BMI2__)
    | cpu::bmi2
#endif
#if defined(__LZCNT__)
    | cpu::lzcnt
#endif
#if defined(__MOVBE__)
    | cpu::movbe
#endif
#if defined(__AVX512F__)
    | cpu::avx512f | cpu::zmm_state
#endif
#if defined(__AVX512CD__)
    | cpu::avx512cd
#endif
#if defined(__AVX512BW__)
    | cpu::avx512bw
#endif
#if defined(__AVX512DQ__)
    | cpu::avx512dq
#endif
#if defined(__AVX512VL__)
    | cpu::avx512vl
#endif
#if defined(__AVX512VBMI2__)
    | cpu::avx512vbmi2
#endif
#if defined(__AVX512VBMI__) || defined(__AVX512IFMA__) ||                                \
    defined(__AVX512VNNI__) || defined(__AVX512BITALG__) || defined(__AVX512VPOPCNTDQ__) || \
    defined(__AVX512BF16__) || defined(__AVX512FP16__) || defined(__AVXVNNI__) ||          \
    defined(__GFNI__) || defined(__VAES__) || defined(__VPCLMULQDQ__) || defined(__AES__) || \
    defined(__PCLMUL__) || defined(__SHA__) || defined(__ADX__) || defined(__RDRND__) ||     \
    defined(__RDSEED__) || defined(__SSE4A__) || defined(__FMA4__) || defined(__XOP__) ||    \
    defined(__TBM__)
    | cpu::unlisted
#endif
    ;

}  // namespace melvora::search
