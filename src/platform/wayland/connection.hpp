// One connection to the compositor named by $WAYLAND_DISPLAY: the globals
// this backend binds, the outputs as the compositor describes them, and
// waiting for its answers. Made by the backend (wayland_desktop.cpp), which
// keeps one per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/wayland/layout.hpp"
#include "platform/wayland/wayland_client.hpp"

namespace melvora::platform::wayland {

struct output_info {
    wl_proxy* output = nullptr;
    wl_proxy* xdg = nullptr;
    std::uint32_t global_name = 0;
    std::uint32_t version = 1;
    output_geometry geometry;
    bool removed = false;  // the global went away: destroyed at the next refresh
};

class connection {
public:
    // Connects to $WAYLAND_DISPLAY (a name in $XDG_RUNTIME_DIR, or a path)
    // and binds the globals; nullptr when that fails. A set $WAYLAND_SOCKET
    // is left alone: it belongs to the program that was handed it.
    static std::unique_ptr<connection> open(const client_library& wl);
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    // Disconnects, destroying our objects only on our side: nothing is sent,
    // which is what a connection inherited across fork() or already lost
    // needs, and what closing the socket does to the rest anyway.
    ~connection();

    // Whether the compositor offers everything the module's functions need.
    bool complete() const;
    // False once a request or a read failed: the compositor went away or
    // ended the connection with a protocol error.
    bool healthy() const;

    // Waits until the compositor has processed everything sent so far and
    // its answers have been handled; outputs that appeared are bound and
    // described, outputs that went away forgotten.
    bool refresh();
    bool roundtrip();
    // Handles events until done() or the deadline; false on a connection
    // error or when the deadline passes first.
    template <class Done>
    bool dispatch_until(Done&& done, std::chrono::steady_clock::time_point deadline) {
        while (!done()) {
            if (!wait_once(deadline)) {
                return done();
            }
        }
        return true;
    }

    // The outputs with a known place, in the order the compositor listed them.
    const std::vector<std::unique_ptr<output_info>>& outputs() const { return outputs_; }
    // Their geometries, indexed as outputs().
    std::vector<output_geometry> geometries() const;

    const client_library& wl() const { return wl_; }
    wl_display* display() const { return display_; }
    wl_proxy* shm() const { return shm_; }
    wl_proxy* seat() const { return seat_; }
    wl_proxy* screencopy_manager() const { return screencopy_; }
    wl_proxy* virtual_pointer_manager() const { return pointer_manager_; }
    wl_proxy* virtual_keyboard_manager() const { return keyboard_manager_; }

    // The virtual devices made on this connection (input.cpp), destroyed
    // with it.
    wl_proxy* pointer = nullptr;
    wl_proxy* keyboard = nullptr;

private:
    connection(const client_library& wl, wl_display* d) : wl_(wl), display_(d) {}
    bool wait_once(std::chrono::steady_clock::time_point deadline);
    bool read_once(std::chrono::steady_clock::time_point deadline);
    wl_proxy* bind(std::uint32_t name, const wl_interface& interface, std::uint32_t version);
    void add_global(std::uint32_t name, const char* interface, std::uint32_t version);
    void add_output(std::uint32_t name, std::uint32_t version);
    void describe(output_info& o);
    bool settle();

    static void on_global(void* data, wl_proxy*, std::uint32_t name, const char* interface,
                          std::uint32_t version);
    static void on_global_remove(void* data, wl_proxy*, std::uint32_t name);

    const client_library& wl_;
    wl_display* display_;
    wl_proxy* registry_ = nullptr;
    wl_proxy* shm_ = nullptr;
    wl_proxy* seat_ = nullptr;
    wl_proxy* xdg_manager_ = nullptr;
    wl_proxy* screencopy_ = nullptr;
    wl_proxy* pointer_manager_ = nullptr;
    wl_proxy* keyboard_manager_ = nullptr;
    std::vector<std::unique_ptr<output_info>> outputs_;
    bool outputs_changed_ = false;
    // Set by a handler that ran out of memory: exceptions must not unwind
    // through libwayland's C frames, so it is thrown once dispatch returns.
    bool out_of_memory_ = false;
    void throw_if_out_of_memory();
};

}  // namespace melvora::platform::wayland
