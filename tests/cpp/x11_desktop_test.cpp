// The X11 backend without a display. This executable is linked without any X
// library: it links only because the backend reaches Xlib through the table
// it loads at run time, never through a symbol of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/desktop.hpp"

namespace melvora::platform {
namespace {

TEST(X11Desktop, WithoutDisplayIsEmptyAndCapturesZeros) {
    unsetenv("DISPLAY");
    desktop& d = process_desktop();
    EXPECT_EQ(d.virtual_screen(), rect{});
    EXPECT_TRUE(d.monitors().empty());
    std::vector<std::uint8_t> bgra(3 * 2 * 4, 0xEE);
    d.capture({0, 0, 3, 2}, bgra.data());
    EXPECT_EQ(bgra, std::vector<std::uint8_t>(bgra.size(), 0));
    const input_record click[] = {input_record::of(mouse_record{0, 0, 0, mouse_flags::left_down})};
    d.send_input(click);
    d.mouse_button(mouse_flags::left_up);
}

}  // namespace
}  // namespace melvora::platform
