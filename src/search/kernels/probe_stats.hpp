// What the probe plan reads before it chooses: the needle's candidate pixels
// (its distinct colours, or in grey its distinct levels) and how many sampled
// haystack pixels pass each, and the orders both the sampling and the plan's
// survivor search walk in. Baseline code, for probe_plan.cpp alone.
#pragma once

#include <cstdint>

#include "search/kernels/probe_plan.hpp"

namespace melvora::search {

// Haystack samples: short runs of pixels at rows spread over the region and
// pseudo-random columns, so a few cache lines give a few hundred pixels.
inline constexpr int sample_spots = 32;
inline constexpr int sample_run = 8;
// In grey, runs of up to 64 pixels (a histogram costs a few instructions a
// sample) and up to 4096 needle pixels visited.
inline constexpr int grey_run = 64;
inline constexpr std::uint64_t sample_seed = 0x2545F4914F6CDD1Dull;

struct candidate {
    std::uint32_t key = 0;  // the colour, or in grey the grey level
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t hits = 0;   // samples that pass this pixel's test
    std::int32_t near = 0;   // samples within a looser tolerance: a tie-break towards contrast
};

struct needle_candidates {
    candidate items[256];
    int count = 0;
    int sampled = 0;  // the haystack samples each candidate was compared with
};

// The candidates at a tolerance (< 255) over `positions` positions of the
// region, sampled at `spots` spots (at most sample_spots): a small part of
// what testing one pixel at every position would cost.
needle_candidates find_candidates(const pixel_image& haystack, const pixel_image& needle, const region& area,
                                  std::int32_t tolerance, bool grey, std::int64_t positions, int spots);

// Sample spots: rows spread evenly over the region, the k-th of `spots`
// at (k + 1/2) / spots of its height, each at a pseudo-random column where a
// run of `run` pixels fits. Spots are taken in order, k = 0, 1, ...
class spot_sequence {
public:
    spot_sequence(const region& area, int spots, std::uint64_t seed)
        : area_(area), spots_(spots), state_(seed) {}

    // Spot k's row and first column, for a run of `run` pixels.
    void next(int k, std::int64_t run, std::int64_t& x, std::int64_t& y) {
        const std::int64_t width = std::int64_t{area_.right} - area_.left;
        const std::int64_t height = std::int64_t{area_.bottom} - area_.top;
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        y = area_.top + (k * height + height / 2) / spots_;
        x = area_.left + static_cast<std::int64_t>((state_ >> 33) % static_cast<std::uint64_t>(width - run + 1));
    }

private:
    region area_;
    int spots_;
    std::uint64_t state_;
};

// The needle's pixels in a scattered order that visits each once: pixel i,
// i + step, i + 2 step... modulo the pixels, with a step coprime to their
// number, kept as a column and a row so that a step costs no division (the
// step is below the pixels, so it wraps once at most).
class scattered_walk {
public:
    explicit scattered_walk(const pixel_image& needle) : width_(needle.width), height_(needle.height) {
        const std::int64_t pixels = std::int64_t{width_} * height_;
        std::int64_t step = pixels * 5 / 8 + 1;
        for (;; ++step) {
            std::int64_t a = pixels, b = step;
            while (b) {
                const std::int64_t r = a % b;
                a = b;
                b = r;
            }
            if (a == 1) break;
        }
        step %= pixels;
        dx_ = static_cast<std::int32_t>(step % width_);
        dy_ = static_cast<std::int32_t>(step / width_);
    }

    std::int32_t x() const { return x_; }
    std::int32_t y() const { return y_; }

    void next() {
        x_ += dx_;
        y_ += dy_;
        if (x_ >= width_) {
            x_ -= width_;
            ++y_;
        }
        if (y_ >= height_) y_ -= height_;
    }

private:
    std::int32_t width_, height_;
    std::int32_t dx_ = 0, dy_ = 0;
    std::int32_t x_ = 0, y_ = 0;
};

}  // namespace melvora::search
