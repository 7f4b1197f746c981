// The SSE2 kernel: four pixels per vector, the baseline of every x86-64 CPU.
#include <emmintrin.h>

#include "search/kernels/filter_scan.hpp"

namespace melvora::search {
namespace {

struct sse2_ops {
    static constexpr int lanes = 4;
    static constexpr bool has_partial_load = false;
    static constexpr std::uint32_t grey_bias = 0x80000000u;  // signed comparisons only
    static constexpr bool packs_grey = false;
    static constexpr bool grey_rows = false;
    using vec = __m128i;
    using mask = std::uint32_t;
    static constexpr mask full = 0xF;

    struct tolerance {
        __m128i colour;  // t in the three colour bytes, 255 in the fourth (always passes)
        __m128i grey;    // t in each 32-bit lane
    };

    static tolerance make_tolerance(int t) {
        return {_mm_set1_epi32(static_cast<int>(0xFF000000u | t * 0x010101u)), _mm_set1_epi32(t)};
    }

    static vec load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static vec broadcast(std::uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }

    // |h - n| <= t per byte is "saturating (|h - n| - t) == 0"; a pixel passes
    // when its whole 32-bit lane is zero.
    static mask colour_close(vec h, vec n, const tolerance& t) {
        const __m128i diff = _mm_or_si128(_mm_subs_epu8(h, n), _mm_subs_epu8(n, h));
        const __m128i over = _mm_subs_epu8(diff, t.colour);
        return static_cast<mask>(
            _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(over, _mm_setzero_si128()))));
    }

    // The filter's tests (pixel_filter.hpp), two pixels at a time.
    static mask both_equal24(vec h0, vec n0, vec h1, vec n1) {
        const __m128i d = _mm_or_si128(_mm_xor_si128(h0, n0), _mm_xor_si128(h1, n1));
        const __m128i colour = _mm_and_si128(d, _mm_set1_epi32(0x00FFFFFF));
        return static_cast<mask>(
            _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(colour, _mm_setzero_si128()))));
    }

    // A byte whose distance above its low bound, wrapped, exceeds `above`
    // leaves a nonzero byte (pixel_filter.hpp says why that is the range test).
    static mask both_in_range(vec h0, vec lo0, vec above0, vec h1, vec lo1, vec above1) {
        const __m128i out0 = _mm_subs_epu8(_mm_sub_epi8(h0, lo0), above0);
        const __m128i out1 = _mm_subs_epu8(_mm_sub_epi8(h1, lo1), above1);
        return static_cast<mask>(_mm_movemask_ps(
            _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_or_si128(out0, out1), _mm_setzero_si128()))));
    }

    static vec sub32(vec a, vec b) { return _mm_sub_epi32(a, b); }

    // a <= span and b <= span, all three biased by grey_bias (pixel_filter.hpp).
    static mask both_within(vec a, vec b, vec span) {
        const __m128i over = _mm_or_si128(_mm_cmpgt_epi32(a, span), _mm_cmpgt_epi32(b, span));
        return ~static_cast<mask>(_mm_movemask_ps(_mm_castsi128_ps(over))) & full;
    }

    // blue + 5 green + 2 red in each 32-bit lane.
    // The 16-bit shift leaves green and the fourth byte, which weighs 0.
    static vec grey_sum(vec h) {
        const __m128i blue_red = _mm_and_si128(h, _mm_set1_epi32(0x00FF00FF));
        const __m128i green = _mm_srli_epi16(h, 8);
        return _mm_add_epi32(_mm_madd_epi16(blue_red, _mm_set1_epi32(0x00020001)),
                             _mm_madd_epi16(green, _mm_set1_epi32(0x00000005)));
    }

    // (blue + 5 green + 2 red) >> 3 in each 32-bit lane.
    static vec grey_levels(vec h) {
        const __m128i low = _mm_set1_epi32(0x00FF00FF);
        const __m128i blue_red = _mm_and_si128(h, low);
        const __m128i green = _mm_and_si128(_mm_srli_epi32(h, 8), low);
        const __m128i sum = _mm_add_epi32(_mm_madd_epi16(blue_red, _mm_set1_epi32(0x00020001)),
                                          _mm_madd_epi16(green, _mm_set1_epi32(0x00000005)));
        return _mm_srli_epi32(sum, 3);
    }

    static mask grey_close(vec gh, vec gn, const tolerance& t) {
        const __m128i d = _mm_sub_epi32(gh, gn);
        const __m128i sign = _mm_srai_epi32(d, 31);
        const __m128i a = _mm_sub_epi32(_mm_xor_si128(d, sign), sign);
        return ~static_cast<mask>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(a, t.grey)))) &
               full;
    }
};

}  // namespace

const kernel& sse2_kernel() {
    static constexpr kernel k{"sse2", sse2_requires, compiled_for, vector_find_first<sse2_ops>,
                              vector_find_all<sse2_ops>};
    return k;
}

}  // namespace melvora::search
