// One kept connection to the wlroots compositor named by $WAYLAND_DISPLAY:
// the globals this backend binds (wl_shm, the seat, xdg-output, a capture
// protocol, the virtual pointer and keyboard), the outputs as the compositor
// describes them (wayland/outputs.hpp), and waiting for its answers. Made by
// the backend (wlroots_desktop.cpp), which keeps one per process.
//
// Every wait is bounded: a round trip is a sync request and a dispatch with a
// deadline (wayland/display.hpp), never libwayland's own unbounded roundtrip.
// A compositor that does not answer in time leaves the connection "stalled":
// nothing more is sent on it, and the backend asks it only whether the reply
// it still owes has come.
//
// OS calls: mmap, fstat, close (the seat's keymap).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/socket_identity.hpp"
#include "platform/wayland/display.hpp"
#include "platform/wayland/layout.hpp"
#include "platform/wayland/outputs.hpp"
#include "platform/wayland/wayland_library.hpp"

namespace melvora::platform::wlroots {

// The backend is built on the Wayland client: its types, tables and helpers
// go by their own names here.
using namespace wayland;

// How long one wait for the compositor may take, and one call in all.
inline constexpr std::chrono::milliseconds reply_timeout{2000};
inline constexpr std::chrono::milliseconds call_budget{5000};

class connection {
public:
    // Connects to $WAYLAND_DISPLAY and binds the globals, waiting until
    // `deadline` at most; nullptr when that fails. A compositor that has not
    // answered by then gives a stalled connection. A set $WAYLAND_SOCKET is
    // left alone: it belongs to the program that was handed it.
    static std::unique_ptr<connection> open(const wayland_library& wl,
                                            std::chrono::steady_clock::time_point deadline);
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    // Disconnects, destroying our objects only on our side: nothing is sent,
    // which is what a connection inherited across fork() or already lost
    // needs, and what closing the socket does to the rest anyway.
    ~connection();

    // Whether the compositor offers everything the module's functions need:
    // a capture protocol (either) and the others.
    bool complete() const;
    // False once a request or a read failed: the compositor went away or
    // ended the connection with a protocol error.
    bool healthy() const;
    // True once a wait for the compositor's reply ran out: nothing more is
    // sent on this connection.
    bool stalled() const { return stalled_; }
    // For a stalled connection: waits until `deadline` at most for the reply
    // the compositor still owes; true once it has come (the compositor
    // answers again), false while it is still stalled or was lost.
    bool answered(std::chrono::steady_clock::time_point deadline);

    // The end of the call in progress: no wait goes past it.
    void begin_call(std::chrono::steady_clock::time_point deadline) { call_deadline_ = deadline; }
    std::chrono::steady_clock::time_point call_deadline() const { return call_deadline_; }

    // The compositor's socket file, as it was when this connection was made.
    const std::optional<listening_socket>& compositor() const { return compositor_; }

    // For a forked child: closes this process's copy of the socket, only
    // while its number still names it (the child may have closed it and
    // opened something else under the number), and forgets the rest without
    // freeing it: libwayland's disconnect would close the number blindly,
    // and the parent's objects are not this process's to destroy.
    static void abandon_after_fork(std::unique_ptr<connection> c);

    // The sync reply's handler (libwayland calls it).
    static void on_sync_done(void* data, wl_proxy*, std::uint32_t);

    // Waits until the compositor has processed everything sent so far and
    // its answers have been handled; outputs that appeared are bound and
    // described, outputs that went away forgotten. False on a lost or
    // stalled connection, which this makes stalled when the reply does not
    // come within reply_timeout (or by the end of the call).
    bool refresh();
    bool roundtrip();
    // The deadline of one wait begun now.
    std::chrono::steady_clock::time_point wait_deadline() const;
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

    const wayland_library& wl() const { return wl_; }
    wl_display* display() const { return display_; }
    wl_proxy* shm() const { return shm_; }
    wl_proxy* seat() const { return seat_; }
    wl_proxy* screencopy_manager() const { return screencopy_; }
    wl_proxy* image_copy_manager() const { return image_copy_; }
    wl_proxy* output_source_manager() const { return output_sources_; }
    // Whether outputs can be captured through ext-image-copy-capture: both
    // of its managers are offered.
    bool image_copy_capture() const { return image_copy_ != nullptr && output_sources_ != nullptr; }
    wl_proxy* virtual_pointer_manager() const { return pointer_manager_; }
    wl_proxy* virtual_keyboard_manager() const { return keyboard_manager_; }

    // The keymap the seat's keyboard announces now (xkb text), read through a
    // keyboard of our own; empty when the seat has no keyboard or announces
    // no keymap.
    std::string seat_keymap();
    // wl_seat's capabilities, as last announced.
    std::uint32_t seat_capabilities = 0;

    // The virtual devices made on this connection (input.cpp), destroyed
    // with it.
    wl_proxy* pointer = nullptr;
    wl_proxy* keyboard = nullptr;

private:
    connection(const wayland_library& wl, wl_display* d) : wl_(wl), display_(d) {}
    bool wait_once(std::chrono::steady_clock::time_point deadline);
    wl_proxy* bind(std::uint32_t name, const wl_interface& interface, std::uint32_t version);
    void add_global(std::uint32_t name, const char* interface, std::uint32_t version);
    bool settle();

    static void on_global(void* data, wl_proxy*, std::uint32_t name, const char* interface,
                          std::uint32_t version);
    static void on_global_remove(void* data, wl_proxy*, std::uint32_t name);

    const wayland_library& wl_;
    wl_display* display_;
    std::optional<socket_identity> socket_;
    std::optional<listening_socket> compositor_;
    std::chrono::steady_clock::time_point call_deadline_ = std::chrono::steady_clock::time_point::max();
    // The sync request whose reply is awaited; set while a round trip waits,
    // and left set when the wait ran out.
    wl_proxy* sync_ = nullptr;
    bool stalled_ = false;
    bool lost_ = false;
    wl_proxy* registry_ = nullptr;
    wl_proxy* shm_ = nullptr;
    wl_proxy* seat_ = nullptr;
    wl_proxy* xdg_manager_ = nullptr;
    wl_proxy* screencopy_ = nullptr;
    wl_proxy* image_copy_ = nullptr;
    wl_proxy* output_sources_ = nullptr;
    wl_proxy* pointer_manager_ = nullptr;
    wl_proxy* keyboard_manager_ = nullptr;
    std::vector<std::unique_ptr<output_info>> outputs_;
    bool outputs_changed_ = false;
    // Set by a handler that ran out of memory: exceptions must not unwind
    // through libwayland's C frames, so it is thrown once dispatch returns.
    bool out_of_memory_ = false;
    void throw_if_out_of_memory();
};

}  // namespace melvora::platform::wlroots
