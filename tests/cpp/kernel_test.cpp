// Every vector kernel this CPU runs against the scalar reference, on random
// and adversarial images, with every buffer placed against an inaccessible
// page so that a read past the last pixel (or before the first) crashes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "guarded_buffer.hpp"
#include "search/kernels/kernel.hpp"
#include "search/kernels/probe_plan.hpp"

namespace melvora::search {
namespace {

using melvora::testing::guarded_buffer;

struct bitmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> bytes;

    bitmap(std::int32_t w, std::int32_t h)
        : width(w), height(h), bytes(static_cast<std::size_t>(w) * h * 4) {}
    std::uint8_t* at(std::int64_t x, std::int64_t y) { return &bytes[(y * width + x) * 4]; }
    const std::uint8_t* at(std::int64_t x, std::int64_t y) const {
        return &bytes[(y * width + x) * 4];
    }
};

std::vector<const kernel*> vector_kernels() {
    std::vector<const kernel*> out;
    for (const kernel* k : available_kernels()) {
        if (k != &scalar_kernel()) out.push_back(k);
    }
    return out;
}

// Runs find_first (colour and grey) and find_all on every vector kernel and
// compares with the scalar kernel. The find_first haystack holds exactly the
// region's `bottom` rows, the least the binding lets through; the find_all
// haystack exactly width x height pixels.
void expect_kernels_agree(const bitmap& hay, const bitmap& needle, const region& area,
                          const std::vector<std::int32_t>& tolerances, bool guard_before,
                          const std::string& what) {
    const auto where = guard_before ? guarded_buffer::guard::before : guarded_buffer::guard::after;
    guarded_buffer first_rows(static_cast<std::size_t>(area.bottom) * hay.width * 4,
                              hay.bytes.data(), where);
    guarded_buffer whole(hay.bytes.size(), hay.bytes.data(), where);
    guarded_buffer pin(needle.bytes.size(), needle.bytes.data(), where);
    const pixel_image first_view{first_rows.data(), hay.width, hay.height};
    const pixel_image whole_view{whole.data(), hay.width, hay.height};
    const pixel_image needle_view{pin.data(), needle.width, needle.height};

    for (const std::int32_t t : tolerances) {
        std::ostringstream label;
        label << what << ": haystack " << hay.width << "x" << hay.height << ", needle "
              << needle.width << "x" << needle.height << ", region (" << area.left << ", "
              << area.top << ", " << area.right << ", " << area.bottom << "), t " << t;
        for (const bool grey : {false, true}) {
            point expected;
            const bool found =
                scalar_kernel().find_first(first_view, needle_view, area, t, grey, expected);
            for (const kernel* k : vector_kernels()) {
                point got;
                const bool got_found = k->find_first(first_view, needle_view, area, t, grey, got);
                ASSERT_EQ(got_found, found) << k->name << " find_first, grey " << grey << ", "
                                            << label.str();
                if (found) {
                    ASSERT_EQ(got, expected) << k->name << " find_first at (" << got.x << ", "
                                             << got.y << ") not (" << expected.x << ", "
                                             << expected.y << "), grey " << grey << ", "
                                             << label.str();
                }
            }
        }
        std::vector<point> expected;
        scalar_kernel().find_all(whole_view, needle_view, t, expected);
        for (const kernel* k : vector_kernels()) {
            std::vector<point> got;
            k->find_all(whole_view, needle_view, t, got);
            ASSERT_EQ(got.size(), expected.size()) << k->name << " find_all, " << label.str();
            ASSERT_TRUE(got == expected) << k->name << " find_all, " << label.str();
        }
    }
}

class random_images {
public:
    explicit random_images(std::uint32_t seed) : rng_(seed) {}

    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    std::uint32_t colour() { return static_cast<std::uint32_t>(uniform(0, 0xFFFFFF)); }

    // A few colours, the first one dominant, like a screen of flat UI.
    void paint(bitmap& image, int colours, double dominant) {
        std::uint32_t palette[8];
        for (int i = 0; i < colours; ++i) palette[i] = colour();
        for (std::int32_t y = 0; y < image.height; ++y) {
            for (std::int32_t x = 0; x < image.width; ++x) {
                const std::uint32_t c =
                    colours == 1 || chance(dominant) ? palette[0] : palette[uniform(1, colours - 1)];
                set(image.at(x, y), c);
            }
        }
    }

    // The fourth byte is random everywhere: no kernel may look at it.
    void set(std::uint8_t* p, std::uint32_t c) {
        p[0] = static_cast<std::uint8_t>(c);
        p[1] = static_cast<std::uint8_t>(c >> 8);
        p[2] = static_cast<std::uint8_t>(c >> 16);
        p[3] = static_cast<std::uint8_t>(uniform(0, 255));
    }

    std::uint8_t nudge(std::uint8_t v, int amount) {
        const int n = v + uniform(-amount, amount);
        return static_cast<std::uint8_t>(n < 0 ? 0 : n > 255 ? 255 : n);
    }

    // A copy of the needle at (x, y), each channel moved by up to `noise`.
    void plant(bitmap& hay, const bitmap& needle, std::int64_t x, std::int64_t y, int noise) {
        for (std::int32_t j = 0; j < needle.height; ++j) {
            for (std::int32_t i = 0; i < needle.width; ++i) {
                const std::uint8_t* n = needle.at(i, j);
                std::uint8_t* h = hay.at(x + i, y + j);
                for (int c = 0; c < 3; ++c) h[c] = nudge(n[c], noise);
                h[3] = static_cast<std::uint8_t>(uniform(0, 255));
            }
        }
    }

    // A copy that fails by one channel of one pixel, by `by` or more.
    void plant_decoy(bitmap& hay, const bitmap& needle, std::int64_t x, std::int64_t y, int by) {
        plant(hay, needle, x, y, 0);
        const int i = uniform(0, needle.width - 1), j = uniform(0, needle.height - 1);
        std::uint8_t* h = hay.at(x + i, y + j);
        const int c = uniform(0, 2);
        h[c] = static_cast<std::uint8_t>(h[c] >= 128 ? h[c] - by - uniform(0, 20)
                                                      : h[c] + by + uniform(0, 20));
    }

    region random_region(const bitmap& hay, const bitmap& needle) {
        if (chance(0.3)) return {0, 0, hay.width, hay.height};
        region r;
        r.left = uniform(0, hay.width - needle.width);
        r.right = uniform(r.left + needle.width, hay.width);
        r.top = uniform(0, hay.height - needle.height);
        r.bottom = uniform(r.top + needle.height, hay.height);
        return r;
    }

    std::vector<std::int32_t> tolerances() {
        static const std::int32_t pool[] = {0, 0, 1, 3, 12, 25, 25, 50, 101, 254, 255, 300, 10000};
        std::vector<std::int32_t> out;
        const int n = uniform(2, 3);
        for (int i = 0; i < n; ++i) {
            out.push_back(chance(0.15) ? uniform(0, 60) : pool[uniform(0, std::size(pool) - 1)]);
        }
        return out;
    }

    // Plants copies and near misses; some copies right next to each other on
    // a row, so the all-matches skip rule decides which are reported.
    void plant_some(bitmap& hay, const bitmap& needle, int noise) {
        const int copies = uniform(0, 4);
        for (int k = 0; k < copies; ++k) {
            const int x = uniform(0, hay.width - needle.width);
            const int y = uniform(0, hay.height - needle.height);
            plant(hay, needle, x, y, noise);
            const int next = x + uniform(1, needle.width + 1);
            if (chance(0.4) && next <= hay.width - needle.width) plant(hay, needle, next, y, noise);
        }
        const int decoys = uniform(0, 3);
        for (int k = 0; k < decoys; ++k) {
            plant_decoy(hay, needle, uniform(0, hay.width - needle.width),
                        uniform(0, hay.height - needle.height), uniform(1, 40));
        }
    }

    std::mt19937& engine() { return rng_; }

private:
    std::mt19937 rng_;
};

class VectorKernels : public ::testing::Test {
protected:
    void SetUp() override {
        if (vector_kernels().empty()) GTEST_SKIP() << "no vector kernel runs on this CPU";
    }
};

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
