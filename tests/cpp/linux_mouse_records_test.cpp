// How every Linux backend reads a Windows-shaped mouse record: the pixel an
// absolute position lands on, and the order of the button events.
#include <gtest/gtest.h>

#include <vector>

#include "platform/linux/mouse_records.hpp"

namespace melvora::platform::linux_mouse {
namespace {

// Absolute records onto a virtual screen: floor, never round, so negative
// corners and odd extents land as Windows puts them, and the far end stays
// on the screen.
TEST(LinuxMouseRecords, RecordsLandOnTheVirtualScreenAsOnWindows) {
    struct case_ {
        std::int32_t n, origin, extent;
        std::int64_t pixel;
    };
    for (const case_& c : {case_{0, 0, 1920, 0}, case_{65535, 0, 1920, 1919}, case_{32768, 0, 1920, 960},
                           case_{34, 0, 1920, 0}, case_{35, 0, 1920, 1}, case_{0, -1280, 3200, -1280},
                           case_{65535, -1280, 3200, 1919}, case_{-1, 100, 800, 100}, case_{70000, 0, 3, 2}}) {
        EXPECT_EQ(record_pixel(c.n, c.origin, c.extent), c.pixel) << c.n << " " << c.origin << " " << c.extent;
    }
}

TEST(LinuxMouseRecords, APointIsTakenOverBothAxesAndNeverOverAnEmptyArea) {
    mouse_record m;
    m.dx = 32768;
    m.dy = 65535;
    const auto at = record_point(m, rect{-1280, -200, 3200, 1280});
    ASSERT_TRUE(at);
    EXPECT_EQ(at->x, 320);
    EXPECT_EQ(at->y, 1079);
    EXPECT_FALSE(record_point(m, rect{0, 0, 0, 1080}));
    EXPECT_FALSE(record_point(m, rect{0, 0, 1920, 0}));
}

// Windows applies the flags left, right, middle, each down before up, so a
// record with a down and an up of one button is a click, never a stuck press.
TEST(LinuxMouseRecords, ButtonsComeInTheOrderWindowsAppliesThem) {
    namespace mf = mouse_flags;
    const auto all = buttons_of(mf::middle_up | mf::middle_down | mf::right_up | mf::right_down | mf::left_up |
                                mf::left_down | mf::move | mf::wheel | mf::xbutton_down);
    std::vector<std::pair<button, bool>> got;
    for (const auto& e : all) {
        got.emplace_back(e.which, e.pressed);
    }
    const std::vector<std::pair<button, bool>> want = {{button::left, true},   {button::left, false},
                                                       {button::right, true},  {button::right, false},
                                                       {button::middle, true}, {button::middle, false}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(buttons_of(mf::move | mf::absolute | mf::virtual_desk).empty());
    EXPECT_EQ(evdev_code(button::left), 0x110u);
    EXPECT_EQ(evdev_code(button::right), 0x111u);
    EXPECT_EQ(evdev_code(button::middle), 0x112u);
}

}  // namespace
}  // namespace melvora::platform::linux_mouse
