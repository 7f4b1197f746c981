// One connection to KWin's EIS server through libei, as a sender: KWin's
// absolute pointer (one region per output, in its logical coordinates),
// a device with buttons, and its keyboard, which carries KWin's own keymap.
// Events are sent in frames and each batch ends with a ping: when it
// returns, KWin has handled them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/kde/ei_library.hpp"
#include "platform/linux/socket_identity.hpp"
#include "platform/linux/xkb_library.hpp"

namespace melvora::platform::kde {

class eis_sender {
public:
    // Takes the socket, whatever happens, and makes it non-blocking; waits
    // (up to about a second) for the devices KWin gives. Null when libei
    // cannot use the socket or the server does not answer as KWin does.
    static std::unique_ptr<eis_sender> open(const ei_library& lib, const xkb_library* xkb, int fd);
    eis_sender(const eis_sender&) = delete;
    eis_sender& operator=(const eis_sender&) = delete;
    ~eis_sender();

    // False once KWin ended the connection (it exited or restarted).
    bool healthy();
    bool can_point() const { return pointer_ != nullptr; }

    void move(double x, double y);
    void button(std::uint32_t code, bool pressed);
    // How many layouts KWin's keymap has, and which one its keys are typed
    // on now (KWin announces a switch on the connection only from 6.7 on).
    std::size_t layouts() const { return level_one_.size(); }
    void use_layout(std::uint32_t layout) { layout_ = layout; }
    // `keysym` by KWin's keymap in the layout in use, else the evdev code
    // `fallback` (0: none).
    void key(std::uint32_t keysym, std::uint16_t fallback, bool pressed);
    // The key of evdev code `code` itself.
    void key_code(std::uint16_t code, bool pressed);
    // Waits until KWin has handled everything sent.
    void sync();

    // Lets go of what is held down (keys in the reverse order of their
    // presses, then buttons) and waits until KWin has handled it: KWin 6.7
    // crashes when a client goes while it holds a modifier down.
    void release_all();

    // For a forked child: closes this process's copy of the socket, while
    // that number is still the socket, and forgets the rest, which is the
    // parent's (libei's epoll and keymap descriptors are left open: what
    // their numbers name now is not ours to tell).
    void abandon();

private:
    struct known_device {
        ei::device* device = nullptr;
        bool resumed = false;
        bool emulating = false;
    };
    eis_sender(const ei_library& lib, const xkb_library* xkb, ei::context* ei, int socket, socket_identity id)
        : lib_(lib), xkb_(xkb), ei_(ei), socket_(socket), socket_id_(id) {}
    // Handles what arrived; waits up to `timeout` for something first.
    void pump(std::chrono::milliseconds timeout);
    // Before the server confirmed the connection: whether libei may read
    // now (bytes are waiting); false after waiting up to `timeout`.
    bool unconfirmed_ready(std::chrono::milliseconds timeout);
    void handle(ei::event* e);
    void choose_devices();
    void read_keymap(ei::device* keyboard);
    ei::device* emulating(ei::device* d);
    void frame(ei::device* d);

    const ei_library& lib_;
    const xkb_library* xkb_;
    ei::context* ei_;
    int socket_;
    socket_identity socket_id_;
    bool connected_ = false;
    bool disconnected_ = false;
    std::vector<known_device> devices_;
    ei::device* pointer_ = nullptr;
    ei::device* buttons_ = nullptr;
    ei::device* keyboard_ = nullptr;
    std::uint32_t sequence_ = 0;
    // The keysym at the first level of each layout, by evdev code.
    std::vector<std::vector<std::uint32_t>> level_one_;
    std::uint32_t layout_ = 0;
    std::vector<std::uint16_t> held_keys_;
    std::vector<std::uint32_t> held_buttons_;
    ei::ping* waiting_for_ = nullptr;
    bool pong_ = false;
};

}  // namespace melvora::platform::kde
