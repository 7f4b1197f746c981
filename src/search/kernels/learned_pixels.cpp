/*
 * Turns needle pixels into probes and keeps the learnt ones in parallel arrays, where slot 0 is
 * the latest to be learnt or to reject. Learning and rejecting both shift entries towards the
 * back; promotion picks by rejection count, not by position, and closes the gap.
 */
#include "search/kernels/learned_pixels.hpp"

namespace melvora::search {

probe needle_probe(const pixel_image& needle, std::int32_t x, std::int32_t y) {
    const std::uint8_t* p = needle.pixel(x, y);
    // The fourth byte is left out, so bytes 1, 2, 3 give 0x030201.
    const std::uint32_t colour = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
    return probe{x, y, colour, gray_level(p)};
}

namespace {

void move_entry(learned_pixels& list, int to, int from) {
    list.offset[to] = list.offset[from];
    list.where[to] = list.where[from];
    list.rejected[to] = list.rejected[from];
}

}  // namespace

learned_pixels::learned_pixels() = default;

int most_rejecting(const int* rejected, int count, int at_least) {
    int best = -1;
    for (int k = 0; k < count; ++k) {
        if (rejected[k] >= at_least && (best < 0 || rejected[k] > rejected[best])) best = k;
    }
    return best;
}

void learn_pixel(learned_pixels& list, const pixel_image& needle, std::int32_t x, std::int32_t y,
                 std::ptrdiff_t row_bytes) {
    if (list.count < learned_pixels::most) ++list.count;
    // Runs from the back so that no entry is overwritten before it is copied; in a full list the
    // last one is lost.
    for (int k = list.count - 1; k > 0; --k) move_entry(list, k, k - 1);
    list.offset[0] = y * row_bytes + std::ptrdiff_t{x} * 4;
    list.where[0] = needle_probe(needle, x, y);
    list.rejected[0] = 0;
}

void learned_rejected(learned_pixels& list, int k) {
    const std::ptrdiff_t offset = list.offset[k];
    const probe where = list.where[k];
    // Entry k is saved first because the shift overwrites its slot.
    const int rejected = list.rejected[k] + 1;
    for (; k > 0; --k) move_entry(list, k, k - 1);
    list.offset[0] = offset;
    list.where[0] = where;
    list.rejected[0] = rejected;
}

bool promote_learned(learned_pixels& list, bool filter_has_room, probe& promoted) {
    list.verified = 0;
    // Needs 128 / 4 = 32 rejections, read before the counts are cleared.
    const int best = most_rejecting(list.rejected, list.count, learned_pixels::promote_after / 4);
    for (int k = 0; k < list.count; ++k) list.rejected[k] = 0;
    if (best < 0 || !filter_has_room) return false;
    promoted = list.where[best];
    for (int k = best + 1; k < list.count; ++k) move_entry(list, k - 1, k);
    --list.count;
    return true;
}

}  // namespace melvora::search
