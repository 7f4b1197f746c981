// The Windows backend in physical pixels whatever the calling thread's DPI
// awareness (MELVORA_TEST_DPI, the desktop's scale when it is not 96), and the
// thread's own awareness given back on every path, memory and GDI running out
// among them.
#include "win32_test_support.hpp"

namespace melvora::win32_testing {
namespace {

// What the desktop looks like in physical pixels (read by an aware thread).
struct physical_view {
    platform::rect screen;
    std::vector<platform::monitor> monitors;
    std::vector<std::uint8_t> pixels;
};

class Win32Dpi : public ::testing::Test {
protected:
    thread_dpi dpi;
    physical_view physical;

    void SetUp() override {
        if (!dpi.available()) {
            GTEST_SKIP() << "no per-thread DPI awareness on this system";
        }
        dpi.make_aware();
        physical.screen = process_desktop().virtual_screen();
        physical.monitors = process_desktop().monitors();
        physical.pixels.assign(static_cast<std::size_t>(screen::capture_size(physical.screen)), 0);
        process_desktop().capture(physical.screen, physical.pixels.data());
    }
    void TearDown() override {
        if (dpi.available()) {
            dpi.make_aware();
        }
    }

    // The contexts this system lets a thread take, each with a name.
    std::vector<std::pair<const char*, dpi_context>> contexts() const {
        const std::pair<const char*, dpi_context> all[] = {
            {"unaware", unaware},
            {"system aware", system_aware},
            {"per-monitor aware", per_monitor_aware},
            {"per-monitor aware V2", per_monitor_aware_v2},
            {"unaware, GDI scaled", unaware_gdi_scaled}};
        std::vector<std::pair<const char*, dpi_context>> taken;
        for (const auto& c : all) {
            if (dpi.set(c.second) != nullptr) {
                taken.push_back(c);
            }
        }
        dpi.make_aware();
        return taken;
    }
};

// A scaled desktop shows a thread that is not aware another screen: the test
// can only prove anything where it does.
TEST_F(Win32Dpi, AnUnawareThreadSeesTheScaledScreen) {
    char text[16] = "96";
    GetEnvironmentVariableA("MELVORA_TEST_DPI", text, sizeof text);
    const int logpixels = std::atoi(text);
    ASSERT_NE(dpi.set(unaware), nullptr);
    const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    dpi.make_aware();
    std::printf("an unaware thread sees %d x %d of the %d x %d physical pixels at %d DPI\n",
                width, height, physical.screen.width, physical.screen.height, logpixels);
    if (logpixels != 96) {
        EXPECT_EQ(width, MulDiv(physical.screen.width, 96, logpixels));
        EXPECT_EQ(height, MulDiv(physical.screen.height, 96, logpixels));
    }
}

TEST_F(Win32Dpi, EveryCallSeesPhysicalPixelsAndGivesTheThreadItsContextBack) {
    auto& d = process_desktop();
    const platform::rect vs = physical.screen;
    POINT target{};  // another one for each context: a move that missed shows
    // Each call is made from a thread of the context under test; `then` checks
    // what it did once the thread is aware again (the cursor, read in
    // physical pixels).
    const struct {
        const char* call;
        std::function<void()> run;
        std::function<void()> then;
    } calls[] = {
        {"virtual_screen", [&] { EXPECT_EQ(d.virtual_screen(), vs); }, {}},
        {"monitors", [&] { EXPECT_EQ(d.monitors(), physical.monitors); }, {}},
        {"capture", [&] {
             std::vector<std::uint8_t> got(physical.pixels.size(), 0xAB);
             d.capture(vs, got.data());
             EXPECT_TRUE(got == physical.pixels) << "not the physical screen's pixels";
         }, {}},
        {"send_input", [&] { ASSERT_TRUE(input::move_mouse_abs(d, target.x, target.y)); },
         [&] {
             const POINT p = cursor();
             EXPECT_EQ(p.x, target.x);
             EXPECT_EQ(p.y, target.y);
         }},
        {"mouse_button", [&] { d.mouse_button(0); }, {}},  // no button flag: no event
        // Calls that fail inside.
        {"send_input refused", [&] {
             const std::vector<platform::input_record> batch(platform::max_input_batch + 1);
             EXPECT_THROW(d.send_input(batch), std::length_error);
         }, {}},
        {"monitors out of memory", [&] {
             allocations_fail = true;
             EXPECT_THROW(d.monitors(), std::bad_alloc);
             allocations_fail = false;
         }, {}},
        {"capture without GDI objects", [&] {
             std::vector<std::uint8_t> got(physical.pixels.size(), 0xAB);
             {
                 gdi_exhaustion full;
                 d.capture(vs, got.data());
             }
             EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](auto b) { return b == 0; }))
                 << "a capture with no bitmap to be had is all zeros";
         }, {}},
    };
    const auto taken = contexts();
    ASSERT_FALSE(taken.empty());
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const auto& [name, context] = taken[i];
        target = on_a_monitor_in_column(physical.monitors,
                                        vs.left + vs.width * 3 / 4 + 7 * static_cast<int>(i));
        for (const auto& c : calls) {
            SCOPED_TRACE(std::string(c.call) + " from a thread " + name);
            ASSERT_NE(dpi.set(context), nullptr);
            c.run();
            EXPECT_TRUE(dpi.is(context)) << "the thread's context was not given back";
            dpi.make_aware();
            if (c.then) {
                c.then();
            }
        }
    }
    std::printf("%zu calls from threads of %zu contexts\n", std::size(calls), taken.size());
}

}  // namespace
}  // namespace melvora::win32_testing
