#include "search/kernels/probe_stats.hpp"

namespace melvora::search {
namespace {

std::uint32_t colour_of(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
}

int channel(std::uint32_t c, int i) { return static_cast<int>(c >> (8 * i) & 0xFF); }

// The largest per-channel difference: a colour pixel passes when it is <= t.
int colour_distance(std::uint32_t a, std::uint32_t b) {
    int d = 0;
    for (int i = 0; i < 3; ++i) {
        const int e = abs_diff(channel(a, i), channel(b, i));
        d = e > d ? e : d;
    }
    return d;
}

// Distinct needle colours, up to `limit` (at most max_candidates) of them;
// a fixed-size open-addressing table.
constexpr int max_candidates = 64;
constexpr int table_size = 128;

struct needle_keys {
    candidate items[max_candidates];
    int count = 0;
    int limit;
    std::int16_t slot[table_size];

    explicit needle_keys(int most) : limit(most < max_candidates ? most : max_candidates) {
        for (auto& s : slot) s = -1;
    }

    void add(std::uint32_t key, std::int32_t x, std::int32_t y) {
        std::uint32_t h = (key * 0x9E3779B1u) >> 25;
        for (;; h = (h + 1) & (table_size - 1)) {
            if (slot[h] < 0) {
                if (count == limit) return;
                slot[h] = static_cast<std::int16_t>(count);
                items[count++] = candidate{key, x, y, 0, 0};
                return;
            }
            if (items[slot[h]].key == key) return;
        }
    }
};

constexpr std::int64_t max_grey_visits = 4096;
constexpr std::int64_t max_colour_visits = 16384;

struct samples {
    std::uint32_t colour[sample_spots * sample_run];
    std::int32_t grey[sample_spots * sample_run];
    int count = 0;
};

// Calls f(p) for each sampled haystack pixel p: runs of `run` pixels at the
// sample spots.
template <class F>
void for_each_sample(const pixel_image& haystack, const region& area, int spots, std::int64_t run, F&& f) {
    spot_sequence spot(area, spots, sample_seed);
    for (int k = 0; k < spots; ++k) {
        std::int64_t x, y;
        spot.next(k, run, x, y);
        const std::uint8_t* p = haystack.data + (y * haystack.width + x) * 4;
        for (std::int64_t i = 0; i < run; ++i, p += 4) f(p);
    }
}

samples sample_haystack(const pixel_image& haystack, const region& area, int spots) {
    samples s;
    const std::int64_t width = std::int64_t{area.right} - area.left;
    for_each_sample(haystack, area, spots, width < sample_run ? width : sample_run, [&](const std::uint8_t* p) {
        s.colour[s.count] = colour_of(p);
        s.grey[s.count] = gray_level(p);
        ++s.count;
    });
    return s;
}

}  // namespace

needle_candidates find_candidates(const pixel_image& haystack, const pixel_image& needle, const region& area,
                                  std::int32_t tolerance, bool grey, std::int64_t positions, int spots) {
    const std::int64_t pixels = std::int64_t{needle.width} * needle.height;
    // Each needle colour found is compared with every sample, so the colours
    // are limited to about an eighth of the positions over the samples.
    const std::int64_t compared = positions / (8 * std::int64_t{spots} * sample_run);
    const int colours = static_cast<int>(compared < max_candidates ? (compared > 16 ? compared : 16)
                                                                   : max_candidates);
    // Candidates, with how many haystack samples pass each (hits) and how
    // many lie within a looser tolerance (near), and the number of samples.
    const int loose = tolerance + 48;
    needle_candidates out;
    candidate* items = out.items;
    int& count = out.count;
    int& sampled = out.sampled;
    if (grey) {
        // A grey level has 256 values: a histogram of a few thousand samples
        // answers for every level at once, and finely enough to tell a level
        // that 2% of the screen passes from one that 6% passes (a noise
        // screen's greys crowd the middle, so its needles have few rare
        // levels). Every level the visited needle pixels show is a candidate,
        // at the first pixel that shows it.
        std::int32_t below[257] = {};
        const std::int64_t width = std::int64_t{area.right} - area.left;
        // Runs of up to 64 pixels, a quarter of the positions over the spots.
        const std::int64_t share = positions / (4 * std::int64_t{spots});
        const std::int64_t longest = share < sample_run ? sample_run : share < grey_run ? share : grey_run;
        const std::int64_t run = width < longest ? width : longest;
        for_each_sample(haystack, area, spots, run, [&](const std::uint8_t* p) {
            ++below[gray_level(p) + 1];
            ++sampled;
        });
        for (int g = 0; g < 256; ++g) below[g + 1] += below[g];
        const auto within = [&](int g, int t) {
            return below[g + t > 255 ? 256 : g + t + 1] - below[g - t < 0 ? 0 : g - t];
        };
        std::int32_t first_at[256];
        for (auto& f : first_at) f = -1;
        const std::int64_t most = positions / 32 < max_grey_visits ? positions / 32 : max_grey_visits;
        const std::int64_t visits = pixels < most ? pixels : most > 16 ? most : 16;
        for (std::int64_t k = 0; k < visits; ++k) {
            const std::int64_t i = visits == pixels ? k : k * pixels / visits;
            const int g = gray_level(needle.data + i * 4);
            if (first_at[g] < 0) first_at[g] = static_cast<std::int32_t>(i);
        }
        for (int g = 0; g < 256; ++g) {
            if (first_at[g] < 0) continue;
            items[count++] = candidate{static_cast<std::uint32_t>(g), first_at[g] % needle.width,
                                       first_at[g] / needle.width, within(g, tolerance),
                                       within(g, loose > 255 ? 255 : loose)};
        }
    } else {
        // Visiting costs a hash a pixel: one pixel for every 256 positions,
        // which at 4K is every pixel of a 200x50 needle, since a 2x2 block
        // that differs from a needle otherwise like the screen is rare, and
        // its one colour. In a scattered order, so that a needle of many
        // colours (a gradient) does not fill the table from its first rows.
        // A full table ends it.
        needle_keys keys(colours);
        const std::int64_t most = positions / 256 < max_colour_visits ? positions / 256 : max_colour_visits;
        const std::int64_t visits = pixels < most ? pixels : most > 16 ? most : 16;
        scattered_walk w(needle);
        for (std::int64_t k = 0; k < visits && keys.count < keys.limit; ++k, w.next()) {
            const std::uint8_t* p = needle.data + (std::int64_t{w.y()} * needle.width + w.x()) * 4;
            keys.add(colour_of(p), w.x(), w.y());
        }
        const samples s = sample_haystack(haystack, area, spots);
        sampled = s.count;
        for (int c = 0; c < keys.count; ++c) {
            candidate cand = keys.items[c];
            for (int k = 0; k < s.count; ++k) {
                const int d = colour_distance(s.colour[k], cand.key);
                cand.hits += d <= tolerance;
                cand.near += d <= loose;
            }
            items[count++] = cand;
        }
    }
    return out;
}

}  // namespace melvora::search
