// The check a PipeWire frame passes before its pixels are read: sizes that
// another process sends are held against the picture they must contain.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/gnome/frame_check.hpp"

namespace {

using melvora::platform::gnome::frame_fits;
using melvora::platform::gnome::frame_layout;

constexpr std::int32_t int_max = std::numeric_limits<std::int32_t>::max();
constexpr std::uint32_t uint_max = std::numeric_limits<std::uint32_t>::max();

// A 100 x 50 picture, rows of 400 bytes padded to 512, at offset 64 of a
// mapping that holds it exactly (the last row unpadded).
constexpr frame_layout good{64 + 512 * 49 + 400, 64, 512 * 49 + 400, 512, 100, 50};

struct frame_case {
    const char* name;
    frame_layout layout;
    bool fits;
};

const frame_case cases[] = {
    {"exact, last row unpadded", good, true},
    {"rows exactly as wide as the picture", {400 * 50, 0, 400 * 50, 400, 100, 50}, true},
    {"one pixel", {4, 0, 4, 4, 1, 1}, true},
    {"stride one byte short of a row", {1 << 20, 0, 1 << 20, 399, 100, 50}, false},
    {"stride of a quarter row", {1 << 20, 0, 1 << 20, 100, 100, 50}, false},
    {"negative stride", {1 << 20, 0, 1 << 20, -400, 100, 50}, false},
    {"zero stride", {1 << 20, 0, 1 << 20, 0, 100, 50}, false},
    {"chunk one byte short", {good.mapped, 64, good.size - 1, 512, 100, 50}, false},
    {"mapping one byte short", {good.mapped - 1, 64, good.size, 512, 100, 50}, false},
    {"offset past the mapping", {1000, 2000, 400, 400, 100, 1}, false},
    {"offset pushes the picture out", {good.mapped, 65, good.size, 512, 100, 50}, false},
    {"zero width", {1 << 20, 0, 1 << 20, 400, 0, 50}, false},
    {"zero height", {1 << 20, 0, 1 << 20, 400, 100, 0}, false},
    {"negative height", {1 << 20, 0, 1 << 20, 400, 100, -1}, false},
    // Products that overflow 32 bits (or wrap 64-bit sums) must not pass.
    {"huge stride and height", {uint_max, 0, uint_max, int_max, 1, int_max}, false},
    {"huge width", {uint_max, 0, uint_max, int_max, int_max, 1}, false},
    {"offset at the top of the range", {uint_max, uint_max, uint_max, 4, 1, 1}, false},
};

TEST(GnomeFrameCheck, HoldsTheSizesAgainstThePicture) {
    for (const frame_case& c : cases) {
        EXPECT_EQ(frame_fits(c.layout), c.fits) << c.name;
    }
}

// Every byte the copy reads lies inside the mapping whenever the check
// passes, over a sweep of small sizes around the edges.
TEST(GnomeFrameCheck, APassedFrameIsReadInsideTheMapping) {
    for (std::int32_t width = 1; width <= 4; ++width) {
        for (std::int32_t height = 1; height <= 4; ++height) {
            for (std::int32_t stride = -4; stride <= 24; ++stride) {
                for (std::uint32_t offset = 0; offset <= 8; offset += 4) {
                    for (std::uint64_t mapped = 0; mapped <= 96; ++mapped) {
                        const frame_layout f{mapped, offset, static_cast<std::uint32_t>(mapped), stride, width,
                                             height};
                        if (!frame_fits(f)) {
                            continue;
                        }
                        const std::uint64_t last_byte = offset + std::uint64_t(stride) * (height - 1) +
                                                        std::uint64_t(width) * 4 - 1;
                        ASSERT_LT(last_byte, mapped) << width << "x" << height << " stride " << stride;
                        ASSERT_GE(stride, width * 4);
                    }
                }
            }
        }
    }
}

}  // namespace
