// The search core, directly: tolerance, pixel tests, scan order and the
// skip rule, on the scalar reference and on every kernel this CPU runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "search/kernels/kernel.hpp"
#include "search/search.hpp"

namespace melvora::search {
namespace {

// Builds small images of four bytes a pixel and checks where a needle is found in a haystack, and
// which pixel differences count as equal. A confidence becomes an integer tolerance, the pixel
// tests compare against it, and find_first and find_all apply such a tolerance while scanning. The
// searches take no kernel argument: select_kernel sets one for the whole process, so the
// parametrised fixture must choose it before each test and put one back afterwards. This type owns
// the bytes behind those searches.
struct image {
    std::int32_t width;
    std::int32_t height;
    std::vector<std::uint8_t> bytes;

    // bgrx is copied as it lies in memory, so on a little-endian CPU its lowest byte is blue.
    image(std::int32_t w, std::int32_t h, std::uint32_t bgrx = 0)
        : width(w), height(h), bytes(static_cast<std::size_t>(w) * h * 4) {
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
            std::memcpy(&bytes[i], &bgrx, 4);
        }
    }
    void set(int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t x4 = 0) {
        std::uint8_t* p = &bytes[(static_cast<std::size_t>(y) * width + x) * 4];
        p[0] = b, p[1] = g, p[2] = r, p[3] = x4;
    }
    // The view borrows the vector's storage, so the image must outlive it.
    pixel_image view() const { return {bytes.data(), width, height}; }
};

// The tolerance is (1 - confidence) * 255, truncated toward zero: 1.1 gives -25.5, hence -25. The
// arithmetic must stay in float: 0.2f gives 204, where double would reach 203.9999992 and give
// 203. 0.8f gives 50, not 51, since 0.8f lies slightly above 0.8.
TEST(MatchTolerance, SinglePrecisionTable) {
    const struct {
        float confidence;
        std::int32_t t;
    } cases[] = {{1.1f, -25}, {1.004f, -1}, {1.001f, 0}, {1.0f, 0},  {0.999f, 0}, {0.99f, 2},
                 {0.95f, 12}, {0.9f, 25},   {0.85f, 38}, {0.8f, 50}, {0.75f, 63}, {0.7f, 76},
                 {0.6f, 101}, {0.5f, 127},  {0.4f, 153}, {0.2f, 204}, {0.0f, 255}, {-0.5f, 382}};
    for (const auto& c : cases) {
        EXPECT_EQ(match_tolerance(c.confidence), c.t) << "confidence " << c.confidence;
    }
}

// The lowest int32 is below any pixel difference, so nothing matches. Minus infinity needs this
// too, as its tolerance would otherwise be unboundedly large and accept everything.
TEST(MatchTolerance, NonFiniteAndOutOfRangeFailEverything) {
    constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
    EXPECT_EQ(match_tolerance(std::numeric_limits<float>::quiet_NaN()), lowest);
    EXPECT_EQ(match_tolerance(std::numeric_limits<float>::infinity()), lowest);
    EXPECT_EQ(match_tolerance(-std::numeric_limits<float>::infinity()), lowest);
    EXPECT_EQ(match_tolerance(-1e10f), lowest);  // e = 2.55e12: past int32
    EXPECT_EQ(match_tolerance(1e10f), lowest);
}

// These values fit (blue + 5*green + 2*red) / 8, truncated after summing: white keeps 255,
// although the three separate levels add up to only 253.
TEST(PixelTests, GreyLevels) {
    const std::uint8_t white[4] = {255, 255, 255, 0}, blue[4] = {255, 0, 0, 0},
                       green[4] = {0, 255, 0, 0}, red[4] = {0, 0, 255, 0};
    EXPECT_EQ(gray_level(white), 255);
    EXPECT_EQ(gray_level(blue), 31);
    EXPECT_EQ(gray_level(green), 159);
    EXPECT_EQ(gray_level(red), 63);
}

// Red is grey 63 and the dark green is 80*5/8 = 50, so they differ by 13. In colour the red
// channel alone differs by 255.
TEST(PixelTests, RedPassesDarkGreenInGreyOnly) {
    const std::uint8_t red[4] = {0, 0, 255, 0}, dark_green[4] = {0, 80, 0, 0};
    EXPECT_FALSE(grey_pixel_matches(dark_green, red, 12));
    EXPECT_TRUE(grey_pixel_matches(dark_green, red, 13));
    EXPECT_FALSE(colour_pixel_matches(dark_green, red, 254));
}

TEST(PixelTests, ColourPerChannelAndFourthByteIgnored) {
    const std::uint8_t n[4] = {10, 20, 30, 0};
    for (int c = 0; c < 3; ++c) {
        std::uint8_t h[4] = {10, 20, 30, 99};
        h[c] = static_cast<std::uint8_t>(h[c] + 5);
        EXPECT_TRUE(colour_pixel_matches(h, n, 5)) << c;
        EXPECT_FALSE(colour_pixel_matches(h, n, 4)) << c;
    }
    const std::uint8_t same[4] = {10, 20, 30, 255};
    EXPECT_TRUE(colour_pixel_matches(same, n, 0));
    EXPECT_FALSE(colour_pixel_matches(same, n, -1));
}

// TearDown selects the last kernel listed, so the choice made for one parameter does not carry
// over into later tests.
class EveryKernel : public ::testing::TestWithParam<const kernel*> {
protected:
    void SetUp() override { ASSERT_TRUE(select_kernel(GetParam()->name)); }
    void TearDown() override { select_kernel(available_kernels().back()->name); }
};

TEST_P(EveryKernel, FirstMatchIsInReadingOrder) {
    image hay(8, 6, 0x00101010);
    // Lower-left match at (0, 3), upper-right one at (5, 1): the upper wins.
    hay.set(0, 3, 1, 2, 3);
    hay.set(5, 1, 1, 2, 3);
    image needle(1, 1);
    // The fourth byte is 77 here and 0 in the haystack, so a kernel that compared it would find
    // nothing at tolerance 0.
    needle.set(0, 0, 1, 2, 3, 77);
    const auto found = find_first(hay.view(), needle.view(), {0, 0, 8, 6}, 0, false);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (point{5, 1}));
}

// The white block covers columns and rows 7 and 8, so right and bottom must be at least 9. A left
// edge of 8 starts past the match.
TEST_P(EveryKernel, RegionEdgesAreExclusive) {
    image hay(10, 10, 0);
    image needle(2, 2, 0x00FFFFFF);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) hay.set(7 + x, 7 + y, 255, 255, 255);
    EXPECT_TRUE(find_first(hay.view(), needle.view(), {0, 0, 9, 9}, 0, false));
    EXPECT_FALSE(find_first(hay.view(), needle.view(), {0, 0, 8, 9}, 0, false));
    EXPECT_FALSE(find_first(hay.view(), needle.view(), {0, 0, 9, 8}, 0, false));
    EXPECT_FALSE(find_first(hay.view(), needle.view(), {8, 0, 10, 10}, 0, false));
}

// All positions match, with x up to 3 and y up to 1. A hit at x = 0 jumps to 2, then to 4, which
// is too far. Row 1 starts again at 0, so hits may overlap vertically.
TEST_P(EveryKernel, LocateAllSkipsByNeedleWidthWithinARowOnly) {
    image hay(5, 3, 0x00202020);
    image needle(2, 2, 0x00202020);
    const auto found = find_all(hay.view(), needle.view(), 0);
    const std::vector<point> expected{{0, 0}, {2, 0}, {0, 1}, {2, 1}};
    EXPECT_EQ(found, expected);
}

INSTANTIATE_TEST_SUITE_P(Kernels, EveryKernel, ::testing::ValuesIn(available_kernels()),
                         [](const auto& info) { return std::string(info.param->name); });

// With no pixel to compare, even tolerance -5 cannot fail, and the null bytes are never read. The
// last case has no position: 3 + 2 passes the right edge 4.
TEST(Search, NeedleWithoutPixelsMatchesAtTheCorner) {
    image hay(4, 4);
    const pixel_image empty{nullptr, 0, 2};
    EXPECT_EQ(find_first(hay.view(), empty, {1, 2, 4, 4}, -5, false), (point{1, 2}));
    const pixel_image negative{nullptr, 2, -1};
    EXPECT_EQ(find_first(hay.view(), negative, {2, 1, 4, 4}, 0, true), (point{2, 1}));
    // ...provided the region admits a position.
    EXPECT_FALSE(find_first(hay.view(), pixel_image{nullptr, 2, 0}, {3, 0, 4, 4}, 0, false));
}

// The last row is haystack height minus needle height, inclusive: 2 - 0 = 2, one past the final
// row of pixels. The width still limits x to 3 and sets the skip of 2.
TEST(Search, LocateAllWithZeroHeightNeedleWalksPastTheHaystack) {
    image hay(5, 2);
    const auto found = find_all(hay.view(), pixel_image{nullptr, 2, 0}, 0);
    const std::vector<point> expected{{0, 0}, {2, 0}, {0, 1}, {2, 1}, {0, 2}, {2, 2}};
    EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace melvora::search
