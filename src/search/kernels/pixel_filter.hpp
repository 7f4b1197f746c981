// The filter: the few needle pixels tested for a block of V::lanes
// positions at once, and the hot loop that runs them along a row.
//
// It starts with the probe plan's filter pixels (at least two) and grows when
// verification promotes a learnt pixel. Each pixel is compared through bounds
// made once (bounds_t), so that a test is a subtraction and a comparison or
// two a pixel; next_busy_step runs steps of two blocks with all of it in
// registers until some position passes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "search/kernels/scan_pixel.hpp"

namespace melvora::search {
namespace {

template <class V, filter_mode Mode>
class pixel_filter {
public:
    using vec = typename V::vec;
    using mask = typename V::mask;
    static constexpr int lanes = V::lanes;
    static constexpr bool Grey = Mode == filter_mode::grey;

    // The plan's filter pixels, two at least; t already clamped
    // (scan_tolerance), row_bytes the haystack's.
    pixel_filter(const probe_plan& plan, int t, std::ptrdiff_t row_bytes)
        : row_bytes_(row_bytes),
          t_(t),
          grey_span_(V::broadcast(static_cast<std::uint32_t>(16 * t_ + 7) ^ V::grey_bias)),
          grey_span16_(V::broadcast(static_cast<std::uint32_t>(16 * t_ + 7) * 0x00010001u)),
          filter_count_(plan.filter_count < 2 ? 2 : plan.filter_count) {
        for (int k = 0; k < filter_count_; ++k) {
            // A one-pixel needle: the same pixel twice keeps the filter simple.
            set_filter(k, plan.filter[k < plan.filter_count ? k : 0]);
        }
    }

    bool has_room() const { return filter_count_ < max_filter; }
    void add(const probe& p) { set_filter(filter_count_++, p); }

    // The hot loop: steps of two blocks from x on, against the first
    // `pixels` filter pixels (one or two), up to the first step where a
    // position passes them, whose masks go to a and b; returns that step's x,
    // or the first x past the row's last whole step. A function of its own,
    // so that whatever the caller does with survivors (verification, and in
    // find_first the way out) cannot push its values out of registers.
    template <int pixels>
    MELVORA_NOINLINE std::int64_t next_busy_step(const std::uint8_t* row, std::int64_t x, std::int64_t last,
                                                 mask& a, mask& b) const {
        const std::ptrdiff_t o0 = filter_offset_[0], o1 = filter_offset_[pixels - 1];
        const bounds_t b0 = filter_[0], b1 = filter_[pixels - 1];
        const vec span = grey_span_;
        constexpr std::ptrdiff_t step = std::ptrdiff_t{lanes} * 4;
        if constexpr (Grey && V::packs_grey) {
            // Whether any of the step's positions passes, on the sums of both
            // blocks packed into one vector of 16-bit lanes: 16 vector
            // instructions a step instead of 20 for two masks (avx2). s - low
            // wrapped to 16 bits lies in 0..4080, or at 63496 or more where s
            // is below low, so the unsigned test is the same as in 32 bits.
            // A busy step's masks are then made as below.
            const vec span16 = grey_span16_;
            for (; x + 2 * lanes - 1 <= last; x += 2 * lanes) {
                const std::uint8_t* p = row + x * 4;
                const vec s0 = V::grey_sums16(V::load(p + o0), V::load(p + step + o0));
                const vec s1 = V::grey_sums16(V::load(p + o1), V::load(p + step + o1));
                if (V::any_both_within16(V::sub16(s0, b0.above), V::sub16(s1, b1.above), span16)) {
                    a = pair(V::load(p + o0), b0, V::load(p + o1), b1, span);
                    b = pair(V::load(p + step + o0), b0, V::load(p + step + o1), b1, span);
                    return x;
                }
            }
        } else {
            for (; x + 2 * lanes - 1 <= last; x += 2 * lanes) {
                const std::uint8_t* p = row + x * 4;
                const mask ma = pair(V::load(p + o0), b0, V::load(p + o1), b1, span);
                const mask mb = pair(V::load(p + step + o0), b0, V::load(p + step + o1), b1, span);
                if ((ma | mb) != 0) {
                    a = ma;
                    b = mb;
                    return x;
                }
            }
        }
        return x;
    }

    // What a filter pixel is compared with: in colour the lowest byte value
    // that passes and how far above it the highest one lies (the fourth byte
    // 0 and 255, so it always passes); exact: the colour itself, fourth byte
    // 0; in grey, 8 * (grey - t), the least weighted sum b + 5g + 2r whose
    // grey level passes, in each 32-bit lane and (`above`) in each 16-bit
    // lane, for the packed test of next_busy_step.
    struct bounds_t {
        vec low;
        vec above;
    };

    bounds_t bounds(const probe& p) const {
        if constexpr (Mode == filter_mode::grey) {
            const vec low = V::broadcast(static_cast<std::uint32_t>(8 * (p.grey - t_)) ^ V::grey_bias);
            return {low, V::broadcast(static_cast<std::uint16_t>(8 * (p.grey - t_)) * 0x00010001u)};
        } else if constexpr (Mode == filter_mode::exact) {
            const vec c = V::broadcast(p.colour);
            return {c, c};
        } else {
            std::uint32_t low = 0, above = 0xFF000000u;
            for (int i = 0; i < 3; ++i) {
                const int c = static_cast<int>(p.colour >> (8 * i) & 0xFF);
                const int lo = c - t_ < 0 ? 0 : c - t_, hi = c + t_ > 255 ? 255 : c + t_;
                low |= static_cast<std::uint32_t>(lo) << (8 * i);
                above |= static_cast<std::uint32_t>(hi - lo) << (8 * i);
            }
            return {V::broadcast(low), V::broadcast(above)};
        }
    }

    // Lanes where both pixels pass their filter test. In grey the weighted
    // sum s passes when low <= s <= low + 16t + 7, that is when s - low,
    // taken as unsigned, is at most the span: no shift and one comparison.
    // A kernel that compares only signed numbers sets V::grey_bias to the
    // sign bit, which flips it in s - low and in the span alike and so turns
    // the unsigned order into the signed one.
    //
    // In colour a byte h passes when low <= h <= low + above, that is when
    // h - low, wrapped to a byte, is at most `above`: below low it wraps to
    // 256 - (low - h), which is more than above since low + above <= 255.
    // One subtraction and one saturating one per pixel, against two and an or.
    static mask pair(vec h0, const bounds_t& b0, vec h1, const bounds_t& b1, vec span) {
        if constexpr (Mode == filter_mode::grey) {
            return V::both_within(V::sub32(V::grey_sum(h0), b0.low), V::sub32(V::grey_sum(h1), b1.low),
                                  span);
        } else if constexpr (Mode == filter_mode::exact) {
            return V::both_equal24(h0, b0.low, h1, b1.low);
        } else {
            return V::both_in_range(h0, b0.low, b0.above, h1, b1.low, b1.above);
        }
    }

    mask single(const std::uint8_t* p, int k) const {
        const vec h = V::load(p + filter_offset_[k]);
        return pair(h, filter_[k], h, filter_[k], grey_span_);
    }

    // The filter pixels from `from` on, on a block some position of which
    // passed those before.
    mask more(int from, mask m, const std::uint8_t* p) const {
        for (int k = from; m && k < filter_count_; ++k) m &= single(p, k);
        return m;
    }

    MELVORA_STAGE mask filter_block(const std::uint8_t* p) const {
        const mask m = pair(V::load(p + filter_offset_[0]), filter_[0], V::load(p + filter_offset_[1]),
                            filter_[1], grey_span_);
        return m ? more(2, m, p) : m;
    }

    // A row with fewer positions than lanes: the lanes past `count` load as
    // zero, read nothing, and are dropped.
    mask filter_partial(const std::uint8_t* p, int count) const {
        if constexpr (V::has_partial_load) {
            mask m = static_cast<mask>((mask{1} << count) - 1);
            for (int k = 0; m && k < filter_count_; ++k) {
                const vec h = V::load_partial(p + filter_offset_[k], count);
                m &= pair(h, filter_[k], h, filter_[k], grey_span_);
            }
            return m;
        } else {
            return 0;
        }
    }

    bool passes_filter_one(const std::uint8_t* p) const {
        for (int k = 0; k < filter_count_; ++k) {
            if (!scan_passes<Mode>(p + filter_offset_[k], filter_colour_[k], filter_grey_[k], t_)) return false;
        }
        return true;
    }

private:
    void set_filter(int k, const probe& p) {
        filter_offset_[k] = p.y * row_bytes_ + std::ptrdiff_t{p.x} * 4;
        filter_colour_[k] = p.colour;
        filter_grey_[k] = p.grey;
        filter_[k] = bounds(p);
    }

    std::ptrdiff_t row_bytes_;
    int t_;
    vec grey_span_;
    vec grey_span16_;
    // Grows when verification promotes a learnt pixel.
    int filter_count_;
    static constexpr int max_filter = probe_plan::max_filter + 4;
    std::ptrdiff_t filter_offset_[max_filter];
    std::uint32_t filter_colour_[max_filter];
    int filter_grey_[max_filter];
    bounds_t filter_[max_filter];
};

}  // namespace
}  // namespace melvora::search
