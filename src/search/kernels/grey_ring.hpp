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
// Only a kernel with V::grey_rows (grey_bytes, store, bytes_outside...) uses
// it, and only in grey with the rows busy (filter_scan's scan_row).
#pragma once

#include <cstddef>
#include <cstdint>

#include "search/kernels/scan_pixel.hpp"

namespace melvora::search {
namespace {

template <class V>
class grey_ring {
public:
    using vec = typename V::vec;
    static constexpr int lanes = V::lanes;
    // The first two filter pixels and the plan's next one.
    static constexpr int pixels = 3;

    grey_ring(const std::uint8_t* hay, std::ptrdiff_t row_bytes) : hay_(hay), row_bytes_(row_bytes) {}
    grey_ring(const grey_ring&) = delete;
    grey_ring& operator=(const grey_ring&) = delete;
    ~grey_ring() { scratch_free(memory_); }

    // The ring's pixels and the grey levels each lets through; t already
    // clamped (scan_tolerance).
    void choose(const probe_plan& plan, int t) {
        pixel_[0] = plan.filter[0];
        pixel_[1] = plan.filter_count > 1 ? plan.filter[1] : plan.filter[0];
        pixel_[2] = plan.filter_count > 2   ? plan.filter[2]
                    : plan.check_count > 0 ? plan.check[0]
                                           : plan.filter[0];
        left_ = right_ = pixel_[0].x;
        top_ = bottom_ = pixel_[0].y;
        for (int k = 0; k < pixels; ++k) {
            const probe& p = pixel_[k];
            left_ = p.x < left_ ? p.x : left_;
            right_ = p.x > right_ ? p.x : right_;
            top_ = p.y < top_ ? p.y : top_;
            bottom_ = p.y > bottom_ ? p.y : bottom_;
            // The grey levels that pass, lo..lo + above, as bytes.
            const int lo = p.grey - t < 0 ? 0 : p.grey - t;
            const int hi = p.grey + t > 255 ? 255 : p.grey + t;
            low_[k] = V::broadcast(static_cast<std::uint32_t>(lo) * 0x01010101u);
            above_[k] = V::broadcast(static_cast<std::uint32_t>(hi - lo) * 0x01010101u);
        }
    }

    // Sets g[k] to the levels ring pixel k reads for scan row y, at the
    // position first; false where the ring cannot be had (too large, no
    // memory, or a row of other bounds), and the caller does without.
    bool levels_for(std::int64_t y, std::int64_t first, std::int64_t last, const std::uint8_t** g) {
        if (!ring_ready(first, last)) return false;
        for (int k = 0; k < pixels; ++k) {
            g[k] = grey_row(y + pixel_[k].y) + (pixel_[k].x - left_);
        }
        return true;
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
        const vec lo0 = low_[0], above0 = above_[0];
        const vec lo1 = low_[1], above1 = above_[1];
        const vec lo2 = low_[2], above2 = above_[2];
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

private:
    const std::uint8_t* grey_row(std::int64_t r) {
        const std::int64_t slot = r & (slots_ - 1);
        std::uint8_t* levels = levels_ + slot * stride_;
        if (rows_[slot] != r) {
            make_grey_row(r, levels);
            rows_[slot] = r;
        }
        return levels;
    }

    // Larger than this, a ring would not stay in a core's cache anyway.
    static constexpr std::size_t max_ring_bytes = std::size_t{1} << 22;

    bool ring_ready(std::int64_t first, std::int64_t last) {
        if (levels_) return first_ == first && last_ == last;
        if (failed_) return false;
        failed_ = true;
        // Rows of few positions (a thin column strip) would make more levels
        // than the filter reads: the spread of the pixels' columns is made
        // for every row besides the positions.
        const std::int64_t positions = last - first + 1, spread = right_ - left_;
        if (positions < 8 * lanes || positions < 2 * spread) return false;
        // Rows from the highest pixel's to the lowest one's, a power of two
        // of them so that a row's slot is a mask away.
        std::int64_t slots = 1;
        while (slots < bottom_ - top_ + 1) slots *= 2;
        const std::int64_t columns = positions + spread;
        const std::int64_t stride = (columns + 63) / 64 * 64;
        const std::int64_t bytes = slots * (std::int64_t{sizeof(std::int64_t)} + stride) + 64;
        if (bytes > static_cast<std::int64_t>(max_ring_bytes)) return false;
        memory_ = scratch_alloc(static_cast<std::size_t>(bytes));
        if (!memory_) return false;
        rows_ = static_cast<std::int64_t*>(memory_);
        for (std::int64_t i = 0; i < slots; ++i) rows_[i] = -1;
        const std::uintptr_t after = reinterpret_cast<std::uintptr_t>(rows_ + slots);
        levels_ = reinterpret_cast<std::uint8_t*>((after + 63) / 64 * 64);
        slots_ = slots;
        stride_ = static_cast<std::ptrdiff_t>(stride);
        columns_ = columns;
        first_ = first;
        last_ = last;
        failed_ = false;
        return true;
    }

    // The grey levels of haystack row r, the ring's columns (at least 4
    // blocks, ring_ready), into out.
    MELVORA_STAGE void make_grey_row(std::int64_t r, std::uint8_t* out) const {
        const std::uint8_t* p = hay_ + r * row_bytes_ + (first_ + left_) * 4;
        const std::int64_t n = columns_;
        constexpr std::int64_t block = 4 * lanes;
        std::int64_t i = 0;
        for (; i + block <= n; i += block) V::store(out + i, V::grey_bytes(p + i * 4));
        // The last block again, ending on the last column.
        if (i < n) V::store(out + n - block, V::grey_bytes(p + (n - block) * 4));
    }

    const std::uint8_t* hay_;
    std::ptrdiff_t row_bytes_;
    probe pixel_[pixels];
    vec low_[pixels];
    vec above_[pixels];
    std::int32_t left_ = 0, right_ = 0, top_ = 0, bottom_ = 0;  // the pixels' extent in the needle
    // Taken on first use (ring_ready).
    void* memory_ = nullptr;
    std::int64_t* rows_ = nullptr;  // the haystack row each slot holds, or -1
    std::uint8_t* levels_ = nullptr;
    std::int64_t slots_ = 0;
    std::ptrdiff_t stride_ = 0;
    std::int64_t columns_ = 0;
    std::int64_t first_ = 0;
    std::int64_t last_ = 0;
    bool failed_ = false;
};

}  // namespace
}  // namespace melvora::search
