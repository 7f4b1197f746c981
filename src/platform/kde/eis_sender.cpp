// OS calls: libei and libxkbcommon through the loaded tables, poll, mmap.
#include "platform/kde/eis_sender.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/linux/held_codes.hpp"

namespace melvora::platform::kde {
namespace {

// KWin gives its devices about 20 ms after the connection is made.
constexpr auto devices_timeout = std::chrono::milliseconds(1000);
// A ping's answer: KWin handles the events before it answers.
constexpr auto sync_timeout = std::chrono::milliseconds(1000);

enum class bytes { waiting, ended, none_yet };

// Waits until `fd` has bytes to read, the peer has closed it, or the
// deadline has passed; reads nothing.
bytes wait_for_bytes(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        char c;
        const ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            return bytes::waiting;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return bytes::ended;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return bytes::none_yet;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
            return bytes::ended;
        }
    }
}

}  // namespace

std::unique_ptr<eis_sender> eis_sender::open(const ei_library& lib, const xkb_library* xkb, int fd) {
    const auto deadline = std::chrono::steady_clock::now() + devices_timeout;
    const auto id = socket_identity::of_fd(fd);
    const int flags = fcntl(fd, F_GETFL);
    // KWin hands over a non-blocking socket, another owner of its name may
    // not: libei reads until a read would block. And libei 1.3 crashes when
    // the socket ends before the handshake is done (it says goodbye through
    // a connection object it does not have yet): it gets the socket once
    // the server has said something, and reads only while bytes are waiting
    // until the server confirms the connection (pump).
    if (!id || flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        wait_for_bytes(fd, deadline) != bytes::waiting) {
        close(fd);
        return nullptr;
    }
    ei::context* context = lib.ei_new_sender(nullptr);
    if (context == nullptr) {
        close(fd);
        return nullptr;
    }
    std::unique_ptr<eis_sender> s(new eis_sender(lib, xkb, context, fd, *id));
    // libei logs to stderr by default; the process's stderr is the user's.
    lib.ei_log_set_handler(context, [](ei::context*, int, const char*, void*) {});
    lib.ei_configure_name(context, "melvora_core");
    if (lib.ei_setup_backend_fd(context, fd) != 0) {  // takes the socket
        return nullptr;
    }
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (s->disconnected_ || left.count() <= 0) {
            break;
        }
        // Ready when the pointer and the keyboard can be driven.
        if (s->pointer_ != nullptr && s->keyboard_ != nullptr) {
            break;
        }
        s->pump(left);
    }
    if (s->disconnected_ || (s->pointer_ == nullptr && s->keyboard_ == nullptr)) {
        return nullptr;
    }
    return s;
}

eis_sender::~eis_sender() {
    if (ei_ == nullptr) {
        return;
    }
    if (waiting_for_ != nullptr) {
        lib_.ei_ping_unref(waiting_for_);
    }
    for (known_device& d : devices_) {
        lib_.ei_device_unref(d.device);
    }
    if (connected_) {
        lib_.ei_unref(ei_);  // disconnects and closes the socket
        return;
    }
    // Freeing a context whose handshake is not done disconnects it, which
    // crashes libei 1.3 (see open): its memory is left, its descriptors
    // closed (the socket only while libei has not closed it itself).
    socket_id_.close_if_same(socket_);
    close(lib_.ei_get_fd(ei_));
}

void eis_sender::abandon() {
    if (ei_ != nullptr) {
        socket_id_.close_if_same(socket_);
    }
    ei_ = nullptr;  // its memory is left to the child's exit
    devices_.clear();
    pointer_ = buttons_ = keyboard_ = nullptr;
    waiting_for_ = nullptr;
    disconnected_ = true;
}

void eis_sender::release_all() {
    if ((held_keys_.empty() && held_buttons_.empty()) || !healthy()) {
        return;
    }
    const auto keys = held_keys_;
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        key_code(*it, false);
    }
    const auto buttons = held_buttons_;
    for (std::uint32_t b : buttons) {
        button(b, false);
    }
    sync();
}

// Polls with a zero timeout first, so a disconnect already waiting in the socket is noticed now,
// without blocking.
bool eis_sender::healthy() {
    if (ei_ != nullptr && !disconnected_) {
        pump(std::chrono::milliseconds(0));
    }
    return ei_ != nullptr && !disconnected_;
}

void eis_sender::pump(std::chrono::milliseconds timeout) {
    if (!connected_) {
        if (!unconfirmed_ready(timeout)) {
            return;
        }
    } else {
        pollfd p{lib_.ei_get_fd(ei_), POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(timeout.count()));
        if (ready < 0 && errno != EINTR) {
            disconnected_ = true;
            return;
        }
    }
    lib_.ei_dispatch(ei_);
    while (ei::event* e = lib_.ei_get_event(ei_)) {
        handle(e);
        lib_.ei_event_unref(e);
    }
}

bool eis_sender::unconfirmed_ready(std::chrono::milliseconds timeout) {
    // A failed write makes libei close the socket: the number is no longer
    // ours to wait on.
    if (!socket_id_.names(socket_)) {
        disconnected_ = true;
        return false;
    }
    switch (wait_for_bytes(socket_, std::chrono::steady_clock::now() + timeout)) {
        case bytes::waiting:
            return true;
        case bytes::ended:
            disconnected_ = true;
            return false;
        case bytes::none_yet:
            return false;
    }
    return false;
}

void eis_sender::handle(ei::event* e) {
    switch (lib_.ei_event_get_type(e)) {
        case ei::connect:
            connected_ = true;
            break;
        case ei::disconnect:
            disconnected_ = true;
            break;
        case ei::seat_added:
            lib_.ei_seat_bind_capabilities(lib_.ei_event_get_seat(e), ei::pointer_absolute, ei::button, ei::keyboard,
                                           ei::scroll, nullptr);
            break;
        case ei::device_added:
            devices_.push_back({lib_.ei_device_ref(lib_.ei_event_get_device(e)), false, false});
            break;
        case ei::device_removed: {
            ei::device* d = lib_.ei_event_get_device(e);
            const auto it = std::find_if(devices_.begin(), devices_.end(),
                                         [&](const known_device& k) { return k.device == d; });
            if (it != devices_.end()) {
                lib_.ei_device_unref(it->device);
                devices_.erase(it);
            }
            break;
        }
        case ei::device_resumed:
        case ei::device_paused: {
            ei::device* d = lib_.ei_event_get_device(e);
            for (known_device& k : devices_) {
                if (k.device == d) {
                    k.resumed = lib_.ei_event_get_type(e) == ei::device_resumed;
                    k.emulating = false;  // a paused device starts again when resumed
                }
            }
            break;
        }
        case ei::keyboard_modifiers:
            if (lib_.ei_event_get_device(e) == keyboard_) {
                layout_ = lib_.ei_event_keyboard_get_xkb_group(e);
            }
            break;
        case ei::pong:
            if (waiting_for_ != nullptr && lib_.ei_event_pong_get_ping(e) == waiting_for_) {
                pong_ = true;
            }
            break;
        default:
            break;
    }
    choose_devices();
}

// Picks the first resumed device for each role from devices_. The chosen pointers hold no
// reference of their own; they are valid only as long as the list entry is.
void eis_sender::choose_devices() {
    ei::device* keyboard_before = keyboard_;
    pointer_ = buttons_ = keyboard_ = nullptr;
    for (const known_device& k : devices_) {
        if (!k.resumed) {
            continue;
        }
        if (pointer_ == nullptr && lib_.ei_device_has_capability(k.device, ei::pointer_absolute)) {
            pointer_ = k.device;
        }
        if (keyboard_ == nullptr && lib_.ei_device_has_capability(k.device, ei::keyboard)) {
            keyboard_ = k.device;
        }
    }
    // Buttons on the absolute pointer where it has them, so that a click
    // and the move before it come from one device.
    if (pointer_ != nullptr && lib_.ei_device_has_capability(pointer_, ei::button)) {
        buttons_ = pointer_;
    }
    // Falls back to the first resumed device with buttons when the absolute pointer has none, or
    // when there is no such pointer.
    for (const known_device& k : devices_) {
        if (buttons_ == nullptr && k.resumed && lib_.ei_device_has_capability(k.device, ei::button)) {
            buttons_ = k.device;
        }
    }
    // The keymap is parsed again only when the keyboard changes. A pause leaves keyboard_ null, so
    // resuming the same device also counts as a change.
    if (keyboard_ != nullptr && keyboard_ != keyboard_before) {
        read_keymap(keyboard_);
    }
}

void eis_sender::read_keymap(ei::device* keyboard) {
    level_one_.clear();
    ei::keymap* map = lib_.ei_device_keyboard_get_keymap(keyboard);
    if (xkb_ == nullptr || map == nullptr || lib_.ei_keymap_get_type(map) != ei::keymap_xkb) {
        return;
    }
    const std::size_t size = lib_.ei_keymap_get_size(map);
    const int fd = lib_.ei_keymap_get_fd(map);
    if (fd < 0 || size == 0 || size > (64u << 20)) {
        return;
    }
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        return;
    }
    // Its own terminating NUL is not to be relied on.
    const std::string text(static_cast<const char*>(mapped), strnlen(static_cast<const char*>(mapped), size));
    munmap(mapped, size);
    xkb_context* context = xkb_->xkb_context_new(xkb::context_no_files);
    if (context == nullptr) {
        return;
    }
    xkb_keymap* keymap = xkb_->xkb_keymap_new_from_string(context, text.c_str(), xkb::keymap_format_text_v1, 0);
    if (keymap != nullptr) {
        for (std::uint32_t layout = 0; layout < xkb_->xkb_keymap_num_layouts(keymap); ++layout) {
            level_one_.push_back(first_level_keysyms(*xkb_, keymap, layout));
        }
        xkb_->xkb_keymap_unref(keymap);
    }
    xkb_->xkb_context_unref(context);
}

// libei accepts input only from a device that has started emulating, so the first use after each
// resume starts it, with a new sequence number. Returns d so that calls can be nested.
ei::device* eis_sender::emulating(ei::device* d) {
    for (known_device& k : devices_) {
        if (k.device == d && !k.emulating) {
            lib_.ei_device_start_emulating(d, ++sequence_);
            k.emulating = true;
        }
    }
    return d;
}

// Closes the group of events sent before it; the receiver applies them together at the frame, so
// each input call ends with one.
void eis_sender::frame(ei::device* d) { lib_.ei_device_frame(d, lib_.ei_now(ei_)); }

void eis_sender::move(double x, double y) {
    if (pointer_ == nullptr) {
        return;
    }
    lib_.ei_device_pointer_motion_absolute(emulating(pointer_), x, y);
    frame(pointer_);
}

void eis_sender::button(std::uint32_t code, bool pressed) {
    if (buttons_ == nullptr) {
        return;
    }
    note_held(held_buttons_, code, pressed);
    lib_.ei_device_button_button(emulating(buttons_), code, pressed);
    frame(buttons_);
}

void eis_sender::key(std::uint32_t keysym, std::uint16_t fallback, bool pressed) {
    if (keyboard_ == nullptr) {
        return;
    }
    // The key whose first level is the keysym, as the user's layout has it:
    // the US one's own key when it carries it there, else the first such,
    // else the US one's.
    static const std::vector<std::uint32_t> no_keys;
    const std::vector<std::uint32_t>& level_one = layout_ < level_one_.size() ? level_one_[layout_]
                                                  : level_one_.empty()        ? no_keys
                                                                              : level_one_.front();
    std::uint16_t code = fallback;
    if (fallback == 0 || fallback >= level_one.size() || level_one[fallback] != keysym) {
        if (const std::uint16_t carrying = key_carrying(level_one, keysym); carrying != 0) {
            code = carrying;
        }
    }
    key_code(code, pressed);
}

void eis_sender::key_code(std::uint16_t code, bool pressed) {
    if (keyboard_ == nullptr || code == 0) {
        return;
    }
    note_held(held_keys_, code, pressed);
    lib_.ei_device_keyboard_key(emulating(keyboard_), code, pressed);
    frame(keyboard_);
}

// Returns once the server has answered a ping sent after the earlier input, or after the timeout
// or a disconnect; the caller is not told which.
void eis_sender::sync() {
    if (ei_ == nullptr || disconnected_) {
        return;
    }
    ei::ping* ping = lib_.ei_new_ping(ei_);
    if (ping == nullptr) {
        return;
    }
    // Set before the ping goes out, because handle() recognises the pong by this pointer.
    waiting_for_ = ping;
    pong_ = false;
    lib_.ei_ping(ping);
    const auto deadline = std::chrono::steady_clock::now() + sync_timeout;
    while (!pong_ && !disconnected_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pump(left);
    }
    // Cleared before the unref, so neither handle() nor the destructor sees a released ping.
    waiting_for_ = nullptr;
    lib_.ei_ping_unref(ping);
}

}  // namespace melvora::platform::kde
