// The two searches: the first match in a region, and all matches in a whole
// haystack. Results are the same whichever kernel runs them; positions are in
// haystack pixels (the binding adds the virtual screen's origin).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "search/pixel_image.hpp"

namespace melvora::search {

// First position in reading order (smallest y, then smallest x) at which the
// needle matches inside the region, or nothing. A needle with no pixels
// matches at once at the region's corner when the region admits a position.
std::optional<point> find_first(const pixel_image& haystack, const pixel_image& needle,
                                const region& area, std::int32_t tolerance, bool grey);

// Every match over the whole haystack, in colour, in reading order. Within a
// row the scan jumps past each match by the needle's width, so matches on one
// row never overlap; every row is scanned afresh. needle.width must be >= 1.
std::vector<point> find_all(const pixel_image& haystack, const pixel_image& needle,
                            std::int32_t tolerance);

}  // namespace melvora::search
