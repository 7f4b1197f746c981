// A desktop with no screen: an empty virtual screen, no monitors, captures of
// zeros and input that goes nowhere. What a build without a backend gives,
// and what Linux gives while no backend can answer.
#pragma once

#include <cstring>

#include "platform/desktop.hpp"

namespace melvora::platform {

class empty_desktop final : public desktop {
public:
    rect virtual_screen() override { return {}; }
    std::vector<monitor> monitors() override { return {}; }
    void capture(const rect& area, std::uint8_t* bgra) override {
        std::memset(bgra, 0, static_cast<std::size_t>(area.width) * area.height * 4);
    }
    void send_input(std::span<const input_record>) override {}
    void mouse_button(std::uint32_t) override {}
};

}  // namespace melvora::platform
