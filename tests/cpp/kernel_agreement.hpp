// The fixture every kernel test shares: random and adversarial images, and
// the comparison of every vector kernel this CPU runs with the scalar
// reference, with every buffer placed against an inaccessible page so that a
// read past the last pixel (or before the first) crashes.
#pragma once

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

namespace melvora::search::kernel_testing {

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

inline std::vector<const kernel*> vector_kernels() {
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
inline void expect_kernels_agree(const bitmap& hay, const bitmap& needle, const region& area,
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

}  // namespace melvora::search::kernel_testing
