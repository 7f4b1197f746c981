// The scan shared by the vector kernels, written once over a small set of
// vector operations (V) that each kernel file supplies for its instruction set.
//
// For each row of candidate positions, a few rare needle pixels (probe_plan)
// are tested for V::lanes positions at once; the positions where all of them
// pass are taken in increasing x and verified against the whole needle.
// Testing some pixels before the others changes only the time: a position
// matches when every pixel passes, whatever the order. The all-matches skip
// rule is applied to the survivors in order, so a position that a match skips
// is never reported, exactly as in the plain scan.
//
// Reads stay inside what the plain scan reads: a probe at needle column px is
// loaded for candidates x..x+lanes-1 only when x+lanes-1 is a candidate, so
// its last pixel is at most column right-1; the row's last few candidates are
// covered by one more block shifted left to end on the last candidate (or,
// when the row has fewer candidates than lanes, tested one by one). Needle
// rows are compared lanes at a time and their tail by masked loads or one
// pixel at a time.
//
// Everything here has internal linkage on purpose. Each kernel file compiles
// this with its own instruction set; an out-of-line copy with external linkage
// (an inline function the compiler chose not to inline, a std:: template)
// could be merged by the linker with the copy from another kernel file and run
// AVX-512 code on a CPU without it. So this header calls no inline function of
// another header and instantiates no std:: template; matches go out through
// append_match, compiled for the baseline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(_MSC_VER)
#include <intrin.h>
#endif

#include "search/kernels/kernel.hpp"
#include "search/kernels/learned_pixels.hpp"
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

template <class V, filter_mode Mode>
class filter_scan {
public:
    using vec = typename V::vec;
    using mask = typename V::mask;
    static constexpr int lanes = V::lanes;
    static constexpr bool Grey = Mode == filter_mode::grey;

    filter_scan(const pixel_image& haystack, const pixel_image& needle, const probe_plan& plan,
                std::int32_t tolerance)
        : hay_(haystack.data),
          row_bytes_(static_cast<std::ptrdiff_t>(haystack.width) * 4),
          needle_(needle),
          t_(tolerance > 255 ? 255 : tolerance),
          tol_(V::make_tolerance(t_)),
          grey_span_(V::broadcast(static_cast<std::uint32_t>(16 * t_ + 7) ^ V::grey_bias)),
          grey_span16_(V::broadcast(static_cast<std::uint32_t>(16 * t_ + 7) * 0x00010001u)),
          filter_count_(plan.filter_count < 2 ? 2 : plan.filter_count),
          check_count_(plan.check_count) {
        for (int k = 0; k < filter_count_; ++k) {
            // A one-pixel needle: the same pixel twice keeps the filter simple.
            set_filter(k, plan.filter[k < plan.filter_count ? k : 0]);
        }
        if constexpr (Grey && V::grey_rows) choose_ring_pixels(plan);
        for (int k = 0; k < check_count_; ++k) {
            const probe& p = plan.check[k];
            check_offset_[k] = p.y * row_bytes_ + std::ptrdiff_t{p.x} * 4;
            check_[k] = p;
        }
    }

    const std::uint8_t* pixel(std::int64_t x, std::int64_t y) const {
        return hay_ + y * row_bytes_ + x * 4;
    }

    // Calls survivor(x, pixel(x, y)) for each position of row y from `first`
    // to `last` (inclusive) that passes every filter pixel, in increasing x,
    // until it returns true; then returns true.
    //
    // The hot loop tests two blocks of positions at a time, with everything
    // it needs in registers, against the first filter pixel alone while that
    // pixel rarely passes, or against the first two without a branch between
    // them where it passes often: a branch taken at random is mispredicted
    // often, and costs more than testing the second pixel everywhere. The
    // choice is kept from row to row (pairs_): a row tested against the first
    // pixel alone where it let more than a share of the steps through makes
    // the next rows test two. Where that pixel passes often is mostly a band
    // of rows (window borders, a row of buttons), and testing two pixels over
    // the rest of the screen reads it twice for nothing: so after 16 rows of
    // two, a row is tested against the first alone again, and each such row
    // that still finds it busy doubles the wait for the next, up to 256 rows
    // (a screen of noise is busy everywhere, where these rows cost most).
    template <class Survivor>
    bool scan_row(std::int64_t y, std::int64_t first, std::int64_t last, Survivor&& survivor) {
        const std::uint8_t* row = pixel(0, y);
        if (last - first + 1 < lanes) {
            if constexpr (V::has_partial_load) {
                const int count = static_cast<int>(last - first + 1);
                return take(filter_partial(row + first * 4, count), first, row, survivor);
            } else {
                for (std::int64_t x = first; x <= last; ++x) {
                    if (passes_filter_one(row + x * 4) && survivor(x, row + x * 4)) return true;
                }
                return false;
            }
        }
        constexpr std::ptrdiff_t step = std::ptrdiff_t{lanes} * 4;
        std::int64_t x = first;
        bool rechecking = false;
        if (pairs_ && ++paired_rows_ == recheck_after_) {
            pairs_ = false;
            paired_rows_ = 0;
            rechecking = true;
        }
        if (pairs_) {
            if constexpr (Grey && V::grey_rows) {
                // The filter on the grey levels made once per row
                // (grey_levels_for), 4 blocks a step, once a row tested
                // against one pixel has found the rows still busy after 16
                // of two: a ring begun for a short band (a title bar, a row
                // of buttons) makes the levels of every row the band's
                // pixels reach for a few rows' use, and costs more than it
                // saves. What is left of the row goes on in steps of two
                // blocks below.
                const std::uint8_t* g[ring_pixels];
                if (recheck_after_ > first_recheck && grey_levels_for(y, first, last, g)) {
                    for (;; x += 4 * lanes) {
                        std::uint32_t m;
                        x = next_busy_grey_step(g, first, x, last, m);
                        if (x + 4 * lanes - 1 > last) break;
                        const std::uint8_t* p = row + x * 4;
                        for (int b = 0; b < 4; ++b) {
                            const mask mb = static_cast<mask>(m >> (b * lanes) & V::full);
                            if (mb && take(more(2, mb, p + b * step), x + b * lanes, row, survivor)) {
                                return true;
                            }
                        }
                    }
                }
            }
            for (;; x += 2 * lanes) {
                mask a, b;
                x = next_busy_step<2>(row, x, last, a, b);
                if (x + 2 * lanes - 1 > last) break;
                const std::uint8_t* p = row + x * 4;
                if (a && take(more(2, a, p), x, row, survivor)) return true;
                if (b && take(more(2, b, p + step), x + lanes, row, survivor)) return true;
            }
        } else {
            std::int64_t busy = 0;
            for (;; x += 2 * lanes) {
                mask a, b;
                x = next_busy_step<1>(row, x, last, a, b);
                if (x + 2 * lanes - 1 > last) break;
                ++busy;
                const std::uint8_t* p = row + x * 4;
                if (a && take(more(1, a, p), x, row, survivor)) return true;
                if (b && take(more(1, b, p + step), x + lanes, row, survivor)) return true;
            }
            // Measured on 4K screens (benchmarks/scan_profile.cpp): with
            // eight lanes the second pixel on every step pays once more than
            // one step in 16 is busy; with sixteen, only past one in 8.
            const std::int64_t steps = (x - first) / (2 * lanes);
            pairs_ = busy * (lanes >= 16 ? 8 : 16) > steps;
            if (rechecking) {
                recheck_after_ = !pairs_                   ? first_recheck
                                 : recheck_after_ < last_recheck ? 2 * recheck_after_
                                                                : last_recheck;
            }
        }
        if (x + lanes - 1 <= last) {
            if (take(filter_block(row + x * 4), x, row, survivor)) return true;
            x += lanes;
        }
        if (x <= last) {
            // The row's tail: one block ending on the last candidate, without
            // the lanes already tested.
            const std::int64_t start = last - lanes + 1;
            const mask m = filter_block(row + start * 4) & static_cast<mask>(V::full << (x - start));
            if (take(m, start, row, survivor)) return true;
        }
        return false;
    }

    // The whole needle with its top-left corner on haystack pixel p.
    //
    // Survivors that fail tend to fail alike: positions along another window's
    // title bar pass the needle's gradient and fail where its title differs.
    // So the pixels that last failed, among the plan's checks or in the row
    // loop, are tested first (most recent first, and one that fails again
    // moves to the front): one test instead of rows of them. They are needle
    // pixels like any other, so only the time changes.
    //
    // A learnt pixel that keeps rejecting a good share of the survivors joins
    // the filter, which tests it for a block of positions at once, so that
    // those positions are no longer survivors at all.
    MELVORA_STAGE bool verify(const std::uint8_t* p) {
        if (++learned_.verified == learned_pixels::promote_after) promote();
        for (int k = 0; k < learned_.count; ++k) {
            const probe& l = learned_.where[k];
            if (!passes_one(p + learned_.offset[k], l.colour, l.grey)) {
                // The front one rejecting again, the common case, stays
                // where it is: counted without a call.
                if (k == 0) {
                    ++learned_.rejected[0];
                } else {
                    learned_rejected(learned_, k);
                }
                return false;
            }
        }
        for (int k = 0; k < check_count_; ++k) {
            const probe& c = check_[k];
            if (!passes_one(p + check_offset_[k], c.colour, c.grey)) {
                learn_pixel(learned_, needle_, c.x, c.y, row_bytes_);
                return false;
            }
        }
        const std::uint8_t* n = needle_.data;
        for (std::int32_t j = 0; j < needle_.height; ++j, p += row_bytes_, n += needle_.width * 4) {
            const std::int32_t i = row_mismatch(p, n);
            if (i >= 0) {
                learn_pixel(learned_, needle_, i, j, row_bytes_);
                return false;
            }
        }
        return true;
    }

private:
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

    // Steps of four blocks from x on, on grey levels (a byte a pixel): g[k][i]
    // is the level ring pixel k reads for the position first + i. Returns the
    // first step where a position passes them all, its mask in m, or the
    // first x past the row's last whole step. Two steps share one test while
    // neither has a position that passes.
    MELVORA_NOINLINE std::int64_t next_busy_grey_step(const std::uint8_t* const* g, std::int64_t first,
                                                      std::int64_t x, std::int64_t last,
                                                      std::uint32_t& m) const {
        const std::uint8_t *g0 = g[0], *g1 = g[1], *g2 = g[2];
        const vec lo0 = ring_.low[0], above0 = ring_.above[0];
        const vec lo1 = ring_.low[1], above1 = ring_.above[1];
        const vec lo2 = ring_.low[2], above2 = ring_.above[2];
        constexpr std::int64_t step = 4 * lanes;
        const auto outside = [&](std::int64_t at) {
            const std::ptrdiff_t i = at - first;
            return V::or_bytes(V::or_bytes(V::bytes_outside(V::load(g0 + i), lo0, above0),
                                           V::bytes_outside(V::load(g1 + i), lo1, above1)),
                               V::bytes_outside(V::load(g2 + i), lo2, above2));
        };
        for (; x + 2 * step - 1 <= last; x += 2 * step) {
            const vec a = outside(x), b = outside(x + step);
            if (V::zero_bytes(V::min_bytes(a, b)) != 0) {
                m = V::zero_bytes(a);
                if (m != 0) return x;
                m = V::zero_bytes(b);
                return x + step;
            }
        }
        if (x + step - 1 <= last) {
            m = V::zero_bytes(outside(x));
            if (m != 0) return x;
            x += step;
        }
        return x;
    }

    // Where filter pixels pass often (a noise-like screen, a tolerance), two
    // of them are tested at every position, and computing the grey level of
    // the pixels they read, two weighted sums a position, is most of the
    // scan's work. But every haystack row is read by each filter pixel, in
    // scan rows as far apart as the pixels' rows in the needle: so its grey
    // levels are made once, a byte a pixel, into a ring that holds the rows
    // from the highest pixel's to the lowest one's, and the filter tests 4
    // blocks of positions with a few byte operations a pixel. That makes a
    // third pixel cheap, which keeps steps with a survivor (a mispredicted
    // branch each) rare. The ring's columns are those its pixels read for
    // positions first..last.
    //
    // Sets g[k] to the levels ring pixel k reads for scan row y, at the
    // position first; false where the ring cannot be had (too large, no
    // memory, or a row of other bounds), and the caller does without.
    bool grey_levels_for(std::int64_t y, std::int64_t first, std::int64_t last, const std::uint8_t** g) {
        if (!ring_ready(first, last)) return false;
        for (int k = 0; k < ring_pixels; ++k) {
            g[k] = grey_row(y + ring_.pixel[k].y) + (ring_.pixel[k].x - ring_.left);
        }
        return true;
    }

    const std::uint8_t* grey_row(std::int64_t r) {
        const std::int64_t slot = r & (ring_.slots - 1);
        std::uint8_t* levels = ring_.levels + slot * ring_.stride;
        if (ring_.rows[slot] != r) {
            make_grey_row(r, levels);
            ring_.rows[slot] = r;
        }
        return levels;
    }

    // Larger than this, a ring would not stay in a core's cache anyway.
    static constexpr std::size_t max_ring_bytes = std::size_t{1} << 22;

    // The ring's pixels: the first two filter pixels and the plan's next one.
    void choose_ring_pixels(const probe_plan& plan) {
        ring_.pixel[0] = plan.filter[0];
        ring_.pixel[1] = plan.filter_count > 1 ? plan.filter[1] : plan.filter[0];
        ring_.pixel[2] = plan.filter_count > 2   ? plan.filter[2]
                         : plan.check_count > 0 ? plan.check[0]
                                                : plan.filter[0];
        ring_.left = ring_.right = ring_.pixel[0].x;
        ring_.top = ring_.bottom = ring_.pixel[0].y;
        for (int k = 0; k < ring_pixels; ++k) {
            const probe& p = ring_.pixel[k];
            ring_.left = p.x < ring_.left ? p.x : ring_.left;
            ring_.right = p.x > ring_.right ? p.x : ring_.right;
            ring_.top = p.y < ring_.top ? p.y : ring_.top;
            ring_.bottom = p.y > ring_.bottom ? p.y : ring_.bottom;
            // The grey levels that pass, lo..lo + above, as bytes.
            const int lo = p.grey - t_ < 0 ? 0 : p.grey - t_;
            const int hi = p.grey + t_ > 255 ? 255 : p.grey + t_;
            ring_.low[k] = V::broadcast(static_cast<std::uint32_t>(lo) * 0x01010101u);
            ring_.above[k] = V::broadcast(static_cast<std::uint32_t>(hi - lo) * 0x01010101u);
        }
    }

    bool ring_ready(std::int64_t first, std::int64_t last) {
        if (ring_.levels) return ring_.first == first && ring_.last == last;
        if (ring_.failed) return false;
        ring_.failed = true;
        // Rows of few positions (a thin column strip) would make more levels
        // than the filter reads: the spread of the pixels' columns is made
        // for every row besides the positions.
        const std::int64_t positions = last - first + 1, spread = ring_.right - ring_.left;
        if (positions < 8 * lanes || positions < 2 * spread) return false;
        // Rows from the highest pixel's to the lowest one's, a power of two
        // of them so that a row's slot is a mask away.
        std::int64_t slots = 1;
        while (slots < ring_.bottom - ring_.top + 1) slots *= 2;
        const std::int64_t columns = positions + spread;
        const std::int64_t stride = (columns + 63) / 64 * 64;
        const std::int64_t bytes = slots * (std::int64_t{sizeof(std::int64_t)} + stride) + 64;
        if (bytes > static_cast<std::int64_t>(max_ring_bytes)) return false;
        ring_.memory = scratch_alloc(static_cast<std::size_t>(bytes));
        if (!ring_.memory) return false;
        ring_.rows = static_cast<std::int64_t*>(ring_.memory);
        for (std::int64_t i = 0; i < slots; ++i) ring_.rows[i] = -1;
        const std::uintptr_t after = reinterpret_cast<std::uintptr_t>(ring_.rows + slots);
        ring_.levels = reinterpret_cast<std::uint8_t*>((after + 63) / 64 * 64);
        ring_.slots = slots;
        ring_.stride = static_cast<std::ptrdiff_t>(stride);
        ring_.columns = columns;
        ring_.first = first;
        ring_.last = last;
        ring_.failed = false;
        return true;
    }

    // The grey levels of haystack row r, the ring's columns (at least 4
    // blocks, ring_ready), into out.
    MELVORA_STAGE void make_grey_row(std::int64_t r, std::uint8_t* out) const {
        const std::uint8_t* p = pixel(ring_.first + ring_.left, r);
        const std::int64_t n = ring_.columns;
        constexpr std::int64_t block = 4 * lanes;
        std::int64_t i = 0;
        for (; i + block <= n; i += block) V::store(out + i, V::grey_bytes(p + i * 4));
        // The last block again, ending on the last column.
        if (i < n) V::store(out + n - block, V::grey_bytes(p + (n - block) * 4));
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

    template <class Survivor>
    static bool take(mask m, std::int64_t base, const std::uint8_t* row, Survivor& survivor) {
        while (m) {
            const int i = lowest_set_bit(m);
            m &= m - 1;
            if (survivor(base + i, row + (base + i) * 4)) return true;
        }
        return false;
    }

    mask pair_test(vec h, vec n) const {
        if constexpr (Grey) {
            return V::grey_close(V::grey_levels(h), V::grey_levels(n), tol_);
        } else {
            return V::colour_close(h, n, tol_);
        }
    }

    bool passes_one(const std::uint8_t* h, std::uint32_t colour, int grey) const {
        if constexpr (Grey) {
            return scan_grey_passes(h, grey, t_);
        } else {
            return scan_colour_passes(h, colour, t_);
        }
    }

    bool passes_filter_one(const std::uint8_t* p) const {
        for (int k = 0; k < filter_count_; ++k) {
            if (!passes_one(p + filter_offset_[k], filter_colour_[k], filter_grey_[k])) return false;
        }
        return true;
    }

    // The first needle column of the row that fails, or -1.
    std::int32_t row_mismatch(const std::uint8_t* h, const std::uint8_t* n) const {
        std::int32_t i = 0;
        for (; i + lanes <= needle_.width; i += lanes) {
            const mask m = pair_test(V::load(h + i * 4), V::load(n + i * 4));
            if (m != V::full) return i + lowest_set_bit(~m & V::full);
        }
        if (i == needle_.width) return -1;
        if constexpr (V::has_partial_load) {
            // Lanes past the needle's width load as zero on both sides and pass.
            const int count = needle_.width - i;
            const mask m = pair_test(V::load_partial(h + i * 4, count), V::load_partial(n + i * 4, count));
            return m == V::full ? -1 : i + lowest_set_bit(~m & V::full);
        } else {
            for (; i < needle_.width; ++i) {
                if (!passes_one(h + i * 4, colour_at(n + i * 4), scan_grey(n + i * 4))) return i;
            }
            return -1;
        }
    }

    static std::uint32_t colour_at(const std::uint8_t* q) {
        return std::uint32_t{q[0]} | std::uint32_t{q[1]} << 8 | std::uint32_t{q[2]} << 16;
    }

    void promote() {
        probe joins;
        if (promote_learned(learned_, filter_count_ < max_filter, joins)) set_filter(filter_count_++, joins);
    }

    void set_filter(int k, const probe& p) {
        filter_offset_[k] = p.y * row_bytes_ + std::ptrdiff_t{p.x} * 4;
        filter_colour_[k] = p.colour;
        filter_grey_[k] = p.grey;
        filter_[k] = bounds(p);
    }

    const std::uint8_t* hay_;
    std::ptrdiff_t row_bytes_;
    pixel_image needle_;
    int t_;
    typename V::tolerance tol_;
    vec grey_span_;
    vec grey_span16_;
    // Grows when verify promotes a learnt pixel.
    int filter_count_;
    int check_count_;
    static constexpr int max_filter = probe_plan::max_filter + 4;
    std::ptrdiff_t filter_offset_[max_filter];
    std::uint32_t filter_colour_[max_filter];
    int filter_grey_[max_filter];
    bounds_t filter_[max_filter];
    // The grey levels' ring (grey_levels_for), its memory taken on first use.
    static constexpr int ring_pixels = 3;
    struct grey_ring {
        probe pixel[ring_pixels];
        vec low[ring_pixels];
        vec above[ring_pixels];
        std::int32_t left = 0, right = 0, top = 0, bottom = 0;  // the pixels' extent in the needle
        void* memory = nullptr;
        std::int64_t* rows = nullptr;  // the haystack row each slot holds, or -1
        std::uint8_t* levels = nullptr;
        std::int64_t slots = 0;
        std::ptrdiff_t stride = 0;
        std::int64_t columns = 0;
        std::int64_t first = 0;
        std::int64_t last = 0;
        bool failed = false;
        grey_ring() = default;
        grey_ring(const grey_ring&) = delete;
        grey_ring& operator=(const grey_ring&) = delete;
        ~grey_ring() { scratch_free(memory); }
    };
    grey_ring ring_;
    std::ptrdiff_t check_offset_[probe_plan::max_check];
    probe check_[probe_plan::max_check];
    learned_pixels learned_;
    // scan_row's choice, and when it next tests a row against one pixel.
    static constexpr int first_recheck = 16;
    static constexpr int last_recheck = 256;
    bool pairs_ = false;
    int paired_rows_ = 0;
    int recheck_after_ = first_recheck;
};

template <class V, filter_mode Mode>
bool filter_find_first(const pixel_image& haystack, const pixel_image& needle, const region& area,
                       std::int32_t t, const probe_plan& plan, point& found) {
    filter_scan<V, Mode> scan(haystack, needle, plan, t);
    const std::int64_t last_y = std::int64_t{area.bottom} - needle.height;
    const std::int64_t last_x = std::int64_t{area.right} - needle.width;
    for (std::int64_t y = area.top; y <= last_y; ++y) {
        const bool hit = scan.scan_row(y, area.left, last_x, [&](std::int64_t x, const std::uint8_t* p) {
            if (!scan.verify(p)) return false;
            found = {x, y};
            return true;
        });
        if (hit) return true;
    }
    return false;
}

template <class V>
bool vector_find_first(const pixel_image& haystack, const pixel_image& needle, const region& area,
                       std::int32_t t, bool grey, point& found) {
    const probe_plan plan = plan_probes(haystack, needle, area, t, grey);
    if (plan.every_pixel_passes) {
        found = {area.left, area.top};
        return true;
    }
    if (grey) return filter_find_first<V, filter_mode::grey>(haystack, needle, area, t, plan, found);
    if (t == 0) return filter_find_first<V, filter_mode::exact>(haystack, needle, area, t, plan, found);
    return filter_find_first<V, filter_mode::colour>(haystack, needle, area, t, plan, found);
}

template <class V, filter_mode Mode>
void filter_find_all(const pixel_image& haystack, const pixel_image& needle, std::int32_t t,
                     const probe_plan& plan, std::vector<point>& out) {
    const std::int64_t last_y = std::int64_t{haystack.height} - needle.height;
    const std::int64_t last_x = std::int64_t{haystack.width} - needle.width;
    filter_scan<V, Mode> scan(haystack, needle, plan, t);
    for (std::int64_t y = 0; y <= last_y; ++y) {
        // The plain scan's skip rule: after a match at x, the next position
        // it tests on this row is x + needle width.
        std::int64_t next = 0;
        scan.scan_row(y, 0, last_x, [&](std::int64_t x, const std::uint8_t* p) {
            if (x >= next && scan.verify(p)) {
                append_match(out, x, y);
                next = x + needle.width;
            }
            return false;
        });
    }
}

template <class V>
void vector_find_all(const pixel_image& haystack, const pixel_image& needle, std::int32_t t,
                     std::vector<point>& out) {
    const region whole{0, 0, haystack.width, haystack.height};
    const std::int64_t last_y = std::int64_t{haystack.height} - needle.height;
    const std::int64_t last_x = std::int64_t{haystack.width} - needle.width;
    const probe_plan plan = plan_probes(haystack, needle, whole, t, false);
    if (plan.every_pixel_passes) {
        for (std::int64_t y = 0; y <= last_y; ++y) {
            for (std::int64_t x = 0; x <= last_x; x += needle.width) append_match(out, x, y);
        }
        return;
    }
    if (t == 0) {
        filter_find_all<V, filter_mode::exact>(haystack, needle, t, plan, out);
    } else {
        filter_find_all<V, filter_mode::colour>(haystack, needle, t, plan, out);
    }
}

}  // namespace
}  // namespace melvora::search
