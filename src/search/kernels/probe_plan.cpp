#include "search/kernels/probe_plan.hpp"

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

struct candidate {
    std::uint32_t key = 0;  // the colour, or in grey the grey level
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t hits = 0;   // samples that pass this pixel's test
    std::int32_t near = 0;   // samples within a looser tolerance: a tie-break towards contrast
};

// Distinct needle keys, found by visiting at most max_visits needle pixels
// spread over the whole needle; a fixed-size open-addressing table.
constexpr int max_candidates = 64;
constexpr int table_size = 128;
constexpr std::int64_t max_visits = 1024;

struct needle_keys {
    candidate items[max_candidates];
    int count = 0;
    std::int16_t slot[table_size];

    needle_keys() {
        for (auto& s : slot) s = -1;
    }

    void add(std::uint32_t key, std::int32_t x, std::int32_t y) {
        std::uint32_t h = (key * 0x9E3779B1u) >> 25;
        for (;; h = (h + 1) & (table_size - 1)) {
            if (slot[h] < 0) {
                if (count == max_candidates) return;
                slot[h] = static_cast<std::int16_t>(count);
                items[count++] = candidate{key, x, y, 0, 0};
                return;
            }
            if (items[slot[h]].key == key) return;
        }
    }
};

// Haystack samples: short runs of pixels at rows spread over the region and
// pseudo-random columns, so a few cache lines give a few hundred pixels.
constexpr int sample_spots = 32;
constexpr int sample_run = 8;
// In grey, runs of up to 64 pixels (a histogram costs a few instructions a
// sample) and up to 4096 needle pixels visited.
constexpr int grey_run = 64;
constexpr std::int64_t max_grey_visits = 4096;

struct samples {
    std::uint32_t colour[sample_spots * sample_run];
    std::int32_t grey[sample_spots * sample_run];
    int count = 0;
};

samples sample_haystack(const pixel_image& haystack, const region& area, int spots) {
    samples s;
    const std::int64_t width = std::int64_t{area.right} - area.left;
    const std::int64_t height = std::int64_t{area.bottom} - area.top;
    const std::int64_t run = width < sample_run ? width : sample_run;
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    for (int k = 0; k < spots; ++k) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const std::int64_t y = area.top + (k * height + height / 2) / spots;
        const std::int64_t x = area.left + static_cast<std::int64_t>((state >> 33) % static_cast<std::uint64_t>(width - run + 1));
        const std::uint8_t* p = haystack.data + (y * haystack.width + x) * 4;
        for (std::int64_t i = 0; i < run; ++i, p += 4) {
            s.colour[s.count] = colour_of(p);
            s.grey[s.count] = gray_level(p);
            ++s.count;
        }
    }
    return s;
}

probe make_probe(const pixel_image& needle, std::int32_t x, std::int32_t y) {
    const std::uint8_t* p = needle.data + (static_cast<std::int64_t>(y) * needle.width + x) * 4;
    return probe{x, y, colour_of(p), gray_level(p)};
}

}  // namespace

probe_plan plan_probes(const pixel_image& haystack, const pixel_image& needle,
                       const region& area, std::int32_t tolerance, bool grey) {
    probe_plan plan;
    if (tolerance >= 255) {
        plan.every_pixel_passes = true;
        plan.filter_count = 1;
        plan.filter[0] = make_probe(needle, 0, 0);
        return plan;
    }

    // Planning costs a small part of what testing one pixel at every position
    // would, so a small search (a thin strip) is not slowed down by it: each
    // needle colour visited is compared with every sample, so the visits are
    // limited to about an eighth of the positions over the samples.
    const std::int64_t positions = (std::int64_t{area.right} - area.left - needle.width + 1) *
                                   (std::int64_t{area.bottom} - area.top - needle.height + 1);
    const int spots = static_cast<int>(positions / 2048 < sample_spots
                                           ? (positions / 2048 > 2 ? positions / 2048 : 2)
                                           : sample_spots);
    const std::int64_t compared = positions / (8 * std::int64_t{spots} * sample_run);
    const std::int64_t budget = compared < max_visits ? compared : max_visits;

    const std::int64_t pixels = std::int64_t{needle.width} * needle.height;
    // Candidates, with how many haystack samples pass each (hits) and how
    // many lie within a looser tolerance (near), and the number of samples.
    const int loose = tolerance + 48;
    candidate items[256];
    int count = 0;
    int sampled = 0;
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
        std::uint64_t state = 0x2545F4914F6CDD1Dull;
        const std::int64_t height = std::int64_t{area.bottom} - area.top;
        for (int k = 0; k < spots; ++k) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const std::int64_t y = area.top + (k * height + height / 2) / spots;
            const std::int64_t x = area.left + static_cast<std::int64_t>(
                                                   (state >> 33) % static_cast<std::uint64_t>(width - run + 1));
            const std::uint8_t* p = haystack.data + (y * haystack.width + x) * 4;
            for (std::int64_t i = 0; i < run; ++i, p += 4) ++below[gray_level(p) + 1];
            sampled += static_cast<int>(run);
        }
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
        needle_keys keys;
        const std::int64_t visits = pixels < budget ? pixels : budget > 16 ? budget : 16;
        for (std::int64_t k = 0; k < visits; ++k) {
            const std::int64_t i = k * pixels / visits;
            const auto x = static_cast<std::int32_t>(i % needle.width);
            const auto y = static_cast<std::int32_t>(i / needle.width);
            keys.add(make_probe(needle, x, y).colour, x, y);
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

    // Rarest first; among equally rare ones, the one furthest from what the
    // haystack mostly shows; ties keep the candidates' order. Only as many
    // as the plan can use are ranked.
    const candidate* order[probe_plan::max_filter + probe_plan::max_check];
    std::int64_t score[256];
    for (int c = 0; c < count; ++c) score[c] = std::int64_t{items[c].hits} * (sampled + 1) + items[c].near;
    int ranked = 0;
    for (; ranked < count && ranked < probe_plan::max_filter + probe_plan::max_check; ++ranked) {
        int best = 0;
        for (int c = 1; c < count; ++c) best = score[c] < score[best] ? c : best;
        order[ranked] = &items[best];
        score[best] = INT64_MAX;  // taken
    }

    // Filter pixels: at least two when the needle has them, more (up to four)
    // while the estimated share of positions passing them all stays above
    // about 1/2000 (pixels assumed independent).
    double passing = 1.0;
    int next = 0;
    while (next < ranked && plan.filter_count < probe_plan::max_filter &&
           (plan.filter_count < 2 || passing > 1.0 / 2048)) {
        const candidate* c = order[next++];
        plan.filter[plan.filter_count++] = make_probe(needle, c->x, c->y);
        passing *= (c->hits + 0.5) / (sampled + 1);
    }
    if (plan.filter_count == 1 && pixels > 1) {
        // One colour only: the same test at the far corner still halves the
        // survivors wherever that colour is not everywhere.
        const probe& first = plan.filter[0];
        const bool at_corner = first.x == needle.width - 1 && first.y == needle.height - 1;
        plan.filter[plan.filter_count++] =
            at_corner ? make_probe(needle, 0, 0)
                      : make_probe(needle, needle.width - 1, needle.height - 1);
    }
    while (next < ranked && plan.check_count < probe_plan::max_check) {
        const candidate* c = order[next++];
        plan.check[plan.check_count++] = make_probe(needle, c->x, c->y);
    }
    return plan;
}

}  // namespace melvora::search
