// A desktop that records what screen/ and input/ hand it.
#pragma once

#include <algorithm>
#include <vector>

#include "platform/desktop.hpp"

namespace melvora::testing {

// Tests set the public fields that the queries answer from, then read the recorded calls back in
// order. Nothing clears the records between calls.
class recording_desktop final : public platform::desktop {
public:
    platform::rect screen{};
    std::vector<platform::monitor> monitor_infos;
    std::uint8_t fill = 0xAB;

    std::vector<std::vector<platform::input_record>> batches;
    std::vector<std::uint32_t> button_events;
    std::vector<platform::rect> captures;

    platform::rect virtual_screen() override { return screen; }
    std::vector<platform::monitor> monitors() override { return monitor_infos; }
    void capture(const platform::rect& area, std::uint8_t* bgra) override {
        captures.push_back(area);
        // The caller's buffer must hold unpadded rows: a 3 x 2 area writes 24 bytes.
        std::fill_n(bgra, static_cast<std::size_t>(area.width) * area.height * 4, fill);
    }
    void send_input(std::span<const platform::input_record> records) override {
        // The span only borrows the records, so they are copied. Each call stays its own batch,
        // even an empty one.
        batches.emplace_back(records.begin(), records.end());
    }
    void mouse_button(std::uint32_t flags) override { button_events.push_back(flags); }
};

}  // namespace melvora::testing
