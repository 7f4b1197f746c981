// The X11 backend on a real X server (Xvfb, started here) for what the
// module's functions cannot reach: mouse records with flags the module never
// builds. The pointer is read back with xdotool. Linked without any X
// library, like x11_desktop_tests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "platform/desktop.hpp"
#include "platform/linux/backends.hpp"

extern char** environ;

namespace melvora::platform {
namespace {

bool on_path(const char* program) {
    const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Xvfb on a display number of its own choosing (-displayfd), stopped at the
// end of the test suite.
class XvfbTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!on_path("Xvfb") || !on_path("xdotool")) {
            return;
        }
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24",
                              "-nolisten", "tcp", "-noreset", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawnp(&server_, "Xvfb", &actions, nullptr, const_cast<char**>(argv),
                                         environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        ASSERT_EQ(spawned, 0);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        setenv("DISPLAY", (":" + number).c_str(), 1);
    }

    static void TearDownTestSuite() {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
            server_ = 0;
        }
    }

    void SetUp() override {
        if (server_ <= 0) {
            GTEST_SKIP() << "needs Xvfb and xdotool";
        }
    }

    static std::pair<int, int> pointer() {
        FILE* out = popen("xdotool getmouselocation", "r");
        EXPECT_NE(out, nullptr);
        int x = -1, y = -1;
        if (out != nullptr) {
            EXPECT_EQ(std::fscanf(out, "x:%d y:%d", &x, &y), 2);
            pclose(out);
        }
        return {x, y};
    }

    static inline pid_t server_ = 0;
};

// 800 x 600: the normalised coordinate n lands on pixel floor(n * 800 / 65536);
// these are the smallest n for each pixel.
constexpr std::int32_t normalised_x(int pixel) { return (pixel * 65536 + 799) / 800; }
constexpr std::int32_t normalised_y(int pixel) { return (pixel * 65536 + 599) / 600; }

TEST_F(XvfbTest, MovesHonourTheAbsoluteFlagAndRelativeOnesAreDropped) {
    namespace mf = mouse_flags;
    struct move_case {
        const char* name;
        std::uint32_t flags;
        std::int32_t dx, dy;
        std::optional<std::pair<int, int>> lands;  // none: the pointer stays
    };
    const move_case cases[] = {
        {"absolute over the virtual screen", mf::move | mf::absolute | mf::virtual_desk,
         normalised_x(321), normalised_y(123), std::pair{321, 123}},
        // Without VIRTUALDESK the extent is the primary monitor, here the
        // whole screen.
        {"absolute over the primary monitor", mf::move | mf::absolute, normalised_x(700),
         normalised_y(500), std::pair{700, 500}},
        {"relative", mf::move, 10, 10, std::nullopt},
        {"relative with VIRTUALDESK", mf::move | mf::virtual_desk, 10, 10, std::nullopt},
        {"absolute without the move flag", mf::absolute | mf::virtual_desk, normalised_x(5),
         normalised_y(5), std::nullopt},
    };
    desktop& d = x11_backend();  // not a Wayland session the tests may run in
    ASSERT_EQ(d.virtual_screen(), (rect{0, 0, 800, 600}));
    for (const move_case& c : cases) {
        SCOPED_TRACE(c.name);
        const input_record home[] = {input_record::of(mouse_record{
            normalised_x(100), normalised_y(200), 0, mf::move | mf::absolute | mf::virtual_desk})};
        d.send_input(home);
        ASSERT_EQ(pointer(), (std::pair{100, 200}));
        const input_record move[] = {input_record::of(mouse_record{c.dx, c.dy, 0, c.flags})};
        d.send_input(move);
        EXPECT_EQ(pointer(), c.lands.value_or(std::pair{100, 200}));
    }
}

}  // namespace
}  // namespace melvora::platform
