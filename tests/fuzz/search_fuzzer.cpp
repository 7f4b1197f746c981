// libFuzzer target for the two searches and the checks in front of them.
//
// Each input describes one call of find_image and one of locate_all exactly as
// a caller could make them: claimed sizes (small, zero, negative, or large
// enough that their products pass 2^31), a region (inside, outside, empty,
// inverted), a confidence (NaN, infinities and out-of-range values included),
// the grey flag, and buffers whose lengths may be short, exact or long for the
// claimed sizes. The validator decides first, as in the bindings; a call it
// accepts runs on every kernel this CPU has and must give what the brute-force
// search below gives. Every buffer is a heap block of exactly its length, so
// ASan reports the first byte read outside it.
//
// MELVORA_FUZZ_KERNEL=name limits the run to one kernel (for measuring);
// MELVORA_FUZZ_STATS=1 prints at exit how many calls reached the kernels and
// how many of those found something, to see that the inputs still do.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "search/kernels/kernel.hpp"
#include "search/search.hpp"
#include "search/validate.hpp"

namespace {

using melvora::search::image_args;
using melvora::search::pixel_image;
using melvora::search::point;
using melvora::search::region;

// Keeps one input cheap: buffers are at most max_buffer bytes, whatever size
// they claim; a call needing more than max_work pixel tests (positions times
// needle pixels) is still validated, and its reads checked, but not run.
constexpr std::size_t max_buffer = 24 * 1024;
constexpr std::int64_t max_work = std::int64_t{1} << 18;
// locate_all with a needle of no rows reports every stride of every row
// without reading a pixel; the count alone can be enormous.
constexpr std::int64_t max_matches = std::int64_t{1} << 16;

struct call_counts {
    long refused = 0, too_big = 0, ran = 0, found = 0;
};
call_counts find_counts, locate_counts;

void print_counts() {
    for (const auto& [name, c] : {std::pair{"find_first", &find_counts},
                                  std::pair{"find_all", &locate_counts}}) {
        std::fprintf(stderr, "%s: %ld refused, %ld too big to run, %ld ran, %ld found something\n",
                     name, c->refused, c->too_big, c->ran, c->found);
    }
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "\n*** %s\n%s\n", what, detail.c_str());
    std::abort();
}

// --- the reference, written from the definitions ---------------------------

// Single precision, two separately rounded steps: (1 - c) * 255, truncated;
// anything that does not land in int32 fails every pixel.
std::int32_t reference_tolerance(float confidence) {
    volatile float d = 1.0f - confidence;
    volatile float e = d * 255.0f;
    const float v = e;
    if (std::isnan(v) || v < -2147483648.0f || v >= 2147483648.0f) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(v);
}

// A buffer as the reference sees it: every read checked against its length,
// so a call the validator should have refused is named as such.
struct checked_image {
    const std::uint8_t* data;
    std::size_t length;
    std::int64_t width;

    const std::uint8_t* at(std::int64_t x, std::int64_t y, const char* which) const {
        const __int128 offset = (static_cast<__int128>(y) * width + x) * 4;
        if (x < 0 || y < 0 || offset < 0 || offset + 4 > static_cast<__int128>(length)) {
            fail("the validator let through a call that reads outside a buffer",
                 std::string(which) + " pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                     ") of a buffer of " + std::to_string(length) + " bytes, width " +
                     std::to_string(width));
        }
        return data + static_cast<std::ptrdiff_t>(offset);
    }
};

int grey_of(const std::uint8_t* p) { return (p[0] + 5 * p[1] + 2 * p[2]) >> 3; }

bool pixel_close(const std::uint8_t* h, const std::uint8_t* n, std::int64_t t, bool grey) {
    if (grey) return std::llabs(grey_of(h) - grey_of(n)) <= t;
    for (int c = 0; c < 3; ++c) {
        if (std::llabs(int{h[c]} - int{n[c]}) > t) return false;
    }
    return true;
}

bool reference_window(const checked_image& hay, const checked_image& needle, std::int64_t nw,
                      std::int64_t nh, std::int64_t x, std::int64_t y, std::int64_t t,
                      bool grey) {
    for (std::int64_t j = 0; j < nh; ++j) {
        for (std::int64_t i = 0; i < nw; ++i) {
            if (!pixel_close(hay.at(x + i, y + j, "haystack"), needle.at(i, j, "needle"), t,
                             grey)) {
                return false;
            }
        }
    }
    return true;
}

std::optional<point> reference_find(const checked_image& hay, const checked_image& needle,
                                    std::int64_t nw, std::int64_t nh, const region& r,
                                    std::int64_t t, bool grey) {
    if (std::int64_t{r.right} - r.left < nw || std::int64_t{r.bottom} - r.top < nh) {
        return std::nullopt;
    }
    for (std::int64_t y = r.top; y <= std::int64_t{r.bottom} - nh; ++y) {
        for (std::int64_t x = r.left; x <= std::int64_t{r.right} - nw; ++x) {
            // A needle without pixels matches at once, whatever the tolerance.
            if (nw <= 0 || nh <= 0) return point{x, y};
            if (reference_window(hay, needle, nw, nh, x, y, t, grey)) return point{x, y};
        }
    }
    return std::nullopt;
}

// Left to right, a match moves the scan on by the needle's width.
std::vector<point> reference_locate(const checked_image& hay, const checked_image& needle,
                                    std::int64_t hw, std::int64_t hh, std::int64_t nw,
                                    std::int64_t nh, std::int64_t t) {
    std::vector<point> out;
    if (hw - nw < 0) return out;
    for (std::int64_t y = 0; y <= hh - nh; ++y) {
        std::int64_t x = 0;
        while (x <= hw - nw) {
            if (nh <= 0 || reference_window(hay, needle, nw, nh, x, y, t, false)) {
                out.push_back({x, y});
                x += nw;
            } else {
                ++x;
            }
        }
    }
    return out;
}

// --- deriving a call from the input ----------------------------------------

// Sizes a caller may claim besides small ones: zero and negatives, and values
// whose products with each other or with 4 pass 2^31 or 2^32.
constexpr std::int32_t special_sizes[] = {
    0,          1,          -1,         -2,         std::numeric_limits<std::int32_t>::min(),
    std::numeric_limits<std::int32_t>::max(),       std::numeric_limits<std::int32_t>::max() - 1,
    23170,      23171,      46340,      46341,      65535,      65536,      65537,
    1 << 29,    (1 << 29) + 1,          1 << 30,    -(1 << 30), 536870911,  1 << 16 | 1,
};

std::int32_t derive_size(FuzzedDataProvider& in, int small_max) {
    const std::uint8_t kind = in.ConsumeIntegral<std::uint8_t>();
    if (kind < 200) return in.ConsumeIntegralInRange<std::int32_t>(0, small_max);
    if (kind < 208) return in.ConsumeIntegralInRange<std::int32_t>(-3, -1);
    if (kind < 248) return in.PickValueInArray(special_sizes);
    return in.ConsumeIntegral<std::int32_t>();
}

std::int32_t clamp32(std::int64_t v) {
    using limits = std::numeric_limits<std::int32_t>;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, limits::min(), limits::max()));
}

// A coordinate near 0..extent, a little outside it, or anything at all.
std::int32_t derive_coordinate(FuzzedDataProvider& in, std::int32_t extent) {
    const std::uint8_t kind = in.ConsumeIntegral<std::uint8_t>();
    const std::int64_t e = extent < 0 ? 0 : extent > 4096 ? 4096 : extent;
    if (kind < 224) return clamp32(in.ConsumeIntegralInRange<std::int64_t>(-2, e + 2));
    if (kind < 248) return in.PickValueInArray(special_sizes);
    return in.ConsumeIntegral<std::int32_t>();
}

region derive_region(FuzzedDataProvider& in, std::int32_t hw, std::int32_t hh) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:  // the whole haystack, the usual call
            return {0, 0, hw, hh};
        case 1: {  // inside the haystack
            const std::int32_t w = hw < 0 ? 0 : hw, h = hh < 0 ? 0 : hh;
            region r;
            r.left = in.ConsumeIntegralInRange<std::int32_t>(0, w);
            r.top = in.ConsumeIntegralInRange<std::int32_t>(0, h);
            r.right = in.ConsumeIntegralInRange<std::int32_t>(r.left, w);
            r.bottom = in.ConsumeIntegralInRange<std::int32_t>(r.top, h);
            return r;
        }
        default: {  // each edge on its own: outside, empty or inverted too
            region r;
            r.left = derive_coordinate(in, hw);
            r.top = derive_coordinate(in, hh);
            r.right = derive_coordinate(in, hw);
            r.bottom = derive_coordinate(in, hh);
            return r;
        }
    }
}

float derive_confidence(FuzzedDataProvider& in) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    // From 2e9f on, (1 - c) * 255 lies beyond the int32 range, or just inside it.
    constexpr float specials[] = {1.0f, 0.0f, 0.8f, 0.6f, 0.4f, 0.2f, 0.9f, 0.99f, 0.5f,
                                  nan,  inf,  -inf, 1.5f, -0.5f, 1e-30f, 2e9f, -1e10f,
                                  -8421503.0f, -8421504.0f,
                                  std::numeric_limits<float>::max(),
                                  std::numeric_limits<float>::lowest(),
                                  std::numeric_limits<float>::denorm_min()};
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return in.PickValueInArray(specials);
        case 1: {
            // Near a confidence whose tolerance is a whole number k, where the
            // float rounding decides between k - 1 and k.
            const int k = in.ConsumeIntegralInRange(-2, 260);
            float c = static_cast<float>(1.0 - k / 255.0);
            const int ulps = in.ConsumeIntegralInRange(-2, 2);
            for (int i = 0; i < ulps; ++i) c = std::nextafter(c, inf);
            for (int i = 0; i > ulps; --i) c = std::nextafter(c, -inf);
            return c;
        }
        case 2:
            return in.ConsumeFloatingPointInRange<float>(-0.1f, 1.1f);
        default: {
            const std::uint32_t bits = in.ConsumeIntegral<std::uint32_t>();
            float c;
            std::memcpy(&c, &bits, sizeof c);
            return c;
        }
    }
}

// Bytes for `width` x `height` pixels when that is small, else nothing known.
std::optional<std::size_t> pixel_bytes(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) return 0;
    const auto most = static_cast<std::int64_t>(max_buffer);
    if (width > most || height > most) return std::nullopt;
    const std::int64_t n = width * height * 4;
    if (n > most) return std::nullopt;
    return static_cast<std::size_t>(n);
}

// A length around what the claimed size needs: exact, a few bytes or a row
// short or long, or any small length.
std::size_t derive_length(FuzzedDataProvider& in, std::optional<std::size_t> exact,
                          std::int64_t width) {
    const std::uint8_t kind = in.ConsumeIntegral<std::uint8_t>();
    if (!exact || kind >= 240) return in.ConsumeIntegralInRange<std::size_t>(0, max_buffer);
    std::int64_t n = static_cast<std::int64_t>(*exact);
    if (kind < 160) {
    } else if (kind < 190) {
        n -= in.ConsumeIntegralInRange(1, 4);
    } else if (kind < 210) {
        n += in.ConsumeIntegralInRange(1, 4);
    } else if (kind < 225) {
        n -= width * 4;
    } else {
        n += width * 4;
    }
    if (n < 0) n = 0;
    if (n > static_cast<std::int64_t>(max_buffer)) n = max_buffer;
    return static_cast<std::size_t>(n);
}

// Pixel bytes that repeat, so that needles actually match: a small palette,
// and either palette indices at random, one dominant colour with rare others,
// or a tile repeated across the image. The fourth byte varies at random: no
// search may read it.
void fill_pixels(FuzzedDataProvider& in, std::uint8_t* out, std::size_t length,
                 std::int64_t width) {
    std::uint8_t palette[4][3];
    const int colours = in.ConsumeIntegralInRange(1, 4);
    for (int i = 0; i < colours; ++i) {
        for (auto& channel : palette[i]) channel = in.ConsumeIntegral<std::uint8_t>();
    }
    const int pattern = in.ConsumeIntegralInRange(0, 2);
    const std::int64_t tile = in.ConsumeIntegralInRange(1, 5);
    std::uint32_t state = in.ConsumeIntegral<std::uint32_t>() | 1;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    const std::int64_t w = width > 0 ? width : 1;
    for (std::size_t p = 0; p * 4 < length; ++p) {
        int index = 0;
        if (pattern == 0) {
            index = static_cast<int>(next() % colours);
        } else if (pattern == 1) {
            index = next() % 16 == 0 ? static_cast<int>(next() % colours) : 0;
        } else {
            const std::int64_t x = static_cast<std::int64_t>(p) % w;
            const std::int64_t y = static_cast<std::int64_t>(p) / w;
            index = static_cast<int>((x % tile + y % tile * 3) % colours);
        }
        std::uint8_t pixel[4] = {palette[index][0], palette[index][1], palette[index][2],
                                 static_cast<std::uint8_t>(next())};
        std::memcpy(out + p * 4, pixel, std::min<std::size_t>(4, length - p * 4));
    }
}

// A heap block of exactly `length` bytes: nothing readable after it.
struct exact_buffer {
    std::unique_ptr<std::uint8_t, decltype(&std::free)> bytes;
    std::size_t length;

    explicit exact_buffer(std::size_t n)
        : bytes(static_cast<std::uint8_t*>(std::malloc(n)), &std::free), length(n) {
        if (!bytes) std::abort();
    }
    std::uint8_t* data() const { return bytes.get(); }
};

// The needle: cut from the haystack where it fits (then some pixels nudged by
// about the tolerance, so that both sides of the limit are met), or drawn on
// its own palette.
void fill_needle(FuzzedDataProvider& in, const exact_buffer& needle, std::int64_t nw,
                 const exact_buffer& hay, std::int64_t hw, std::int64_t hay_rows,
                 std::int64_t nh, std::int32_t tolerance) {
    const bool cut = in.ConsumeBool() && nw > 0 && nh > 0 && hw >= nw && hay_rows >= nh;
    if (!cut) {
        fill_pixels(in, needle.data(), needle.length, nw);
        return;
    }
    const std::int64_t cx = in.ConsumeIntegralInRange<std::int64_t>(0, hw - nw);
    const std::int64_t cy = in.ConsumeIntegralInRange<std::int64_t>(0, hay_rows - nh);
    for (std::size_t p = 0; p * 4 < needle.length; ++p) {
        const std::int64_t x = cx + static_cast<std::int64_t>(p) % nw;
        const std::int64_t y = cy + static_cast<std::int64_t>(p) / nw;
        const std::size_t from = static_cast<std::size_t>((y * hw + x) * 4);
        const std::size_t n = std::min<std::size_t>(4, needle.length - p * 4);
        if (y < hay_rows && from + n <= hay.length) {
            std::memcpy(needle.data() + p * 4, hay.data() + from, n);
        }
    }
    const int nudges = in.ConsumeIntegralInRange(0, 3);
    const int step = tolerance >= 0 && tolerance < 255 ? tolerance : 0;
    for (int i = 0; i < nudges && needle.length > 0; ++i) {
        const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, needle.length - 1);
        const int delta = (step + in.ConsumeIntegralInRange(0, 1)) * (in.ConsumeBool() ? 1 : -1);
        const int v = needle.data()[at] + delta;
        needle.data()[at] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

std::vector<const melvora::search::kernel*> kernels_to_run() {
    std::vector<const melvora::search::kernel*> out;
    const char* only = std::getenv("MELVORA_FUZZ_KERNEL");
    for (const auto* k : melvora::search::available_kernels()) {
        if (only == nullptr || std::strcmp(only, k->name) == 0) out.push_back(k);
    }
    return out;
}

const std::vector<const melvora::search::kernel*>& kernels() {
    static const auto list = kernels_to_run();
    return list;
}

std::string describe(const char* search, const char* kernel, const image_args& h,
                     const image_args& n, const region* r, float confidence, bool grey) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "%s on kernel %s: haystack %d x %d in %zu bytes, needle %d x %d in %zu bytes, "
                  "region %s(%d, %d, %d, %d), confidence %a, grey %d",
                  search, kernel, h.width, h.height, h.length, n.width, n.height, n.length,
                  r ? "" : "unused ", r ? r->left : 0, r ? r->top : 0, r ? r->right : 0,
                  r ? r->bottom : 0, static_cast<double>(confidence), grey ? 1 : 0);
    return text;
}

std::string show(const std::optional<point>& p) {
    return p ? "(" + std::to_string(p->x) + ", " + std::to_string(p->y) + ")" : "nothing";
}

std::string show(const std::vector<point>& v) {
    std::string s = std::to_string(v.size()) + " matches";
    for (std::size_t i = 0; i < v.size() && i < 8; ++i) {
        s += " (" + std::to_string(v[i].x) + ", " + std::to_string(v[i].y) + ")";
    }
    return s;
}

__int128 positions(std::int64_t span_x, std::int64_t span_y) {
    return span_x < 0 || span_y < 0 ? 0 : static_cast<__int128>(span_x + 1) * (span_y + 1);
}

void run_find(const exact_buffer& hay, const image_args& h, const exact_buffer& needle,
              const image_args& n, const region& r, float confidence, bool grey) {
    if (melvora::search::check_find(h, n, r)) {
        ++find_counts.refused;
        return;
    }
    const std::int32_t t = reference_tolerance(confidence);
    const checked_image hay_view{hay.data(), hay.length, h.width};
    const checked_image needle_view{needle.data(), needle.length, n.width};
    const __int128 cost = positions(std::int64_t{r.right} - r.left - n.width,
                                    std::int64_t{r.bottom} - r.top - n.height) *
                          (n.width > 0 && n.height > 0 ? std::int64_t{n.width} * n.height : 0);
    if (cost > max_work) {
        // Too slow to search here, but every byte it may read must exist: the
        // region's corners and the needle's last pixel.
        if (n.width > 0 && n.height > 0 && t >= 0) {
            hay_view.at(r.left, r.top, "haystack");
            hay_view.at(std::int64_t{r.right} - 1, std::int64_t{r.bottom} - 1, "haystack");
            needle_view.at(std::int64_t{n.width} - 1, std::int64_t{n.height} - 1, "needle");
        }
        ++find_counts.too_big;
        return;
    }
    const auto expected = reference_find(hay_view, needle_view, n.width, n.height, r, t, grey);
    ++find_counts.ran;
    find_counts.found += expected.has_value();
    const pixel_image hay_image{hay.data(), h.width, h.height};
    const pixel_image needle_image{needle.data(), n.width, n.height};
    for (const auto* k : kernels()) {
        melvora::search::select_kernel(k->name);
        const auto got = melvora::search::find_first(hay_image, needle_image, r, t, grey);
        if (got != expected) {
            fail("find_first differs from the brute-force search",
                 describe("find_first", k->name, h, n, &r, confidence, grey) + "\n  got " +
                     show(got) + ", expected " + show(expected) + ", tolerance " +
                     std::to_string(t));
        }
    }
}

void run_locate(const exact_buffer& hay, const image_args& h, const exact_buffer& needle,
                const image_args& n, float confidence) {
    if (melvora::search::check_locate(h, n)) {
        ++locate_counts.refused;
        return;
    }
    const std::int32_t t = reference_tolerance(confidence);
    const std::int64_t span_x = std::int64_t{h.width} - n.width;
    const std::int64_t span_y = std::int64_t{h.height} - n.height;
    if (n.height <= 0) {
        // Every stride of every row, no pixel read.
        const __int128 count = span_x < 0 || span_y < 0
                                   ? 0
                                   : static_cast<__int128>(span_y + 1) * (span_x / n.width + 1);
        if (count > max_matches) {
            ++locate_counts.too_big;
            return;
        }
    } else if (positions(span_x, span_y) * n.width * n.height > max_work) {
        if (span_x >= 0 && span_y >= 0 && t >= 0) {
            const checked_image hay_view{hay.data(), hay.length, h.width};
            const checked_image needle_view{needle.data(), needle.length, n.width};
            hay_view.at(std::int64_t{h.width} - 1, std::int64_t{h.height} - 1, "haystack");
            needle_view.at(std::int64_t{n.width} - 1, std::int64_t{n.height} - 1, "needle");
        }
        ++locate_counts.too_big;
        return;
    }
    const auto expected =
        reference_locate({hay.data(), hay.length, h.width}, {needle.data(), needle.length, n.width},
                         h.width, h.height, n.width, n.height, t);
    ++locate_counts.ran;
    locate_counts.found += !expected.empty();
    const pixel_image hay_image{hay.data(), h.width, h.height};
    const pixel_image needle_image{needle.data(), n.width, n.height};
    for (const auto* k : kernels()) {
        melvora::search::select_kernel(k->name);
        const auto got = melvora::search::find_all(hay_image, needle_image, t);
        if (got != expected) {
            fail("find_all differs from the brute-force search",
                 describe("find_all", k->name, h, n, nullptr, confidence, false) + "\n  got " +
                     show(got) + ", expected " + show(expected) + ", tolerance " +
                     std::to_string(t));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string names;
    for (const auto* k : kernels()) names += std::string(names.empty() ? "" : " ") + k->name;
    if (names.empty()) {
        std::fprintf(stderr, "MELVORA_FUZZ_KERNEL names no kernel this CPU runs\n");
        std::exit(2);
    }
    std::fprintf(stderr, "search kernels: %s\n", names.c_str());
    if (std::getenv("MELVORA_FUZZ_STATS")) std::atexit(print_counts);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);

    const std::int32_t hw = derive_size(in, 48);
    const std::int32_t hh = derive_size(in, 48);
    const std::int32_t nw = derive_size(in, 8);
    const std::int32_t nh = derive_size(in, 8);
    const region r = derive_region(in, hw, hh);
    const float confidence = derive_confidence(in);
    const bool grey = in.ConsumeBool();

    const std::int32_t t = reference_tolerance(confidence);
    if (t != melvora::search::match_tolerance(confidence)) {
        char text[128];
        std::snprintf(text, sizeof text, "confidence %a: %d, expected %d",
                      static_cast<double>(confidence), melvora::search::match_tolerance(confidence),
                      t);
        fail("match_tolerance differs from its definition", text);
    }

    // The haystack holds the whole image or the region's rows (the least
    // find_image accepts), give or take.
    const std::int64_t hay_rows = in.ConsumeBool() ? hh : r.bottom;
    exact_buffer hay(derive_length(in, pixel_bytes(hw, hay_rows), hw));
    fill_pixels(in, hay.data(), hay.length, hw);
    exact_buffer needle(derive_length(in, pixel_bytes(nw, nh), nw));
    const std::int64_t rows_held = hw > 0 ? static_cast<std::int64_t>(hay.length / 4) / hw : 0;
    fill_needle(in, needle, nw, hay, hw, rows_held, nh, t);

    const image_args h{hay.length, hw, hh};
    const image_args n{needle.length, nw, nh};
    run_find(hay, h, needle, n, r, confidence, grey);
    run_locate(hay, h, needle, n, confidence);
    return 0;
}
