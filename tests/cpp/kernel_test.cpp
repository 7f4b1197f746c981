// Every vector kernel this CPU runs against the scalar reference, on random
// and adversarial colour images: flat screens, padded and wide needles,
// busy and quiet rows, near copies, every alignment of width and region.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "kernel_agreement.hpp"

namespace melvora::search {
namespace {

using namespace kernel_testing;

TEST_F(VectorKernels, AgreeWithScalarOnRandomFlatImages) {
    random_images r(12345);
    for (int n = 0; n < 2500 && !HasFatalFailure(); ++n) {
        const int w = r.uniform(1, 70), h = r.uniform(1, 20);
        const int nw = r.chance(0.1) ? w : r.uniform(1, w < 24 ? w : 24);
        const int nh = r.uniform(1, h < 8 ? h : 8);
        bitmap hay(w, h), needle(nw, nh);
        r.paint(hay, r.uniform(1, 5), r.uniform(50, 98) / 100.0);
        r.paint(needle, r.uniform(1, 4), r.uniform(30, 95) / 100.0);
        static const int noises[] = {0, 0, 3, 12, 25, 26, 40};
        r.plant_some(hay, needle, noises[r.uniform(0, 6)]);
        expect_kernels_agree(hay, needle, r.random_region(hay, needle), r.tolerances(),
                             r.chance(0.2), "random #" + std::to_string(n));
    }
}

// The case the probe choice exists for: the needle is a small feature padded
// with the haystack's dominant colour, so its first rows and columns pass
// everywhere, and the haystack holds many features that share its colours.
TEST_F(VectorKernels, AgreeWithScalarWhenTheNeedleIsPaddedWithTheDominantColour) {
    random_images r(777);
    for (int n = 0; n < 800 && !HasFatalFailure(); ++n) {
        const int w = r.uniform(8, 90), h = r.uniform(6, 24);
        const int pad = r.uniform(1, 5);
        const int fw = r.uniform(1, 4), fh = r.uniform(1, 3);
        const int nw = fw + 2 * pad, nh = fh + 2 * pad;
        if (nw > w || nh > h) continue;
        const std::uint32_t background = r.colour();
        const std::uint32_t ink[3] = {r.colour(), r.colour(), r.colour()};
        bitmap hay(w, h), needle(nw, nh);
        for (std::int32_t y = 0; y < h; ++y) {
            for (std::int32_t x = 0; x < w; ++x) {
                r.set(hay.at(x, y), r.chance(0.9) ? background : ink[r.uniform(0, 2)]);
            }
        }
        for (std::int32_t y = 0; y < nh; ++y) {
            for (std::int32_t x = 0; x < nw; ++x) {
                const bool feature = x >= pad && x < pad + fw && y >= pad && y < pad + fh;
                r.set(needle.at(x, y), feature ? ink[r.uniform(0, 2)] : background);
            }
        }
        r.plant_some(hay, needle, r.chance(0.5) ? 0 : 8);
        expect_kernels_agree(hay, needle, r.random_region(hay, needle), r.tolerances(),
                             r.chance(0.2), "padded #" + std::to_string(n));
    }
}

// Needles wider than a vector of 4, 8 and 16 pixels (and than 64 pixels),
// on wider haystacks.
TEST_F(VectorKernels, AgreeWithScalarOnWideNeedles) {
    random_images r(4242);
    for (int n = 0; n < 250 && !HasFatalFailure(); ++n) {
        const int w = r.uniform(64, 260), h = r.uniform(3, 24);
        const int nw = r.uniform(17, w < 100 ? w : 100), nh = r.uniform(1, h < 6 ? h : 6);
        bitmap hay(w, h), needle(nw, nh);
        r.paint(hay, r.uniform(2, 6), 0.8);
        r.paint(needle, r.uniform(1, 6), 0.7);
        r.plant_some(hay, needle, r.chance(0.5) ? 0 : 20);
        expect_kernels_agree(hay, needle, r.random_region(hay, needle), r.tolerances(),
                             r.chance(0.2), "wide #" + std::to_string(n));
    }
}

// Everything matches everywhere: the skip rule alone decides find_all, and
// the first position wins find_first.
TEST_F(VectorKernels, AgreeWithScalarWhenEveryPositionMatches) {
    random_images r(99);
    for (int n = 0; n < 150 && !HasFatalFailure(); ++n) {
        const int w = r.uniform(1, 70), h = r.uniform(1, 12);
        const int nw = r.uniform(1, w), nh = r.uniform(1, h);
        bitmap hay(w, h), needle(nw, nh);
        const std::uint32_t c = r.colour();
        for (std::int32_t y = 0; y < h; ++y)
            for (std::int32_t x = 0; x < w; ++x) r.set(hay.at(x, y), c);
        for (std::int32_t y = 0; y < nh; ++y)
            for (std::int32_t x = 0; x < nw; ++x) r.set(needle.at(x, y), c);
        expect_kernels_agree(hay, needle, r.random_region(hay, needle), {0, 7, 255},
                             r.chance(0.2), "uniform #" + std::to_string(n));
    }
}

// The scan tests one filter pixel while it rarely passes and two once a row
// shows it passes often, and keeps that choice for the rows below: haystacks
// whose rows change, at a random row, from the needle's own colours (every
// filter pixel passes often) to other colours (they rarely do), or back, with
// copies and near misses planted on both sides. Rows are long enough for the
// widest vector's two-block steps.
TEST_F(VectorKernels, AgreeWithScalarWhenHowOftenFilterPixelsPassChangesFromRowToRow) {
    random_images r(31337);
    for (int n = 0; n < 120 && !HasFatalFailure(); ++n) {
        const int w = r.uniform(70, 200), h = r.uniform(12, 30);
        const int nw = r.uniform(2, 12), nh = r.uniform(1, 5);
        bitmap hay(w, h), needle(nw, nh), other(w, h);
        r.paint(needle, r.uniform(2, 4), 0.5);
        r.paint(other, r.uniform(2, 5), 0.8);
        const int change = r.uniform(1, h - 1);
        const bool busy_first = r.chance(0.5);
        for (std::int32_t y = 0; y < h; ++y) {
            for (std::int32_t x = 0; x < w; ++x) {
                if ((y < change) == busy_first) {
                    const std::uint8_t* c = needle.at(r.uniform(0, nw - 1), r.uniform(0, nh - 1));
                    r.set(hay.at(x, y), std::uint32_t{c[0]} | std::uint32_t{c[1]} << 8 |
                                            std::uint32_t{c[2]} << 16);
                } else {
                    std::copy_n(other.at(x, y), 4, hay.at(x, y));
                }
            }
        }
        r.plant_some(hay, needle, r.chance(0.5) ? 0 : 10);
        expect_kernels_agree(hay, needle, r.random_region(hay, needle), r.tolerances(),
                             r.chance(0.2), "changing rows #" + std::to_string(n));
    }
}

// Rows of near copies of the needle that each fail at one of the same one to
// three pixels, as other windows' title bars fail a needle cut across one:
// verification learns those pixels and moves the ones that keep failing into
// the filter, which must still let every real copy through, wherever it lies
// (the copies planted last, over the near ones, at any column and row).
TEST_F(VectorKernels, AgreeWithScalarWhenManyNearCopiesFailAtTheSamePixels) {
    random_images r(2718);
    for (int n = 0; n < 80 && !HasFatalFailure(); ++n) {
        const int nw = r.uniform(2, 20), nh = r.uniform(1, 4);
        const int w = r.uniform(nw + 40, 220), h = r.uniform(40, 80);
        bitmap hay(w, h), needle(nw, nh);
        r.paint(hay, r.uniform(2, 5), 0.8);
        r.paint(needle, r.uniform(2, 4), 0.5);
        const int weak = r.uniform(1, 3);
        int weak_x[3], weak_y[3];
        for (int k = 0; k < weak; ++k) {
            weak_x[k] = r.uniform(0, nw - 1);
            weak_y[k] = r.uniform(0, nh - 1);
        }
        for (int y = 0; y + nh <= h; y += nh + r.uniform(0, 2)) {
            for (int x = r.uniform(0, 3); x + nw <= w; x += nw + r.uniform(0, 3)) {
                r.plant(hay, needle, x, y, 0);
                const int k = r.uniform(0, weak - 1), c = r.uniform(0, 2);
                std::uint8_t* p = hay.at(x + weak_x[k], y + weak_y[k]);
                p[c] = static_cast<std::uint8_t>(p[c] >= 128 ? p[c] - 60 - r.uniform(0, 20)
                                                             : p[c] + 60 + r.uniform(0, 20));
            }
        }
        r.plant_some(hay, needle, r.chance(0.5) ? 0 : 10);
        expect_kernels_agree(hay, needle, r.random_region(hay, needle), r.tolerances(),
                             r.chance(0.2), "near copies #" + std::to_string(n));
    }
}

// Tall haystacks of bands of rows, from one row to a few hundred, where the
// filter pixels pass often (the needle's own colours) or rarely (others): the
// scan goes over to two filter pixels in a busy band and back to one, testing
// a row against one pixel after 16 rows of two, then after 32, 64... up to
// 256 while the rows stay busy. Near copies fail at one of the plan's own
// check pixels, often enough that verification learns it and moves it into
// the filter; real copies are planted last, in any band.
TEST_F(VectorKernels, AgreeWithScalarOverBandsOfBusyAndQuietRows) {
    random_images r(4242);
    for (int n = 0; n < 40 && !HasFatalFailure(); ++n) {
        const int nw = r.uniform(2, 8), nh = r.uniform(1, 3);
        const int w = r.uniform(40, 110), h = r.uniform(500, 1100);
        bitmap hay(w, h), needle(nw, nh), other(w, h);
        r.paint(needle, r.uniform(3, 5), 0.3);
        r.paint(other, r.uniform(2, 5), 0.8);
        bool busy = r.chance(0.5);
        for (std::int32_t y = 0; y < h; busy = !busy) {
            const int band = r.chance(0.5) ? r.uniform(1, 20) : r.uniform(20, 400);
            for (const std::int32_t end = std::min(h, y + band); y < end; ++y) {
                for (std::int32_t x = 0; x < w; ++x) {
                    if (busy) {
                        const std::uint8_t* c = needle.at(r.uniform(0, nw - 1), r.uniform(0, nh - 1));
                        r.set(hay.at(x, y), std::uint32_t{c[0]} | std::uint32_t{c[1]} << 8 |
                                                std::uint32_t{c[2]} << 16);
                    } else {
                        std::copy_n(other.at(x, y), 4, hay.at(x, y));
                    }
                }
            }
        }
        const std::int32_t t = r.chance(0.5) ? 25 : 0;
        const bool grey = r.chance(0.3);
        const probe_plan plan = plan_probes({hay.bytes.data(), w, h}, {needle.bytes.data(), nw, nh},
                                            {0, 0, w, h}, t, grey);
        if (plan.check_count > 0) {
            const probe& weak = plan.check[r.uniform(0, plan.check_count - 1)];
            for (int k = r.uniform(150, 400); k > 0; --k) {
                const int x = r.uniform(0, w - nw), y = r.uniform(0, h - nh);
                r.plant(hay, needle, x, y, 0);
                std::uint8_t* p = hay.at(x + weak.x, y + weak.y);
                for (int c = 0; c < 3; ++c) {
                    p[c] = static_cast<std::uint8_t>(p[c] >= 128 ? p[c] - 80 : p[c] + 80);
                }
            }
        }
        for (int k = r.uniform(2, 8); k > 0; --k) {
            r.plant(hay, needle, r.uniform(0, w - nw), r.uniform(0, h - nh), r.chance(0.5) ? 0 : 10);
        }
        std::vector<std::int32_t> tolerances = r.tolerances();
        tolerances.push_back(t);
        expect_kernels_agree(hay, needle, r.random_region(hay, needle), tolerances, r.chance(0.2),
                             "bands of rows #" + std::to_string(n));
    }
}


// Every residue of the haystack width and of both region edges modulo the
// widest vector, with the only match on the last candidate of the region's
// last row, so it is found by the block that covers the row's tail.
TEST_F(VectorKernels, AgreeWithScalarForEveryAlignmentOfWidthAndRegion) {
    random_images r(5);
    for (const int nw : {1, 3, 8, 17}) {
        for (int w = 40; w <= 56 && !HasFatalFailure(); ++w) {
            bitmap needle(nw, 2);
            r.paint(needle, 3, 0.3);
            for (int left = 0; left < 16; ++left) {
                for (int right = w - 15; right <= w; ++right) {
                    if (right - left < nw) continue;
                    bitmap hay(w, 3);
                    r.paint(hay, 2, 0.9);
                    r.plant(hay, needle, right - nw, 1, 0);
                    expect_kernels_agree(hay, needle, {left, 0, right, 3}, {0},
                                         (left + right) % 5 == 0, "alignment");
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

}  // namespace
}  // namespace melvora::search
