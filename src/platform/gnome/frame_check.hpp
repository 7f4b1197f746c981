// Whether a PipeWire buffer holds a whole picture where the stream says it
// does. The sizes come from another process: a stride narrower than a row,
// a chunk shorter than the picture, or a picture that runs past the mapping
// would have the copy read past the buffer. Such a frame is refused.
#pragma once

#include <cstdint>

namespace melvora::platform::gnome {

inline constexpr std::int64_t frame_pixel_bytes = 4;  // B, G, R, X or A

// One buffer as the stream describes it.
struct frame_layout {
    std::uint64_t mapped = 0;   // bytes mapped (the data's maxsize)
    std::uint32_t offset = 0;   // where the picture starts in the mapping (the chunk's)
    std::uint32_t size = 0;     // bytes of picture from there (the chunk's)
    std::int32_t stride = 0;    // bytes from one row to the next (the chunk's)
    std::int32_t width = 0;     // pixels, as the negotiated format says
    std::int32_t height = 0;
};

// True when rows 0..height-1 of width pixels each, `stride` apart from
// `offset`, lie within both the chunk and the mapping. All in 64 bits: no
// value of the fields overflows.
constexpr bool frame_fits(const frame_layout& f) {
    if (f.width <= 0 || f.height <= 0) {
        return false;
    }
    const std::int64_t row = std::int64_t{f.width} * frame_pixel_bytes;
    if (std::int64_t{f.stride} < row) {
        return false;
    }
    // The last row needs no padding after it.
    const std::uint64_t needed =
        static_cast<std::uint64_t>(f.stride) * static_cast<std::uint64_t>(f.height - 1) + static_cast<std::uint64_t>(row);
    return needed <= f.size && f.offset <= f.mapped && needed <= f.mapped - f.offset;
}

}  // namespace melvora::platform::gnome
