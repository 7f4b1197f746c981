// The AVX2 kernel: eight pixels per vector; masked loads for needle-row tails.
#include <immintrin.h>

#include "search/kernels/filter_scan.hpp"

namespace melvora::search {
namespace {

struct avx2_ops {
    static constexpr int lanes = 8;
    static constexpr bool has_partial_load = true;
    static constexpr std::uint32_t grey_bias = 0;  // unsigned comparisons exist
    static constexpr bool packs_grey = true;       // grey_sums16, sub16, any_both_within16
    static constexpr bool grey_rows = true;        // grey_bytes, store, bytes_outside...
    using vec = __m256i;
    using mask = std::uint32_t;
    static constexpr mask full = 0xFF;

    struct tolerance {
        __m256i colour;  // t in the three colour bytes, 255 in the fourth (always passes)
        __m256i grey;    // t in each 32-bit lane
    };

    static tolerance make_tolerance(int t) {
        return {_mm256_set1_epi32(static_cast<int>(0xFF000000u | t * 0x010101u)),
                _mm256_set1_epi32(t)};
    }

    static vec load(const std::uint8_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }

    // The first `count` pixels (1..7); the rest read as zero and are never
    // touched in memory, so a tail may end on the buffer's last byte.
    static vec load_partial(const std::uint8_t* p, int count) {
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i keep = _mm256_cmpgt_epi32(_mm256_set1_epi32(count), lane);
        return _mm256_maskload_epi32(reinterpret_cast<const int*>(p), keep);
    }

    static void store(std::uint8_t* p, vec v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }

    static vec broadcast(std::uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }

    static mask colour_close(vec h, vec n, const tolerance& t) {
        const __m256i diff = _mm256_or_si256(_mm256_subs_epu8(h, n), _mm256_subs_epu8(n, h));
        const __m256i over = _mm256_subs_epu8(diff, t.colour);
        return static_cast<mask>(_mm256_movemask_ps(
            _mm256_castsi256_ps(_mm256_cmpeq_epi32(over, _mm256_setzero_si256()))));
    }

    // The filter's tests (pixel_filter.hpp), two pixels at a time.
    static mask both_equal24(vec h0, vec n0, vec h1, vec n1) {
        const __m256i d = _mm256_or_si256(_mm256_xor_si256(h0, n0), _mm256_xor_si256(h1, n1));
        const __m256i colour = _mm256_and_si256(d, _mm256_set1_epi32(0x00FFFFFF));
        return static_cast<mask>(_mm256_movemask_ps(
            _mm256_castsi256_ps(_mm256_cmpeq_epi32(colour, _mm256_setzero_si256()))));
    }

    // A byte whose distance above its low bound, wrapped, exceeds `above`
    // leaves a nonzero byte (pixel_filter.hpp says why that is the range test).
    static mask both_in_range(vec h0, vec lo0, vec above0, vec h1, vec lo1, vec above1) {
        const __m256i out0 = _mm256_subs_epu8(_mm256_sub_epi8(h0, lo0), above0);
        const __m256i out1 = _mm256_subs_epu8(_mm256_sub_epi8(h1, lo1), above1);
        return static_cast<mask>(_mm256_movemask_ps(_mm256_castsi256_ps(
            _mm256_cmpeq_epi32(_mm256_or_si256(out0, out1), _mm256_setzero_si256()))));
    }

    static vec sub32(vec a, vec b) { return _mm256_sub_epi32(a, b); }

    // Unsigned a <= span and b <= span: max(a, b, span) is span.
    static mask both_within(vec a, vec b, vec span) {
        const __m256i top = _mm256_max_epu32(_mm256_max_epu32(a, b), span);
        return static_cast<mask>(
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(top, span))));
    }

    // blue + 5 green + 2 red in each 32-bit lane (grey_levels without the shift).
    static vec grey_sum(vec h) {
        const __m256i pairs = _mm256_maddubs_epi16(h, _mm256_set1_epi32(0x00020501));
        return _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
    }

    // Two blocks' weighted sums (at most 2040) as sixteen 16-bit lanes, in the
    // pack's order, which a test of whether any lane passes need not undo.
    static vec grey_sums16(vec a, vec b) { return _mm256_packus_epi32(grey_sum(a), grey_sum(b)); }

    // The grey levels of the 32 pixels from p, a byte each, in order: the
    // packs work within each 128-bit half, and the permutation puts the four
    // pixels of each 32-bit lane back where they belong.
    static vec grey_bytes(const std::uint8_t* p) {
        const __m256i ab = _mm256_packus_epi32(grey_sum(load(p)), grey_sum(load(p + 32)));
        const __m256i cd = _mm256_packus_epi32(grey_sum(load(p + 64)), grey_sum(load(p + 96)));
        const __m256i levels =
            _mm256_packus_epi16(_mm256_srli_epi16(ab, 3), _mm256_srli_epi16(cd, 3));
        return _mm256_permutevar8x32_epi32(levels, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    }

    // Nonzero bytes where g lies outside lo..lo + above (the same wrapped
    // test as both_in_range).
    static vec bytes_outside(vec g, vec lo, vec above) {
        return _mm256_subs_epu8(_mm256_sub_epi8(g, lo), above);
    }

    static vec or_bytes(vec a, vec b) { return _mm256_or_si256(a, b); }

    static vec min_bytes(vec a, vec b) { return _mm256_min_epu8(a, b); }

    // One bit a byte, set where the byte is zero.
    static std::uint32_t zero_bytes(vec v) {
        return static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
    }

    static vec sub16(vec a, vec b) { return _mm256_sub_epi16(a, b); }

    // Some lane with a <= span and b <= span, unsigned.
    static bool any_both_within16(vec a, vec b, vec span) {
        const __m256i top = _mm256_max_epu16(_mm256_max_epu16(a, b), span);
        return _mm256_movemask_epi8(_mm256_cmpeq_epi16(top, span)) != 0;
    }

    // Bytes times (1, 5, 2, 0) summed in pairs, then the pairs summed: blue +
    // 5 green + 2 red in each 32-bit lane, at most 2040, so nothing saturates.
    static vec grey_levels(vec h) {
        const __m256i pairs = _mm256_maddubs_epi16(h, _mm256_set1_epi32(0x00020501));
        return _mm256_srli_epi32(_mm256_madd_epi16(pairs, _mm256_set1_epi16(1)), 3);
    }

    static mask grey_close(vec gh, vec gn, const tolerance& t) {
        const __m256i a = _mm256_abs_epi32(_mm256_sub_epi32(gh, gn));
        return ~static_cast<mask>(
                   _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(a, t.grey)))) &
               full;
    }
};

}  // namespace

const kernel& avx2_kernel() {
    static constexpr kernel k{"avx2", avx2_requires, compiled_for, vector_find_first<avx2_ops>,
                              vector_find_all<avx2_ops>};
    return k;
}

}  // namespace melvora::search
