// A screencopy buffer as it is seen: its pixel format converted to B, G, R,
// X bytes, turned upright where the compositor says the rows run bottom-up
// (y_invert), and turned by the output's transform. Pure computation, apart
// from the capture so that formats and transforms no test compositor offers
// can be tested.
#pragma once

#include <cstddef>
#include <cstdint>

namespace melvora::platform::wayland {

// wl_shm formats: 0 and 1 are ARGB8888 and XRGB8888, the rest are the DRM
// fourcc codes.
namespace shm_format {
inline constexpr std::uint32_t argb8888 = 0;
inline constexpr std::uint32_t xrgb8888 = 1;
constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
    return std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 |
           std::uint32_t(std::uint8_t(c)) << 16 | std::uint32_t(std::uint8_t(d)) << 24;
}
inline constexpr std::uint32_t xbgr8888 = fourcc('X', 'B', '2', '4');
inline constexpr std::uint32_t abgr8888 = fourcc('A', 'B', '2', '4');
inline constexpr std::uint32_t xrgb2101010 = fourcc('X', 'R', '3', '0');
inline constexpr std::uint32_t argb2101010 = fourcc('A', 'R', '3', '0');
inline constexpr std::uint32_t xbgr2101010 = fourcc('X', 'B', '3', '0');
inline constexpr std::uint32_t abgr2101010 = fourcc('A', 'B', '3', '0');
}  // namespace shm_format

// Whether convert_buffer() reads this format (all of them 4 bytes a pixel).
bool converts(std::uint32_t format);

struct buffer_view {
    const std::uint8_t* data = nullptr;
    std::uint32_t format = shm_format::xrgb8888;
    std::int32_t width = 0, height = 0;  // as the compositor wrote it
    std::size_t stride = 0;
    bool y_invert = false;   // rows bottom-up
    std::int32_t transform = 0;  // wl_output.transform of the output
};

// Writes the part (x, y, w, h) of the picture as seen (width and height
// swapped by the transforms that turn by 90 or 270 degrees) into `dst`,
// rows `dst_stride` bytes apart. The part lies inside the picture. The
// fourth byte of each pixel is unspecified.
void convert_buffer(const buffer_view& src, std::int32_t x, std::int32_t y, std::int32_t w,
                    std::int32_t h, std::uint8_t* dst, std::size_t dst_stride);

}  // namespace melvora::platform::wayland
