// The X11 backend without a display, and when it tries a display again. This
// executable is linked without any X library: it links only because the
// backend reaches Xlib through the table it loads at run time, never through
// a symbol of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/x11/retry_throttle.hpp"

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

namespace melvora::platform::x11 {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using clock_type = retry_throttle::clock;

// The waits after failures in a row, each counted from the end of the failed
// attempt: an attempt that itself takes long (a TCP connect timeout) still
// leaves the caller the whole wait free of attempts.
TEST(RetryThrottle, WaitsDoubleFromTheEndOfEachFailureUpToHalfAMinute) {
    retry_throttle t;
    const clock_type::time_point start{};
    EXPECT_TRUE(t.may_try(":1", start));
    clock_type::time_point end = start;
    const seconds waits[] = {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(30),
                             seconds(30), seconds(30)};
    for (const seconds wait : waits) {
        end += seconds(5);  // a slow attempt, begun when it was allowed
        t.failed(":1", end);
        EXPECT_EQ(t.wait(), wait);
        EXPECT_FALSE(t.may_try(":1", end));
        EXPECT_FALSE(t.may_try(":1", end + wait - milliseconds(1)));
        EXPECT_TRUE(t.may_try(":1", end + wait));
        end += wait;
    }
}

TEST(RetryThrottle, SuccessStartsAfreshAndAnotherNameIsTriedAtOnce) {
    retry_throttle t;
    const clock_type::time_point start{};
    t.failed(":1", start);
    t.failed(":1", start + seconds(1));
    t.failed(":1", start + seconds(3));
    EXPECT_EQ(t.wait(), seconds(4));
    // $DISPLAY changed: the new name is tried at once, and waits of its own.
    EXPECT_TRUE(t.may_try(":2", start + seconds(3)));
    t.failed(":2", start + seconds(3));
    EXPECT_EQ(t.wait(), seconds(1));
    EXPECT_FALSE(t.may_try(":2", start + seconds(3)));
    t.succeeded();
    EXPECT_EQ(t.wait(), seconds(0));
    EXPECT_TRUE(t.may_try(":2", start + seconds(3)));
    t.failed(":2", start + seconds(10));
    EXPECT_EQ(t.wait(), seconds(1));
}

}  // namespace
}  // namespace melvora::platform::x11
