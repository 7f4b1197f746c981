// What every piece of the vector scan shares: one pixel's tests, written
// again here rather than taken from pixel_image.hpp, and the filter's modes.
//
// Everything in the scan's headers (this one, pixel_filter.hpp, grey_ring.hpp,
// verify_window.hpp, filter_scan.hpp) has internal linkage on purpose. Each
// kernel file compiles them with its own instruction set; an out-of-line copy
// with external linkage (an inline function the compiler chose not to inline,
// a std:: template) could be merged by the linker with the copy from another
// kernel file and run AVX-512 code on a CPU without it. So these headers call
// no inline function of another header and instantiate no std:: template;
// matches go out through append_match, and the learned pixels' bookkeeping
// through learned_pixels.cpp, both compiled for the baseline.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_MSC_VER)
#include <intrin.h>
#endif

#include "search/kernels/kernel.hpp"
#include "search/kernels/probe_plan.hpp"

namespace melvora::search {
namespace {

// scripts/profile-search builds with MELVORA_SCAN_STAGES so that each stage
// of the scan is a function of its own, which callgrind counts apart.
#if defined(MELVORA_SCAN_STAGES)
#define MELVORA_STAGE __attribute__((noinline))
#else
#define MELVORA_STAGE
#endif
#if defined(_MSC_VER)
#define MELVORA_NOINLINE __declspec(noinline)
#else
#define MELVORA_NOINLINE __attribute__((noinline))
#endif

inline int lowest_set_bit(std::uint32_t m) {
#if defined(_MSC_VER)
    unsigned long i;
    _BitScanForward(&i, m);
    return static_cast<int>(i);
#else
    return __builtin_ctz(m);
#endif
}

inline int scan_abs(int a) { return a < 0 ? -a : a; }

inline int scan_grey(const std::uint8_t* p) { return (p[0] + 5 * p[1] + 2 * p[2]) >> 3; }

// t is already clamped to 0..255 here.
inline bool scan_colour_passes(const std::uint8_t* h, std::uint32_t n, int t) {
    return scan_abs(h[0] - static_cast<int>(n & 0xFF)) <= t &&
           scan_abs(h[1] - static_cast<int>(n >> 8 & 0xFF)) <= t &&
           scan_abs(h[2] - static_cast<int>(n >> 16 & 0xFF)) <= t;
}

inline bool scan_grey_passes(const std::uint8_t* h, int needle_grey, int t) {
    return scan_abs(scan_grey(h) - needle_grey) <= t;
}

// How the filter tests a pixel: exactly (colour at tolerance 0: the three
// colour bytes equal), within a range per colour byte, or by grey level.
enum class filter_mode { exact, colour, grey };

inline int scan_tolerance(std::int32_t t) { return t > 255 ? 255 : t; }

// One pixel against a needle pixel's colour or grey level; t is already
// clamped (scan_tolerance), and exact is colour at tolerance 0.
template <filter_mode Mode>
bool scan_passes(const std::uint8_t* h, std::uint32_t colour, int grey, int t) {
    if constexpr (Mode == filter_mode::grey) {
        return scan_grey_passes(h, grey, t);
    } else {
        return scan_colour_passes(h, colour, t);
    }
}

}  // namespace
}  // namespace melvora::search
