// The verification of a filter's survivors: the whole needle at one position,
// with the plan's checks and the pixels learnt from earlier failures first.
//
// Needle rows are compared lanes at a time, their tail by masked loads or
// one pixel at a time, so nothing past the needle's last column is read. The
// learnt pixels' list is learned_pixels (baseline code); the one that rejects
// a good share of the survivors is handed to the filter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "search/kernels/learned_pixels.hpp"
#include "search/kernels/pixel_filter.hpp"
#include "search/kernels/scan_pixel.hpp"

namespace melvora::search {
namespace {

template <class V, filter_mode Mode>
class window_verifier {
public:
    using vec = typename V::vec;
    using mask = typename V::mask;
    static constexpr int lanes = V::lanes;
    static constexpr bool Grey = Mode == filter_mode::grey;

    // The plan's checks, each at its offset from a position's first byte;
    // t already clamped (scan_tolerance), row_bytes the haystack's.
    window_verifier(const pixel_image& needle, const probe_plan& plan, int t, std::ptrdiff_t row_bytes)
        : row_bytes_(row_bytes), needle_(needle), t_(t), tol_(V::make_tolerance(t_)), check_count_(plan.check_count) {
        for (int k = 0; k < check_count_; ++k) {
            const probe& p = plan.check[k];
            check_offset_[k] = p.y * row_bytes_ + std::ptrdiff_t{p.x} * 4;
            check_[k] = p;
        }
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
    MELVORA_STAGE bool verify(const std::uint8_t* p, pixel_filter<V, Mode>& filter) {
        if (++learned_.verified == learned_pixels::promote_after) {
            probe joins;
            if (promote_learned(learned_, filter.has_room(), joins)) filter.add(joins);
        }
        for (int k = 0; k < learned_.count; ++k) {
            const probe& l = learned_.where[k];
            if (!scan_passes<Mode>(p + learned_.offset[k], l.colour, l.grey, t_)) {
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
            if (!scan_passes<Mode>(p + check_offset_[k], c.colour, c.grey, t_)) {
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
    mask pair_test(vec h, vec n) const {
        if constexpr (Grey) {
            return V::grey_close(V::grey_levels(h), V::grey_levels(n), tol_);
        } else {
            return V::colour_close(h, n, tol_);
        }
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
                if (!scan_passes<Mode>(h + i * 4, colour_at(n + i * 4), scan_grey(n + i * 4), t_)) return i;
            }
            return -1;
        }
    }

    static std::uint32_t colour_at(const std::uint8_t* q) {
        return std::uint32_t{q[0]} | std::uint32_t{q[1]} << 8 | std::uint32_t{q[2]} << 16;
    }

    std::ptrdiff_t row_bytes_;
    pixel_image needle_;
    int t_;
    typename V::tolerance tol_;
    int check_count_;
    std::ptrdiff_t check_offset_[probe_plan::max_check];
    probe check_[probe_plan::max_check];
    learned_pixels learned_;
};

}  // namespace
}  // namespace melvora::search
