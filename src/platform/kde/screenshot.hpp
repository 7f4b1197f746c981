// What org.kde.KWin.ScreenShot2 hands back: a reply with the picture's
// metadata (type "raw", a QImage format number, width, height, stride) and
// the pixels written to a pipe of ours. Checking the metadata against what
// arrived and converting the rows are pure computation, kept apart from the
// bus so that formats, strides and short pipes can be tested directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace melvora::platform::kde {

// QImage::Format numbers KWin sends (all 4 bytes a pixel): the software
// renderer's 32-bit formats (a native-endian 0xAARRGGBB word, so B, G, R, A
// bytes) and OpenGL's byte-ordered R, G, B, A ones.
namespace qimage_format {
inline constexpr std::uint32_t rgb32 = 4;
inline constexpr std::uint32_t argb32 = 5;
inline constexpr std::uint32_t argb32_premultiplied = 6;
inline constexpr std::uint32_t rgbx8888 = 16;
inline constexpr std::uint32_t rgba8888 = 17;
inline constexpr std::uint32_t rgba8888_premultiplied = 18;
}  // namespace qimage_format

struct shot_metadata {
    std::string type;
    std::uint32_t format = 0;
    std::uint32_t width = 0, height = 0, stride = 0;
};

enum class shot_status {
    ok,
    refused,  // not authorised, cancelled, not served, or no answer in
              // time: no other picture would do better
    failed,   // this picture only (a bad reply, a short pipe, a deadline)
};

struct shot {
    shot_status status = shot_status::failed;
    shot_metadata metadata;
    std::vector<std::uint8_t> pixels;  // as read from the pipe
};

// Pictures larger than this in either direction are not believed.
inline constexpr std::uint32_t max_side = 1u << 15;

// Bytes the pixels must have for the metadata to be usable; 0 when the
// metadata cannot describe a picture we read (another type, an unknown
// format, a stride shorter than a row or longer than a row of max_side
// pixels, sides of 0 or beyond max_side).
std::size_t bytes_needed(const shot_metadata& m);

// Writes the picture's part (x, y, w, h), which lies inside it, as B, G, R, X
// rows `dst_stride` bytes apart. `pixels` holds bytes_needed(m) bytes.
void convert_shot(const shot_metadata& m, const std::uint8_t* pixels, std::int32_t x, std::int32_t y,
                  std::int32_t w, std::int32_t h, std::uint8_t* dst, std::size_t dst_stride);

}  // namespace melvora::platform::kde
