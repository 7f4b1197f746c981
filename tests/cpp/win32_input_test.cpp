// The Windows backend's input against the real user32 (run under Wine by
// scripts/test-windows): the pointer landing on every column and row, batches
// beyond the limit refused whole, and mouse and key input arriving at a window.
#include "win32_test_support.hpp"

namespace melvora::win32_testing {
namespace {

// Every column and every row of the virtual screen, each at a point that some
// monitor shows; `move` puts the pointer on a screen point.
template <typename Move>
void expect_cursor_lands_everywhere(Move move) {
    const platform::rect vs = process_desktop().virtual_screen();
    const auto monitors = process_desktop().monitors();
    std::vector<POINT> targets;
    for (std::int32_t x = vs.left; x < vs.left + vs.width; ++x) {
        targets.push_back(on_a_monitor_in_column(monitors, x));
    }
    for (std::int32_t y = vs.top; y < vs.top + vs.height; ++y) {
        targets.push_back(on_a_monitor_in_row(monitors, y));
    }
    for (const POINT& t : targets) {
        move(t);
        const POINT p = cursor();
        ASSERT_EQ(p.x, t.x) << "asked for " << t.x << "," << t.y;
        ASSERT_EQ(p.y, t.y) << "asked for " << t.x << "," << t.y;
    }
    std::printf("cursor landed on %zu points: %d columns and %d rows of a %d x %d screen at %d,%d\n",
                targets.size(), vs.width, vs.height, vs.width, vs.height, vs.left, vs.top);
}

TEST(Win32Mouse, MoveLandsOnEveryColumnAndEveryRow) {
    auto& d = process_desktop();
    expect_cursor_lands_everywhere([&](POINT t) { ASSERT_TRUE(input::move_mouse_abs(d, t.x, t.y)); });
}

TEST(Win32Mouse, RawMoveLandsOnEveryColumnAndEveryRow) {
    auto& d = process_desktop();
    const platform::rect vs = d.virtual_screen();
    expect_cursor_lands_everywhere([&](POINT t) {
        // Raw coordinates are offsets from the virtual screen's corner.
        ASSERT_TRUE(input::mouse_event_raw(d, platform::mouse_flags::move, t.x - vs.left,
                                           t.y - vs.top));
    });
}

// A batch is sent whole or, beyond the size the backend's buffer holds, not
// at all: refused at run time, in every build, before any record is copied.
TEST(Win32Mouse, BatchesBeyondTheLimitAreRefusedWhole) {
    auto& d = process_desktop();
    const platform::rect vs = d.virtual_screen();
    const auto monitors = d.monitors();
    // Moves to distinct points on a monitor; a batch that is sent leaves the
    // cursor on its last one.
    auto move_to = [&](std::int32_t i) {
        const POINT t = on_a_monitor_in_column(monitors, vs.left + 10 + i);
        platform::mouse_record m;
        m.dx = input::normalised(std::int64_t{t.x} - vs.left, vs.width);
        m.dy = input::normalised(std::int64_t{t.y} - vs.top, vs.height);
        m.flags = platform::mouse_flags::move | platform::mouse_flags::absolute |
                  platform::mouse_flags::virtual_desk;
        return std::pair{platform::input_record::of(m), t};
    };
    const struct {
        std::size_t size;
        bool sent;
    } cases[] = {{1, true}, {platform::max_input_batch, true},
                 {platform::max_input_batch + 1, false}, {64, false}, {0, true}};
    std::int32_t next = 0;
    for (const auto& c : cases) {
        std::vector<platform::input_record> batch;
        POINT last = cursor();
        for (std::size_t i = 0; i < c.size; ++i) {
            auto [record, target] = move_to(next++);
            batch.push_back(record);
            last = target;
        }
        const POINT before = cursor();
        if (c.sent) {
            d.send_input(batch);
            EXPECT_EQ(cursor().x, last.x) << c.size << " records";
            EXPECT_EQ(cursor().y, last.y) << c.size << " records";
        } else {
            EXPECT_THROW(d.send_input(batch), std::length_error) << c.size << " records";
            EXPECT_EQ(cursor().x, before.x) << c.size << " records: something was sent";
            EXPECT_EQ(cursor().y, before.y) << c.size << " records: something was sent";
        }
    }
}

class Win32InputWindow : public ::testing::Test {
protected:
    static constexpr int window_x = 300, window_y = 200, window_w = 320, window_h = 240;
    test_window window{window_x, window_y, window_w, window_h, [](HDC) {}};

    void SetUp() override {
        // The window must be under the pointer and hold the keyboard focus.
        input::move_mouse_abs(process_desktop(), window_x + 1, window_y + 1);
        test_window::pump_until([&] { return GetForegroundWindow() == window.hwnd(); });
        test_window::pump_for(50);
        window.log().clear();
    }

    // Waits for `count` logged messages and returns them.
    std::vector<logged_message> wait_for(std::size_t count) {
        test_window::pump_until([&] { return window.log().size() >= count; });
        test_window::pump_for(30);  // anything unexpected after them shows up too
        auto got = window.log();
        window.log().clear();
        return got;
    }

    static POINT client_point(LPARAM l) {
        return {static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l))};
    }
};

TEST_F(Win32InputWindow, ButtonsArriveAtTheCursor) {
    auto& d = process_desktop();
    const struct {
        int button;
        UINT down, up;
        int vk;
    } cases[] = {
        {0, WM_LBUTTONDOWN, WM_LBUTTONUP, VK_LBUTTON},
        {1, WM_RBUTTONDOWN, WM_RBUTTONUP, VK_RBUTTON},
        {2, WM_RBUTTONDOWN, WM_RBUTTONUP, VK_RBUTTON},  // any nonzero button is the right one
    };
    int step = 0;
    for (const auto& c : cases) {
        const POINT client{37 + 50 * step, 21 + 30 * step};
        ++step;
        input::move_mouse_abs(d, window_x + client.x, window_y + client.y);
        input::mouse_down(d, c.button);
        const auto down = wait_for(1);
        EXPECT_TRUE(GetAsyncKeyState(c.vk) & 0x8000) << "button " << c.button << " not held";
        input::mouse_up(d, c.button);
        const auto up = wait_for(1);
        EXPECT_FALSE(GetAsyncKeyState(c.vk) & 0x8000) << "button " << c.button << " still held";

        ASSERT_EQ(down.size(), 1u) << "button " << c.button;
        ASSERT_EQ(up.size(), 1u) << "button " << c.button;
        EXPECT_EQ(down[0].message, c.down) << "button " << c.button;
        EXPECT_EQ(up[0].message, c.up) << "button " << c.button;
        for (const auto& m : {down[0], up[0]}) {
            const POINT p = client_point(m.lparam);
            EXPECT_EQ(p.x, client.x) << "button " << c.button;
            EXPECT_EQ(p.y, client.y) << "button " << c.button;
        }
    }
}

TEST_F(Win32InputWindow, RawMoveAndPressArrivesAtItsPosition) {
    auto& d = process_desktop();
    const platform::rect vs = d.virtual_screen();
    const POINT client{123, 87};
    const std::int32_t x = window_x + client.x - vs.left, y = window_y + client.y - vs.top;
    namespace mf = platform::mouse_flags;

    input::mouse_event_raw(d, mf::move | mf::left_down, x, y);
    const auto down = wait_for(1);
    input::mouse_event_raw(d, mf::left_up, x, y);
    const auto up = wait_for(1);

    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].message, static_cast<UINT>(WM_LBUTTONDOWN));
    EXPECT_EQ(client_point(down[0].lparam).x, client.x);
    EXPECT_EQ(client_point(down[0].lparam).y, client.y);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].message, static_cast<UINT>(WM_LBUTTONUP));
    EXPECT_EQ(cursor().x, window_x + client.x);
    EXPECT_EQ(cursor().y, window_y + client.y);
}

TEST_F(Win32InputWindow, PressKeyIsOneDownAndOneUp) {
    auto& d = process_desktop();
    const struct {
        std::int32_t code;
        WPARAM vk;
    } cases[] = {
        {'A', 'A'}, {'7', '7'}, {VK_RETURN, VK_RETURN}, {VK_F1, VK_F1}, {VK_LEFT, VK_LEFT},
        {65536 + 'C', 'C'},  // only the low 16 bits are the key
    };
    for (const auto& c : cases) {
        input::press_key(d, c.code);
        std::vector<logged_message> keys;
        for (const auto& m : wait_for(2)) {
            if (m.message != WM_CHAR) {
                keys.push_back(m);
            }
        }
        ASSERT_EQ(keys.size(), 2u) << "key " << c.code;
        EXPECT_EQ(keys[0].message, static_cast<UINT>(WM_KEYDOWN)) << "key " << c.code;
        EXPECT_EQ(keys[0].wparam, c.vk) << "key " << c.code;
        EXPECT_EQ(keys[1].message, static_cast<UINT>(WM_KEYUP)) << "key " << c.code;
        EXPECT_EQ(keys[1].wparam, c.vk) << "key " << c.code;
    }
}

TEST_F(Win32InputWindow, HeldShiftStaysDownUntilReleased) {
    auto& d = process_desktop();
    input::key_event(d, VK_SHIFT, 0);
    const auto pressed = wait_for(1);
    EXPECT_TRUE(GetAsyncKeyState(VK_SHIFT) & 0x8000);
    input::press_key(d, 'B');
    const auto typed = wait_for(3);
    input::key_event(d, VK_SHIFT, platform::key_flags::key_up);
    const auto released = wait_for(1);
    EXPECT_FALSE(GetAsyncKeyState(VK_SHIFT) & 0x8000);

    ASSERT_EQ(pressed.size(), 1u);
    EXPECT_EQ(pressed[0].message, static_cast<UINT>(WM_KEYDOWN));
    EXPECT_EQ(pressed[0].wparam, static_cast<WPARAM>(VK_SHIFT));

    // B pressed and released with Shift down, typing a capital B.
    ASSERT_EQ(typed.size(), 3u);
    EXPECT_EQ(typed[0].message, static_cast<UINT>(WM_KEYDOWN));
    EXPECT_EQ(typed[0].wparam, static_cast<WPARAM>('B'));
    EXPECT_TRUE(typed[0].shift_down);
    EXPECT_EQ(typed[1].message, static_cast<UINT>(WM_CHAR));
    EXPECT_EQ(typed[1].wparam, static_cast<WPARAM>('B'));
    EXPECT_EQ(typed[2].message, static_cast<UINT>(WM_KEYUP));
    EXPECT_EQ(typed[2].wparam, static_cast<WPARAM>('B'));
    EXPECT_TRUE(typed[2].shift_down);

    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].message, static_cast<UINT>(WM_KEYUP));
    EXPECT_EQ(released[0].wparam, static_cast<WPARAM>(VK_SHIFT));
}

}  // namespace
}  // namespace melvora::win32_testing
