/*
 * Turns a search's claimed sizes into either nothing or the text of the first rule they break. The
 * two search checks first settle whether the scan would read a pixel at all, then pass the
 * haystack and after it the needle to the shared length check, so a caller with two short buffers
 * hears of the haystack only. No state is kept between calls.
 */
#include "search/validate.hpp"

namespace melvora::search {

namespace {

std::string plain(std::int64_t v) { return std::to_string(v); }

}  // namespace

std::optional<std::string> check_pixels(std::string_view what, std::size_t length,
                                        std::int32_t width, std::int32_t rows,
                                        std::string_view rows_said) {
    if (width <= 0 || rows <= 0) {
        return std::nullopt;
    }
    // A division, so the test itself cannot overflow either.
    const std::uint64_t w = static_cast<std::uint64_t>(width);
    const std::uint64_t r = static_cast<std::uint64_t>(rows);
    // Rounding down twice loses nothing here: 47 bytes at width 4 give 47 / 4 / 4 = 2, so 3 rows
    // are refused, while 48 bytes give 3 and pass.
    if (static_cast<std::uint64_t>(length) / 4 / w >= r) {
        return std::nullopt;
    }
    // (2^31 - 1)^2 * 4 < 2^64: the product is exact.
    const std::uint64_t needed = w * r * 4;
    std::string message(what);
    message += " buffer holds " + std::to_string(length) + " bytes, but ";
    message += rows_said;
    message += " needs " + std::to_string(needed);
    return message;
}

std::optional<std::string> check_find(const image_args& haystack, const image_args& needle,
                                      const region& area) {
    // Widened before subtracting, since right = 2^31 - 1 with left = -1 would overflow int32. A
    // region exactly the needle's size still admits one position.
    const bool scans = std::int64_t{area.right} - area.left >= needle.width &&
                       std::int64_t{area.bottom} - area.top >= needle.height;
    if (!scans) {
        return std::nullopt;
    }
    // Must come before the return for an empty needle: that needle still yields the region's
    // corner as its answer.
    if (area.left < 0 || area.top < 0 || area.right > haystack.width) {
        return "region (" + plain(area.left) + ", " + plain(area.top) + ", " + plain(area.right) +
               ", " + plain(area.bottom) + ") reaches outside a haystack " +
               plain(haystack.width) +
               " pixels wide: it needs 0 <= left, 0 <= top and right <= width";
    }
    if (needle.width <= 0 || needle.height <= 0) {
        // A needle without pixels matches at the region's corner at once:
        // neither buffer is read, so neither length matters.
        return std::nullopt;
    }
    // Rows above the region count too, because the buffer starts at row 0: width 10 and bottom 5
    // need 200 bytes even when top is 4.
    if (auto e = check_pixels("haystack", haystack.length, haystack.width, area.bottom,
                              "region bottom " + plain(area.bottom) + " with width " +
                                  plain(haystack.width))) {
        return e;
    }
    return check_pixels("needle", needle.length, needle.width, needle.height,
                        "a " + plain(needle.width) + " x " + plain(needle.height) + " needle");
}

std::optional<std::string> check_locate(const image_args& haystack, const image_args& needle) {
    // Tested before the fit, so a width of 0 is refused even when the needle is too tall to scan.
    if (needle.width <= 0) {
        return "needle width must be at least 1, not " + plain(needle.width);
    }
    const bool scans = std::int64_t{haystack.width} - needle.width >= 0 &&
                       std::int64_t{haystack.height} - needle.height >= 0;
    if (!scans || needle.height <= 0) {
        // A needle without rows compares no pixel: every stride matches, and
        // neither buffer is read.
        return std::nullopt;
    }
    if (auto e = check_pixels("haystack", haystack.length, haystack.width, haystack.height,
                              "a " + plain(haystack.width) + " x " + plain(haystack.height) +
                                  " haystack")) {
        return e;
    }
    return check_pixels("needle", needle.length, needle.width, needle.height,
                        "a " + plain(needle.width) + " x " + plain(needle.height) + " needle");
}

}  // namespace melvora::search
