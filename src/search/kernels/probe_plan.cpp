#include "search/kernels/probe_plan.hpp"

#include "search/kernels/learned_pixels.hpp"
#include "search/kernels/probe_stats.hpp"

namespace melvora::search {
namespace {

// Pixels the survivors' learning compares: the ranked ones and one failing
// pixel per position.
constexpr int max_check_pool = probe_plan::max_filter + probe_plan::max_check + 64;

bool pixel_passes(const std::uint8_t* h, const std::uint8_t* n, std::int32_t t, bool grey) {
    return grey ? grey_pixel_matches(h, n, t) : colour_pixel_matches(h, n, t);
}

// Pixels that pass often pass together: a window's title bar repeats its
// gradient in every window, and a needle cut across one passes its gradient
// pixels wherever another title bar has nearly the same colours, however
// rare each of them is alone. So the pixels tested after the first are
// chosen by what rejects the positions the first lets through: the sampled
// haystack pixels that pass the first pixel give such positions, each is
// compared with the needle in a scattered order up to its first failing
// pixel, and of those pixels (and the rarest ones) the one that rejects the
// most of these positions comes next, then the one that rejects the most of
// the rest, and so on.
constexpr int max_survivors = 64;
constexpr int max_picks = probe_plan::max_filter + probe_plan::max_check - 1;

struct position {
    std::int64_t x;
    std::int64_t y;
};

struct learned {
    probe pick[max_picks];
    int count = 0;
    int survivors = 0;  // positions found that pass the first pixel and do not match
    int alive[max_picks];  // of those, how many pass the first pixel and picks 0..k
};

int popcount64(std::uint64_t m) {
    int n = 0;
    for (; m; m &= m - 1) ++n;
    return n;
}

learned learn_from_survivors(const pixel_image& haystack, const pixel_image& needle, const region& area,
                             std::int32_t tolerance, bool grey, std::int64_t positions, int spots,
                             const probe& first, const candidate* const* ranked, int ranked_count) {
    learned out;
    const std::int64_t width = std::int64_t{area.right} - area.left;
    const std::int64_t last_x = std::int64_t{area.right} - needle.width;
    const std::int64_t last_y = std::int64_t{area.bottom} - needle.height;
    const std::int64_t pixels = std::int64_t{needle.width} * needle.height;
    const std::uint8_t* first_pixel =
        needle.data + (std::int64_t{first.y} * needle.width + first.x) * 4;
    const auto hay_at = [&](std::int64_t x, std::int64_t y) {
        return haystack.data + (y * haystack.width + x) * 4;
    };
    const auto needle_at = [&](std::int64_t x, std::int64_t y) {
        return needle.data + (y * needle.width + x) * 4;
    };

    // Pixel tests allowed, finding the positions and comparing them, as for
    // the rest of the plan a small share of the positions; a position costs
    // up to 128 of them.
    std::int64_t tests_left = positions / 256 < 16384 ? positions / 256 : 16384;
    const int most = tests_left / 128 < max_survivors ? static_cast<int>(tests_left / 128) : max_survivors;
    if (most == 0) return out;

    // Runs of up to 64 pixels at the sample rows (other columns than the
    // ranking's), a few positions from each so that one busy run does not
    // fill the list.
    position found[max_survivors];
    int count = 0;
    const std::int64_t share = positions / (4 * std::int64_t{spots});
    const std::int64_t longest = share < sample_run ? sample_run : share < grey_run ? share : grey_run;
    const std::int64_t run = width < longest ? width : longest;
    const int per_run = most / spots > 2 ? most / spots : 2;
    spot_sequence spot(area, spots, 0x9E3779B97F4A7C15ull);
    for (int k = 0; k < spots && count < most && tests_left >= run; ++k) {
        tests_left -= run;
        std::int64_t x0, y;
        spot.next(k, run, x0, y);
        const std::int64_t py = y - first.y;
        if (py < area.top || py > last_y) continue;
        std::int64_t at[grey_run];
        int passing = 0;
        for (std::int64_t i = 0; i < run; ++i) {
            const std::int64_t px = x0 + i - first.x;
            if (px >= area.left && px <= last_x &&
                pixel_passes(hay_at(x0 + i, y), first_pixel, tolerance, grey)) {
                at[passing++] = px;
            }
        }
        const int take = passing < per_run ? passing : per_run;
        for (int j = 0; j < take && count < most; ++j) {
            found[count++] = {at[static_cast<std::int64_t>(j) * passing / take], py};
        }
    }
    if (count == 0) return out;

    // Each position's first failing pixel, in the scattered order: a failure
    // spread over a band of rows is met early. The tests are limited like
    // the rest of the plan; a position that passes every pixel is a match.
    probe pool[max_check_pool];
    int pooled = 0;
    const auto add = [&](std::int32_t x, std::int32_t y) {
        for (int c = 0; c < pooled; ++c) {
            if (pool[c].x == x && pool[c].y == y) return;
        }
        if (pooled < max_check_pool) pool[pooled++] = needle_probe(needle, x, y);
    };
    for (int r = 1; r < ranked_count; ++r) add(ranked[r]->x, ranked[r]->y);
    // Positions not compared for lack of tests stay, as ones that may not match.
    std::uint64_t alive = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    for (int s = 0; s < count && tests_left > 0; ++s) {
        bool failed = false;
        std::int64_t k = 0;
        for (scattered_walk w(needle); k < pixels && tests_left > 0; ++k, --tests_left, w.next()) {
            const std::uint8_t* h = hay_at(found[s].x + w.x(), found[s].y + w.y());
            if (!pixel_passes(h, needle_at(w.x(), w.y()), tolerance, grey)) {
                add(w.x(), w.y());
                failed = true;
                break;
            }
        }
        if (!failed && k == pixels) alive &= ~(std::uint64_t{1} << s);
    }
    out.survivors = popcount64(alive);

    // Which positions each pixel rejects; then the greedy choice.
    std::uint64_t rejects[max_check_pool];
    for (int c = 0; c < pooled; ++c) {
        rejects[c] = 0;
        const std::uint8_t* n = needle_at(pool[c].x, pool[c].y);
        for (int s = 0; s < count; ++s) {
            if ((alive >> s & 1) == 0) continue;
            const std::uint8_t* h = hay_at(found[s].x + pool[c].x, found[s].y + pool[c].y);
            if (!pixel_passes(h, n, tolerance, grey)) {
                rejects[c] |= std::uint64_t{1} << s;
            }
        }
    }
    while (alive && out.count < max_picks) {
        int rejected[max_check_pool];
        for (int c = 0; c < pooled; ++c) rejected[c] = popcount64(rejects[c] & alive);
        const int best = most_rejecting(rejected, pooled, 1);
        if (best < 0) break;
        alive &= ~rejects[best];
        out.alive[out.count] = popcount64(alive);
        out.pick[out.count++] = pool[best];
    }
    return out;
}

}  // namespace

probe_plan plan_probes(const pixel_image& haystack, const pixel_image& needle,
                       const region& area, std::int32_t tolerance, bool grey) {
    probe_plan plan;
    if (tolerance >= 255) {
        plan.every_pixel_passes = true;
        plan.filter_count = 1;
        plan.filter[0] = needle_probe(needle, 0, 0);
        return plan;
    }

    // Planning costs a small part of what testing one pixel at every position
    // would, so a small search (a thin strip) is not slowed down by it.
    const std::int64_t positions = (std::int64_t{area.right} - area.left - needle.width + 1) *
                                   (std::int64_t{area.bottom} - area.top - needle.height + 1);
    const int spots = static_cast<int>(positions / 2048 < sample_spots
                                           ? (positions / 2048 > 2 ? positions / 2048 : 2)
                                           : sample_spots);
    const needle_candidates found = find_candidates(haystack, needle, area, tolerance, grey, positions, spots);
    const candidate* items = found.items;
    const int count = found.count;
    const int sampled = found.sampled;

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

    // The rarest pixel first, then those that reject what it lets through,
    // then the rest by rarity. Filter pixels: at least two when the needle
    // has them, more (up to four) while the estimated share of positions
    // passing them all stays above about 1/2048; the rest are checks.
    const probe first = needle_probe(needle, order[0]->x, order[0]->y);
    const learned picks = learn_from_survivors(haystack, needle, area, tolerance, grey, positions, spots,
                                               first, order, ranked);
    probe sequence[max_picks + probe_plan::max_filter + probe_plan::max_check];
    double share[max_picks + probe_plan::max_filter + probe_plan::max_check];
    int length = 0;
    const auto listed = [&](std::int32_t x, std::int32_t y) {
        for (int k = 0; k < length; ++k) {
            if (sequence[k].x == x && sequence[k].y == y) return true;
        }
        return false;
    };
    double passing = (order[0]->hits + 0.5) / (sampled + 1);
    sequence[length] = first;
    share[length++] = passing;
    for (int k = 0; k < picks.count; ++k) {
        // Measured on the positions the first pixel lets through.
        sequence[length] = picks.pick[k];
        share[length++] = passing * (picks.alive[k] + 0.5) / (picks.survivors + 1);
    }
    double rest = length > 1 ? share[length - 1] : passing;
    for (int next = 1; next < ranked; ++next) {
        const candidate* c = order[next];
        if (listed(c->x, c->y)) continue;
        rest *= (c->hits + 0.5) / (sampled + 1);
        sequence[length] = needle_probe(needle, c->x, c->y);
        share[length++] = rest;
    }
    int next = 0;
    while (next < length && plan.filter_count < probe_plan::max_filter &&
           (plan.filter_count < 2 || share[next - 1] > 1.0 / 2048)) {
        plan.filter[plan.filter_count++] = sequence[next++];
    }
    if (plan.filter_count == 1 && std::int64_t{needle.width} * needle.height > 1) {
        // One colour only: the same test at the far corner still halves the
        // survivors wherever that colour is not everywhere.
        const probe& only = plan.filter[0];
        const bool at_corner = only.x == needle.width - 1 && only.y == needle.height - 1;
        plan.filter[plan.filter_count++] =
            at_corner ? needle_probe(needle, 0, 0)
                      : needle_probe(needle, needle.width - 1, needle.height - 1);
    }
    while (next < length && plan.check_count < probe_plan::max_check) {
        plan.check[plan.check_count++] = sequence[next++];
    }
    return plan;
}

}  // namespace melvora::search
