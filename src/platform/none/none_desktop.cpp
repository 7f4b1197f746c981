// A host with no screen and no input: an empty virtual screen, no monitors,
// and input that goes nowhere. Built where neither Windows nor X11 is.
#include <cstring>

#include "platform/desktop.hpp"

namespace melvora::platform {
namespace {

class none_desktop final : public desktop {
public:
    rect virtual_screen() override { return {}; }
    std::vector<monitor> monitors() override { return {}; }
    void capture(const rect& area, std::uint8_t* bgra) override {
        std::memset(bgra, 0, static_cast<std::size_t>(area.width) * area.height * 4);
    }
    void send_input(std::span<const input_record>) override {}
    void mouse_button(std::uint32_t) override {}
};

}  // namespace

desktop& process_desktop() {
    static none_desktop d;
    return d;
}

}  // namespace melvora::platform
