// The AVX-512 kernel (F + BW): sixteen pixels per vector, a mask register per
// comparison, and masked loads for needle-row tails.
#include <immintrin.h>

#include "search/kernels/filter_scan.hpp"

namespace melvora::search {
namespace {

struct avx512_ops {
    static constexpr int lanes = 16;
    static constexpr bool has_partial_load = true;
    static constexpr std::uint32_t grey_bias = 0;  // unsigned comparisons exist
    static constexpr bool packs_grey = false;
    static constexpr bool grey_rows = false;
    using vec = __m512i;
    using mask = std::uint32_t;
    static constexpr mask full = 0xFFFF;

    struct tolerance {
        __m512i colour;  // t in the three colour bytes, 255 in the fourth (always passes)
        __m512i grey;    // t in each 32-bit lane
        __m512i grey_span;  // 2t in each 32-bit lane
    };

    static tolerance make_tolerance(int t) {
        return {_mm512_set1_epi32(static_cast<int>(0xFF000000u | t * 0x010101u)),
                _mm512_set1_epi32(t), _mm512_set1_epi32(2 * t)};
    }

    static vec load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }

    // Masked-off lanes are not read (no fault) and come back as zero.
    static vec load_partial(const std::uint8_t* p, int count) {
        return _mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << count) - 1), p);
    }

    static vec broadcast(std::uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }

    static mask colour_close(vec h, vec n, const tolerance& t) {
        const __m512i diff = _mm512_or_si512(_mm512_subs_epu8(h, n), _mm512_subs_epu8(n, h));
        const __m512i over = _mm512_subs_epu8(diff, t.colour);
        return _mm512_testn_epi32_mask(over, over);
    }

    // The filter's tests (pixel_filter.hpp), two pixels at a time.
    static mask both_equal24(vec h0, vec n0, vec h1, vec n1) {
        const __m512i d = _mm512_or_si512(_mm512_xor_si512(h0, n0), _mm512_xor_si512(h1, n1));
        return _mm512_testn_epi32_mask(d, _mm512_set1_epi32(0x00FFFFFF));
    }

    // A byte whose distance above its low bound, wrapped, exceeds `above`
    // leaves a nonzero byte (pixel_filter.hpp says why that is the range test).
    static mask both_in_range(vec h0, vec lo0, vec above0, vec h1, vec lo1, vec above1) {
        const __m512i out0 = _mm512_subs_epu8(_mm512_sub_epi8(h0, lo0), above0);
        const __m512i out1 = _mm512_subs_epu8(_mm512_sub_epi8(h1, lo1), above1);
        const __m512i out = _mm512_or_si512(out0, out1);
        return _mm512_testn_epi32_mask(out, out);
    }

    static vec sub32(vec a, vec b) { return _mm512_sub_epi32(a, b); }

    static mask both_within(vec a, vec b, vec span) {
        return _mm512_mask_cmple_epu32_mask(_mm512_cmple_epu32_mask(a, span), b, span);
    }

    static vec grey_sum(vec h) {
        const __m512i pairs = _mm512_maddubs_epi16(h, _mm512_set1_epi32(0x00020501));
        return _mm512_madd_epi16(pairs, _mm512_set1_epi16(1));
    }

    static vec grey_levels(vec h) {
        const __m512i pairs = _mm512_maddubs_epi16(h, _mm512_set1_epi32(0x00020501));
        return _mm512_srli_epi32(_mm512_madd_epi16(pairs, _mm512_set1_epi16(1)), 3);
    }

    // -t <= d <= t is 0 <= d + t <= 2t, one unsigned comparison.
    static mask grey_close(vec gh, vec gn, const tolerance& t) {
        const __m512i shifted = _mm512_add_epi32(_mm512_sub_epi32(gh, gn), t.grey);
        return _mm512_cmple_epu32_mask(shifted, t.grey_span);
    }
};

}  // namespace

const kernel& avx512_kernel() {
    static constexpr kernel k{"avx512", avx512_requires, compiled_for,
                              vector_find_first<avx512_ops>, vector_find_all<avx512_ops>};
    return k;
}

}  // namespace melvora::search
