// The SSE2 kernel: four pixels per vector, the baseline of every x86-64 CPU.
#include <emmintrin.h>

#include "search/kernels/filter_scan.hpp"

namespace melvora::search {
namespace {

struct sse2_ops {
    static constexpr int lanes = 4;
    static constexpr bool has_partial_load = false;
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
