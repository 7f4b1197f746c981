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
// The pieces, each in its own header: scan_pixel.hpp (one pixel's tests),
// pixel_filter.hpp (the filter and its hot loop), grey_ring.hpp (grey levels
// made once per row), verify_window.hpp (the survivors' verification), and
// learned_pixels.hpp (which pixels the survivors teach, baseline code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "search/kernels/grey_ring.hpp"
#include "search/kernels/pixel_filter.hpp"
#include "search/kernels/scan_pixel.hpp"
#include "search/kernels/verify_window.hpp"

namespace melvora::search {
namespace {

template <class V, filter_mode Mode>
class filter_scan {
public:
    using mask = typename V::mask;
    static constexpr int lanes = V::lanes;
    static constexpr bool Grey = Mode == filter_mode::grey;

    filter_scan(const pixel_image& haystack, const pixel_image& needle, const probe_plan& plan,
                std::int32_t tolerance)
        : hay_(haystack.data),
          row_bytes_(static_cast<std::ptrdiff_t>(haystack.width) * 4),
          filter_(plan, scan_tolerance(tolerance), row_bytes_),
          ring_(hay_, row_bytes_),
          verifier_(needle, plan, scan_tolerance(tolerance), row_bytes_) {
        if constexpr (Grey && V::grey_rows) ring_.choose(plan, scan_tolerance(tolerance));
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
                return take(filter_.filter_partial(row + first * 4, count), first, row, survivor);
            } else {
                for (std::int64_t x = first; x <= last; ++x) {
                    if (filter_.passes_filter_one(row + x * 4) && survivor(x, row + x * 4)) return true;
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
                // (grey_ring.hpp), 4 blocks a step, once a row tested
                // against one pixel has found the rows still busy after 16
                // of two: a ring begun for a short band (a title bar, a row
                // of buttons) makes the levels of every row the band's
                // pixels reach for a few rows' use, and costs more than it
                // saves. What is left of the row goes on in steps of two
                // blocks below.
                const std::uint8_t* g[grey_ring<V>::pixels];
                if (recheck_after_ > first_recheck && ring_.levels_for(y, first, last, g)) {
                    for (;; x += 4 * lanes) {
                        std::uint32_t m;
                        x = ring_.next_busy_grey_step(g, first, x, last, m);
                        if (x + 4 * lanes - 1 > last) break;
                        const std::uint8_t* p = row + x * 4;
                        for (int b = 0; b < 4; ++b) {
                            const mask mb = static_cast<mask>(m >> (b * lanes) & V::full);
                            if (mb && take(filter_.more(2, mb, p + b * step), x + b * lanes, row, survivor)) {
                                return true;
                            }
                        }
                    }
                }
            }
            for (;; x += 2 * lanes) {
                mask a, b;
                x = filter_.template next_busy_step<2>(row, x, last, a, b);
                if (x + 2 * lanes - 1 > last) break;
                const std::uint8_t* p = row + x * 4;
                if (a && take(filter_.more(2, a, p), x, row, survivor)) return true;
                if (b && take(filter_.more(2, b, p + step), x + lanes, row, survivor)) return true;
            }
        } else {
            std::int64_t busy = 0;
            for (;; x += 2 * lanes) {
                mask a, b;
                x = filter_.template next_busy_step<1>(row, x, last, a, b);
                if (x + 2 * lanes - 1 > last) break;
                ++busy;
                const std::uint8_t* p = row + x * 4;
                if (a && take(filter_.more(1, a, p), x, row, survivor)) return true;
                if (b && take(filter_.more(1, b, p + step), x + lanes, row, survivor)) return true;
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
            if (take(filter_.filter_block(row + x * 4), x, row, survivor)) return true;
            x += lanes;
        }
        if (x <= last) {
            // The row's tail: one block ending on the last candidate, without
            // the lanes already tested.
            const std::int64_t start = last - lanes + 1;
            const mask m = filter_.filter_block(row + start * 4) & static_cast<mask>(V::full << (x - start));
            if (take(m, start, row, survivor)) return true;
        }
        return false;
    }

    // The whole needle with its top-left corner on haystack pixel p.
    bool verify(const std::uint8_t* p) { return verifier_.verify(p, filter_); }

private:
    template <class Survivor>
    static bool take(mask m, std::int64_t base, const std::uint8_t* row, Survivor& survivor) {
        while (m) {
            const int i = lowest_set_bit(m);
            m &= m - 1;
            if (survivor(base + i, row + (base + i) * 4)) return true;
        }
        return false;
    }

    const std::uint8_t* hay_;
    std::ptrdiff_t row_bytes_;
    pixel_filter<V, Mode> filter_;
    grey_ring<V> ring_;
    window_verifier<V, Mode> verifier_;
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
