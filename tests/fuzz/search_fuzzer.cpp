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

#include "search_reference.hpp"
#include "fuzzed_call.hpp"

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
