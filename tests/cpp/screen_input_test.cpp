// screen/ and input/ against a recording desktop: the exact records they
// build, and what they refuse.
#include <gtest/gtest.h>

#include <cmath>

#include "fake_desktop.hpp"
#include "input/input.hpp"
#include "screen/screen.hpp"

namespace melvora {
namespace {

using platform::input_record;
using platform::key_record;
using platform::mouse_record;
using testing::recording_desktop;

// Drives the mouse, key and capture calls against a recording_desktop whose screen the test sets
// first, then compares what it stored. Moves and keys arrive as batches of input records, while
// mouse_down and mouse_up go to button_events and leave batches empty. The table-driven tests
// build a new desktop for each case, because recordings pile up across calls. This helper unwraps
// the single record of a single batch; at() throws on an empty list, where the EXPECT lines alone
// would let execution run on.
mouse_record only_mouse_record(const recording_desktop& d) {
    EXPECT_EQ(d.batches.size(), 1u);
    EXPECT_EQ(d.batches.at(0).size(), 1u);
    EXPECT_EQ(d.batches.at(0).at(0).type, input_record::kind::mouse);
    return d.batches.at(0).at(0).mouse;
}

// What the platform does with a normalised coordinate.
std::int64_t maps_back_to(std::int64_t n, std::int32_t extent) {
    // floor keeps negative coordinates right: with extent 640, n = -512 gives -5 and n = -513
    // gives -6, where truncation would give -5 for both.
    return static_cast<std::int64_t>(std::floor(static_cast<double>(n) * extent / 65536.0));
}

// Pins the result to the smallest n that maps back to the offset. With extent 640 and offset 3,
// 308 maps to 3.008 and 307 to 2.998, so only 308 passes. Negative offsets stand for points left
// of or above the screen.
TEST(Normalised, RoundTripsEveryColumn) {
    for (std::int32_t extent : {1, 2, 3, 640, 768, 1024, 1366, 1920, 2560, 3840, 7680}) {
        for (std::int64_t offset = -extent; offset <= extent; ++offset) {
            const std::int32_t n = input::normalised(offset, extent);
            ASSERT_EQ(maps_back_to(n, extent), offset) << "extent " << extent;
            ASSERT_NE(maps_back_to(n - 1, extent), offset) << "not the smallest, extent " << extent;
        }
    }
}

TEST(MoveMouseAbs, RecordsAndNegativeOrigin) {
    const struct {
        platform::rect screen;
        std::int32_t x, y;
        std::int32_t dx, dy;
    } cases[] = {
        {{0, 0, 640, 480}, 0, 0, 0, 0},
        {{0, 0, 640, 480}, 3, 5, 308, 683},      // ceil(3*65536/640) = ceil(307.2)
        {{0, 0, 640, 480}, 5, 0, 512, 0},
        {{-640, 0, 1920, 1024}, -640, 0, 0, 0},  // the virtual screen's corner
        {{-640, 0, 1920, 1024}, 0, 10, 21846, 640},
        {{-640, -100, 1920, 1124}, -700, -200, -2048, -5830},  // left of and above it
        {{0, 0, 1366, 768}, 1365, 767, 65489, 65451},
    };
    for (const auto& c : cases) {
        recording_desktop d;
        d.screen = c.screen;
        ASSERT_TRUE(input::move_mouse_abs(d, c.x, c.y));
        EXPECT_EQ(only_mouse_record(d), (mouse_record{c.dx, c.dy, 0, 0xC001}))
            << c.x << "," << c.y;
    }
}

// The bits 0xC000 are ORed in, so flags of -1 stay all ones. Subtracting the origin would turn x =
// 0 into offset 300, or 30720, instead of 0.
TEST(MouseEventRaw, FlagsPassThroughWithAbsoluteAdded) {
    const struct {
        std::int32_t flags, x, y;
        mouse_record expected;
    } cases[] = {
        {0x0001, 0, 0, {0, 0, 0, 0xC001}},
        {0x0002, 5, 5, {512, 683, 0, 0xC002}},
        {0x0800, 1, 1, {103, 137, 0, 0xC800}},
        {-1, 0, 0, {0, 0, 0, 0xFFFFFFFFu}},
        {0x0001, -5, 0, {-512, 0, 0, 0xC001}},
    };
    for (const auto& c : cases) {
        recording_desktop d;
        d.screen = {-300, -20, 640, 480};  // the origin is not subtracted
        ASSERT_TRUE(input::mouse_event_raw(d, c.flags, c.x, c.y));
        EXPECT_EQ(only_mouse_record(d), c.expected) << c.flags;
    }
}

// A zero width or height leaves nothing to divide by, so both calls must return false before a
// record is sent.
TEST(MouseInput, EmptyScreenIsRefusedAndSendsNothing) {
    for (platform::rect screen : {platform::rect{0, 0, 0, 480}, platform::rect{0, 0, 640, 0},
                                  platform::rect{}}) {
        recording_desktop d;
        d.screen = screen;
        EXPECT_FALSE(input::move_mouse_abs(d, 1, 1));
        EXPECT_FALSE(input::mouse_event_raw(d, 1, 1, 1));
        EXPECT_TRUE(d.batches.empty());
    }
}

TEST(MouseInput, ButtonsZeroIsLeftAnythingElseRight) {
    recording_desktop d;
    for (std::int32_t b : {0, 1, 2, -1}) {
        input::mouse_down(d, b);
        input::mouse_up(d, b);
    }
    // One down and up pair for each b in loop order: 0x02, 0x04 for 0, then 0x08, 0x10 for 1, 2
    // and -1.
    const std::vector<std::uint32_t> expected{0x02, 0x04, 0x08, 0x10, 0x08, 0x10, 0x08, 0x10};
    EXPECT_EQ(d.button_events, expected);
    EXPECT_TRUE(d.batches.empty());
}

TEST(KeyInput, CodesKeepTheirLow16Bits) {
    const struct {
        std::int32_t code;
        std::uint16_t vk;
    } cases[] = {{65, 65}, {65536 + 65, 65}, {-1, 65535}, {0x12345678, 0x5678}};
    for (const auto& c : cases) {
        recording_desktop d;
        input::key_event(d, c.code, 2);
        input::press_key(d, c.code);
        ASSERT_EQ(d.batches.size(), 2u);
        EXPECT_EQ(d.batches[0], (std::vector{input_record::of(key_record{c.vk, 0, 2})}));
        // press_key sends down (flags 0) and up (flags 2) in one batch, in that order; two batches
        // would fail the size check above.
        EXPECT_EQ(d.batches[1], (std::vector{input_record::of(key_record{c.vk, 0, 0}),
                                             input_record::of(key_record{c.vk, 0, 2})}));
    }
}

TEST(KeyInput, EventFlagsPassThroughUnchanged) {
    recording_desktop d;
    input::key_event(d, 0x41, 0x7FFFFFFF);
    ASSERT_EQ(d.batches.size(), 1u);
    EXPECT_EQ(d.batches[0][0].key, (key_record{0x41, 0, 0x7FFFFFFF}));
}

TEST(Screen, CaptureCoversTheVirtualScreen) {
    recording_desktop d;
    d.screen = {-640, 0, 1920, 1024};
    EXPECT_EQ(screen::capture_size(d.screen), 1920LL * 1024 * 4);
    // Four bytes a pixel, so 7,864,320 here. Checking the last byte shows that the capture reaches
    // the buffer's end.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(screen::capture_size(d.screen)));
    screen::capture_into(d, d.screen, buffer.data());
    EXPECT_EQ(d.captures, (std::vector{d.screen}));
    EXPECT_EQ(buffer.back(), 0xAB);
}

TEST(Screen, EmptyCaptureAsksNothingOfTheDesktop) {
    for (platform::rect screen : {platform::rect{0, 0, 0, 768}, platform::rect{0, 0, 1024, 0}}) {
        recording_desktop d;
        EXPECT_EQ(screen::capture_size(screen), 0);
        // The null buffer is acceptable only because an empty rectangle returns before the desktop
        // is asked to write.
        screen::capture_into(d, screen, nullptr);
        EXPECT_TRUE(d.captures.empty());
    }
}

}  // namespace
}  // namespace melvora
