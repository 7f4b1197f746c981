// Which needle pixels a vector kernel tests first.
//
// A position can only match if every needle pixel passes, so testing a few
// well-chosen pixels for many positions at once, and verifying the whole
// window only where they all pass, gives the same answers as the plain scan in
// any order. What makes it fast is choosing pixels that rarely pass: a needle
// whose top-left corner is the screen's dominant colour (a button on a white
// dialog) passes its first pixels everywhere. So the plan samples the haystack
// and picks the needle colours that the fewest samples pass.
#pragma once

#include <cstdint>

#include "search/pixel_image.hpp"

namespace melvora::search {

struct probe {
    std::int32_t x = 0;  // position in the needle
    std::int32_t y = 0;
    std::uint32_t colour = 0;  // blue | green << 8 | red << 16; the fourth byte is zero
    std::int32_t grey = 0;     // gray_level of the same pixel
};

struct probe_plan {
    static constexpr int max_filter = 4;
    static constexpr int max_check = 8;
    // Tested for many candidate positions at once, in this order; at least one.
    int filter_count = 0;
    probe filter[max_filter];
    // Tested one position at a time on the filter's survivors, before the
    // full window: cheap pixels that reject most false survivors.
    int check_count = 0;
    probe check[max_check];
    // Tolerance >= 255: every pixel passes in colour and in grey, so every
    // position matches and nothing needs testing.
    bool every_pixel_passes = false;
};

// Needle of at least one pixel, tolerance >= 0, a region that admits a
// position and lies inside the haystack (what every kernel is given).
// Reads a few hundred haystack pixels inside the region; allocates nothing.
probe_plan plan_probes(const pixel_image& haystack, const pixel_image& needle,
                       const region& area, std::int32_t tolerance, bool grey);

}  // namespace melvora::search
