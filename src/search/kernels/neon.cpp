// The NEON kernel for AArch64, where NEON is part of the architecture: four
// pixels per vector.
#include <arm_neon.h>

#include "search/kernels/filter_scan.hpp"

namespace melvora::search {
namespace {

struct neon_ops {
    static constexpr int lanes = 4;
    static constexpr bool has_partial_load = false;
    static constexpr std::uint32_t grey_bias = 0;  // unsigned comparisons exist
    static constexpr bool packs_grey = false;
    static constexpr bool grey_rows = false;
    using vec = uint8x16_t;
    using mask = std::uint32_t;
    static constexpr mask full = 0xF;

    struct tolerance {
        uint8x16_t colour;  // t in the three colour bytes, 255 in the fourth (always passes)
        uint32x4_t grey;    // t in each 32-bit lane
    };

    static tolerance make_tolerance(int t) {
        return {vreinterpretq_u8_u32(vdupq_n_u32(0xFF000000u | static_cast<std::uint32_t>(t) * 0x010101u)),
                vdupq_n_u32(static_cast<std::uint32_t>(t))};
    }

    static vec load(const std::uint8_t* p) { return vld1q_u8(p); }
    static vec broadcast(std::uint32_t v) { return vreinterpretq_u8_u32(vdupq_n_u32(v)); }

    // One bit per 32-bit lane that is all ones.
    static mask bits(uint32x4_t lanes_set) {
        static const std::uint32_t weights[4] = {1, 2, 4, 8};
        return vaddvq_u32(vandq_u32(lanes_set, vld1q_u32(weights)));
    }

    static mask colour_close(vec h, vec n, const tolerance& t) {
        const uint8x16_t over = vqsubq_u8(vabdq_u8(h, n), t.colour);
        return bits(vceqq_u32(vreinterpretq_u32_u8(over), vdupq_n_u32(0)));
    }

    // The filter's tests (pixel_filter.hpp), two pixels at a time.
    static mask both_equal24(vec h0, vec n0, vec h1, vec n1) {
        const uint32x4_t d = vreinterpretq_u32_u8(vorrq_u8(veorq_u8(h0, n0), veorq_u8(h1, n1)));
        return bits(vceqq_u32(vandq_u32(d, vdupq_n_u32(0x00FFFFFF)), vdupq_n_u32(0)));
    }

    // A byte whose distance above its low bound, wrapped, exceeds `above`
    // leaves a nonzero byte (pixel_filter.hpp says why that is the range test).
    static mask both_in_range(vec h0, vec lo0, vec above0, vec h1, vec lo1, vec above1) {
        const uint8x16_t out0 = vqsubq_u8(vsubq_u8(h0, lo0), above0);
        const uint8x16_t out1 = vqsubq_u8(vsubq_u8(h1, lo1), above1);
        return bits(vceqq_u32(vreinterpretq_u32_u8(vorrq_u8(out0, out1)), vdupq_n_u32(0)));
    }

    static vec sub32(vec a, vec b) {
        return vreinterpretq_u8_u32(vsubq_u32(vreinterpretq_u32_u8(a), vreinterpretq_u32_u8(b)));
    }

    static mask both_within(vec a, vec b, vec span) {
        const uint32x4_t top = vmaxq_u32(vreinterpretq_u32_u8(a), vreinterpretq_u32_u8(b));
        return bits(vcleq_u32(top, vreinterpretq_u32_u8(span)));
    }

    // blue + 5 green + 2 red in each 32-bit lane.
    static vec grey_sum(vec h) {
        const uint32x4_t p = vreinterpretq_u32_u8(h);
        const uint32x4_t byte = vdupq_n_u32(0xFF);
        const uint32x4_t blue = vandq_u32(p, byte);
        const uint32x4_t green = vandq_u32(vshrq_n_u32(p, 8), byte);
        const uint32x4_t red = vandq_u32(vshrq_n_u32(p, 16), byte);
        return vreinterpretq_u8_u32(vmlaq_n_u32(vmlaq_n_u32(blue, green, 5), red, 2));
    }

    static vec grey_levels(vec h) {
        return vreinterpretq_u8_u32(vshrq_n_u32(vreinterpretq_u32_u8(grey_sum(h)), 3));
    }

    static mask grey_close(vec gh, vec gn, const tolerance& t) {
        const uint32x4_t d = vabdq_u32(vreinterpretq_u32_u8(gh), vreinterpretq_u32_u8(gn));
        return bits(vcleq_u32(d, t.grey));
    }
};

}  // namespace

const kernel& neon_kernel() {
    // NEON is part of AArch64: nothing to require.
    static constexpr kernel k{"neon", 0, compiled_for, vector_find_first<neon_ops>,
                              vector_find_all<neon_ops>};
    return k;
}

}  // namespace melvora::search
