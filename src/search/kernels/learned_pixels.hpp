// The needle pixels learnt from survivors: positions that pass the pixels
// tested so far and still do not match. Whichever pixel rejects the most of
// them is the one worth testing next, and that one rule serves twice: the
// probe plan applies it to survivors it finds among the haystack samples
// before the scan, and verify to the scan's own survivors, whose failing
// pixels it keeps in a short list, the most recent first, promoting the one
// that rejects a good share of them into the filter.
//
// Plain code, out of line and built for the baseline instruction set: a
// kernel file calls it but compiles no copy of its own (scan_pixel.hpp says
// why that matters).
#pragma once

#include <cstddef>
#include <cstdint>

#include "search/kernels/probe_plan.hpp"

namespace melvora::search {

// Needle pixel (x, y) as a probe: its colour and grey level.
probe needle_probe(const pixel_image& needle, std::int32_t x, std::int32_t y);

// The index of the largest of rejected[0..count), the first of equals, if it
// is at least at_least (>= 1); otherwise -1.
int most_rejecting(const int* rejected, int count, int at_least);

// The pixels verify learnt from failures, most recent first, each with where
// it lies from a position's first haystack byte and how many survivors it
// rejected since the last promotion.
struct learned_pixels {
    // Out of line, like the rest: an implicit constructor would be an inline
    // function each kernel file compiles with its own instruction set.
    learned_pixels();

    static constexpr int most = 4;
    // Every promote_after survivors, the pixel that rejected the most of
    // them joins the filter if that was at least a quarter.
    static constexpr int promote_after = 128;
    std::ptrdiff_t offset[most] = {};
    probe where[most] = {};
    int rejected[most] = {};
    int count = 0;
    int verified = 0;  // survivors verified since the last promotion
};

// Needle pixel (x, y) to the front; the oldest goes when the list is full.
// row_bytes is the haystack's.
void learn_pixel(learned_pixels& list, const pixel_image& needle, std::int32_t x, std::int32_t y,
                 std::ptrdiff_t row_bytes);

// Pixel k rejected a survivor: counted, and moved to the front.
void learned_rejected(learned_pixels& list, int k);

// Ends a round of promote_after survivors: true with the pixel to promote
// (taken off the list) when one rejected enough of them and the filter has
// room for it. The counts start again either way.
bool promote_learned(learned_pixels& list, bool filter_has_room, probe& promoted);

}  // namespace melvora::search
