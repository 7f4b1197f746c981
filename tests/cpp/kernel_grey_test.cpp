// Every vector kernel this CPU runs against the scalar reference on grey
// searches: greys at the edges of the tolerance, and noise in grey, where
// the kernels' grey paths (the grey ring of rows among them) do their work.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "kernel_agreement.hpp"

namespace melvora::search {
namespace {

using namespace kernel_testing;

// A needle of one grey level (dark, light or mid) on a haystack whose greys
// lie just inside and just outside the tolerance of it, in colours of every
// weighted sum a level covers: where the filter's bounds go below 0 or above
// the largest sum, and where a step's sums are tested packed, the kernels
// must still draw the line where the scalar test does.
TEST_F(VectorKernels, AgreeWithScalarOnGreysAtTheEdgesOfTheTolerance) {
    random_images r(2718);
    // A colour whose grey level is `level` (0..255): a weighted sum anywhere
    // in the level's eight (at most 2040), then green, red and blue that make it.
    const auto colour_of_level = [&r](int level) {
        const int sum = std::min(8 * level + r.uniform(0, 7), 2040);
        const int g = r.uniform(std::max(0, (sum - 765 + 4) / 5), std::min(255, sum / 5));
        const int rest = sum - 5 * g;  // 0..765: 2 red + blue
        const int red = r.uniform(std::max(0, (rest - 255 + 1) / 2), std::min(255, rest / 2));
        const int b = rest - 2 * red;
        return static_cast<std::uint32_t>(b) | static_cast<std::uint32_t>(g) << 8 |
               static_cast<std::uint32_t>(red) << 16;
    };
    for (int n = 0; n < 60 && !HasFatalFailure(); ++n) {
        const int level = r.chance(0.4)   ? r.uniform(0, 30)
                          : r.chance(0.6) ? r.uniform(225, 255)
                                          : r.uniform(0, 255);
        const std::int32_t t = r.chance(0.2) ? 0 : r.uniform(1, 60);
        const int nw = r.uniform(1, 6), nh = r.uniform(1, 3);
        const int w = r.uniform(nw + 40, 400), h = r.uniform(nh + 10, 40);
        bitmap needle(nw, nh), hay(w, h);
        for (std::int32_t y = 0; y < nh; ++y) {
            for (std::int32_t x = 0; x < nw; ++x) r.set(needle.at(x, y), colour_of_level(level));
        }
        // Around them greys one level outside the tolerance (or far, where
        // that level does not exist); then windows of greys on its edges, a
        // few with one pixel outside, so that the only positions that pass a
        // step are those whose pixels lie on the edges.
        const auto outside = [&] {
            const int below = level - t - 1, above = level + t + 1;
            const bool low = below >= 0 && (above > 255 || r.chance(0.5));
            return low ? below : above <= 255 ? above : -1;
        };
        for (std::int32_t y = 0; y < h; ++y) {
            for (std::int32_t x = 0; x < w; ++x) {
                const int shown = outside();
                r.set(hay.at(x, y), shown >= 0 ? colour_of_level(shown) : r.colour());
            }
        }
        for (int k = r.uniform(3, 12); k > 0; --k) {
            const int x0 = r.uniform(0, w - nw), y0 = r.uniform(0, h - nh);
            for (std::int32_t y = 0; y < nh; ++y) {
                for (std::int32_t x = 0; x < nw; ++x) {
                    const int edge = std::clamp(r.chance(0.5) ? level - t : level + t, 0, 255);
                    r.set(hay.at(x0 + x, y0 + y), colour_of_level(edge));
                }
            }
            if (r.chance(0.3)) {
                const int shown = outside();
                r.set(hay.at(x0 + r.uniform(0, nw - 1), y0 + r.uniform(0, nh - 1)),
                      shown >= 0 ? colour_of_level(shown) : r.colour());
            }
        }
        const region whole{0, 0, w, h};
        expect_kernels_agree(hay, needle, r.chance(0.5) ? whole : r.random_region(hay, needle),
                             {t, t + 1, 25}, r.chance(0.2),
                             "greys at the tolerance's edges #" + std::to_string(n));
    }
}

// Noise in grey with a tolerance: every filter pixel passes often, so the
// scan tests several at every position on grey levels it makes once per
// haystack row, kept in a ring of the rows its filter pixels reach, once rows
// have stayed busy for a while. Noise of every colour, or of light or dark
// colours only (where the levels that pass reach 255 or 0); copies sit
// anywhere, most among a row's last candidates (which read the levels made
// for the row's last columns), on rows as wide as several steps and a tail.
TEST_F(VectorKernels, AgreeWithScalarOnNoiseInGreyWithATolerance) {
    random_images r(8086);
    for (int n = 0; n < 1000 && !HasFatalFailure(); ++n) {
        const int nw = r.uniform(1, 30), nh = r.uniform(1, 14);
        const int w = r.uniform(nw + 64, 330), h = r.uniform(nh + 2, 80);
        const int tone = r.uniform(0, 2);  // any colour, light, dark
        const auto colour = [&] {
            if (tone == 0) return r.colour();
            // About half the channels at 255 (or 0), so greys of 255 (or 0) are common.
            const auto channel = [&] {
                const int c = r.uniform(-20, 20);
                return tone == 1 ? 255 - std::max(c, 0) : std::max(c, 0);
            };
            return static_cast<std::uint32_t>(channel() | channel() << 8 | channel() << 16);
        };
        bitmap hay(w, h), needle(nw, nh);
        for (std::int32_t y = 0; y < h; ++y)
            for (std::int32_t x = 0; x < w; ++x) r.set(hay.at(x, y), colour());
        for (std::int32_t y = 0; y < nh; ++y)
            for (std::int32_t x = 0; x < nw; ++x) r.set(needle.at(x, y), colour());
        region area{0, 0, w, h};
        if (r.chance(0.5)) {
            area.left = r.uniform(0, std::min(20, w - nw - 64));
            area.right = r.uniform(area.left + nw + 64, w);
            area.top = r.uniform(0, h - nh);
            area.bottom = r.uniform(area.top + nh, h);
        }
        // Mostly on the lower rows, which the ring serves, and the last columns.
        const int last_x = area.right - nw, last_y = area.bottom - nh;
        const int x = r.chance(0.6) ? r.uniform(std::max(area.left, last_x - 70), last_x)
                                    : r.uniform(area.left, last_x);
        const int y = r.chance(0.6) ? r.uniform(std::max(area.top, last_y - 30), last_y)
                                    : r.uniform(area.top, last_y);
        r.plant(hay, needle, x, y, r.uniform(0, tone == 0 ? 3 : 1));
        // Light or dark noise, narrow in grey, is busy at small tolerances.
        const std::vector<std::int32_t> tolerances =
            tone == 0 ? std::vector<std::int32_t>{25, r.uniform(8, 40)}
                      : std::vector<std::int32_t>{r.uniform(2, 6), r.uniform(2, 10)};
        expect_kernels_agree(hay, needle, area, tolerances, r.chance(0.2),
                             "noise in grey #" + std::to_string(n));
    }
}

}  // namespace
}  // namespace melvora::search
