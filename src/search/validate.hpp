// The rules a search's arguments must meet before any pixel is read: the
// region inside the haystack, and each buffer long enough for the rows the
// scan can reach. The bindings raise what these return as ValueError; the
// fuzzer runs the same checks, so what it feeds the kernels is what a caller
// can. Pure computation: no Python, no OS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "search/pixel_image.hpp"

namespace melvora::search {

// What a caller hands a search about one image: its buffer's length in bytes
// and the size it claims.
struct image_args {
    std::size_t length = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Why a buffer of `length` bytes cannot hold `rows` rows of `width` pixels,
// or nothing when it can (or when width or rows is 0 or less: no pixel is
// read). `what` names the buffer and `rows_said` says where the row count
// comes from, e.g. "a 4 x 3 needle". Every number in the message is exact:
// the byte count is formed in unsigned 64-bit arithmetic, where the product
// of two int32 sizes times 4 always fits.
std::optional<std::string> check_pixels(std::string_view what, std::size_t length,
                                        std::int32_t width, std::int32_t rows,
                                        std::string_view rows_said);

// The checks of find_image: nothing is checked when the region admits no
// position (nothing is read); otherwise 0 <= left, 0 <= top and right <=
// haystack width (the answer is a position in the haystack), and, when the
// needle has pixels (a needle without them matches at the region's corner
// with nothing read), the haystack holds `bottom` rows and the needle all of
// its pixels. The haystack's height is not a bound: the region is.
std::optional<std::string> check_find(const image_args& haystack, const image_args& needle,
                                      const region& area);

// The checks of locate_all: a needle width of at least 1 (a narrower needle
// matches everywhere and the scan never moves right), then, when the needle
// fits in the haystack and has rows (without them no pixel is compared),
// both buffers hold their pixels.
std::optional<std::string> check_locate(const image_args& haystack, const image_args& needle);

}  // namespace melvora::search
