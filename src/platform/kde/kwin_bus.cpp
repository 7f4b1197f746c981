// OS calls: sd-bus through the loaded table (a connection from session_bus, method calls
// with a timeout, an asynchronous call, message reading), pipe2, poll, read.
//
// Interfaces: org.freedesktop.DBus (NameHasOwner), Introspectable
// (Introspect), org.kde.KWin.EIS.RemoteDesktop (connectToEIS), and
// org.kde.KWin.ScreenShot2 (CaptureScreen, CaptureWorkspace). KWin answers a
// screenshot with the metadata first and writes the pixels afterwards from
// a thread of its own; a capture reads the pipe while it waits for the
// reply all the same, so an order either way cannot stall it.
#include "platform/kde/kwin_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/linux/sdbus_holders.hpp"

namespace melvora::platform::kde {
namespace {

constexpr const char* kwin_name = "org.kde.KWin";
constexpr const char* eis_path = "/org/kde/KWin/EIS/RemoteDesktop";
constexpr const char* eis_interface = "org.kde.KWin.EIS.RemoteDesktop";
constexpr const char* screenshot_path = "/org/kde/KWin/ScreenShot2";
constexpr const char* screenshot_interface = "org.kde.KWin.ScreenShot2";

// A method call's answer: KWin answers at once or not at all.
constexpr std::uint64_t call_timeout_us = 3'000'000;
// A whole screenshot, reply and pixels (a 4K output is 33 MB).
constexpr auto shot_timeout = std::chrono::seconds(4);
// What a reply's metadata may have allocated before the pixels arrive: an
// 8K output's picture.
constexpr std::size_t reserve_limit = std::size_t{7680} * 4320 * 4;

class fd_holder {
public:
    explicit fd_holder(int fd = -1) : fd(fd) {}
    fd_holder(const fd_holder&) = delete;
    fd_holder& operator=(const fd_holder&) = delete;
    ~fd_holder() { reset(); }
    void reset() {
        if (fd >= 0) {
            close(fd);
        }
        fd = -1;
    }
    int fd;
};

// The metadata dictionary of a screenshot reply; keys we do not read are
// skipped, a value of another type than KWin's fails the reply.
bool read_metadata(const sdbus_library& b, sd_bus_message* m, shot_metadata& out) {
    return read_dict(b, m, [&](const char* key) {
        std::uint32_t* number = std::strcmp(key, "format") == 0   ? &out.format
                                : std::strcmp(key, "width") == 0  ? &out.width
                                : std::strcmp(key, "height") == 0 ? &out.height
                                : std::strcmp(key, "stride") == 0 ? &out.stride
                                                                  : nullptr;
        if (number != nullptr) {
            return b.sd_bus_message_read(m, "v", "u", number) < 0 ? read_entry::failed : read_entry::read;
        }
        if (std::strcmp(key, "type") == 0) {
            const char* type = nullptr;
            if (b.sd_bus_message_read(m, "v", "s", &type) < 0) {
                return read_entry::failed;
            }
            out.type = type;
            return read_entry::read;
        }
        return read_entry::skip;
    });
}

}  // namespace

kwin_bus::kwin_bus(const sdbus_library& b, session_bus bus) : b_(&b), bus_(std::move(bus)) {}

std::unique_ptr<kwin_bus> kwin_bus::open(const sdbus_library& b) { return open_bus_client<kwin_bus>(b); }

void kwin_bus::abandon() {
    bus_.abandon();
    healthy_ = false;
}

bool kwin_bus::eis_offered() {
    if (bus_.get() == nullptr) {
        return false;
    }
    // Asked first, so that the call below never starts a KWin through bus
    // activation.
    {
        sdbus_error_holder e(*b_);
        sdbus_message_holder call(*b_), reply(*b_);
        int has = 0;
        if (b_->sd_bus_message_new_method_call(bus_.get(), &call.m, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "NameHasOwner") < 0 ||
            b_->sd_bus_message_append(call.m, "s", kwin_name) < 0) {
            return false;
        }
        const int r = b_->sd_bus_call(bus_.get(), call.m, call_timeout_us, &e.error, &reply.m);
        if (r < 0) {
            healthy_ = r != -ENOTCONN && r != -ECONNRESET && r != -ECHILD;
            return false;
        }
        if (b_->sd_bus_message_read(reply.m, "b", &has) < 0 || has == 0) {
            return false;
        }
    }
    sdbus_error_holder e(*b_);
    sdbus_message_holder call(*b_), reply(*b_);
    const char* xml = nullptr;
    if (b_->sd_bus_message_new_method_call(bus_.get(), &call.m, kwin_name, eis_path,
                                           "org.freedesktop.DBus.Introspectable", "Introspect") < 0 ||
        b_->sd_bus_call(bus_.get(), call.m, call_timeout_us, &e.error, &reply.m) < 0 ||
        b_->sd_bus_message_read(reply.m, "s", &xml) < 0) {
        return false;
    }
    const std::string wanted = std::string("\"") + eis_interface + "\"";
    return std::strstr(xml, wanted.c_str()) != nullptr;
}

std::optional<int> kwin_bus::connect_to_eis(std::int32_t capabilities) {
    if (bus_.get() == nullptr) {
        return std::nullopt;
    }
    sdbus_error_holder e(*b_);
    sdbus_message_holder call(*b_), reply(*b_);
    int fd = -1;
    std::int32_t cookie = 0;
    if (b_->sd_bus_message_new_method_call(bus_.get(), &call.m, kwin_name, eis_path, eis_interface, "connectToEIS") < 0 ||
        b_->sd_bus_message_append(call.m, "i", capabilities) < 0 ||
        b_->sd_bus_call(bus_.get(), call.m, call_timeout_us, &e.error, &reply.m) < 0 ||
        b_->sd_bus_message_read(reply.m, "hi", &fd, &cookie) < 0) {
        return std::nullopt;
    }
    // The reply owns the descriptor it carries.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) {
        return std::nullopt;
    }
    return own;
}

std::optional<std::uint32_t> kwin_bus::active_layout() {
    if (bus_.get() == nullptr) {
        return std::nullopt;
    }
    sdbus_error_holder e(*b_);
    sdbus_message_holder call(*b_), reply(*b_);
    std::uint32_t layout = 0;
    if (b_->sd_bus_message_new_method_call(bus_.get(), &call.m, "org.kde.keyboard", "/Layouts",
                                           "org.kde.KeyboardLayouts", "getLayout") < 0 ||
        b_->sd_bus_call(bus_.get(), call.m, call_timeout_us, &e.error, &reply.m) < 0 ||
        b_->sd_bus_message_read(reply.m, "u", &layout) < 0) {
        return std::nullopt;
    }
    return layout;
}

shot kwin_bus::capture(const std::optional<std::string>& output) {
    shot result;
    if (bus_.get() == nullptr) {
        return result;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return result;
    }
    fd_holder read_end(ends[0]), write_end(ends[1]);
    // Our end only: the writer's end is handed over as it is (a writer that
    // finds it non-blocking and does not expect it gives up at the first
    // full pipe).
    if (fcntl(read_end.fd, F_SETFL, fcntl(read_end.fd, F_GETFL) | O_NONBLOCK) != 0) {
        return result;
    }

    struct pending {
        const sdbus_library* b = nullptr;
        sd_bus_message* reply = nullptr;
        ~pending() {
            if (reply != nullptr) {
                b->sd_bus_message_unref(reply);
            }
        }
    } answer;
    answer.b = b_;
    sd_bus_slot* slot = nullptr;
    {
        sdbus_message_holder call(*b_);
        const char* member = output ? "CaptureScreen" : "CaptureWorkspace";
        if (b_->sd_bus_message_new_method_call(bus_.get(), &call.m, kwin_name, screenshot_path, screenshot_interface,
                                               member) < 0 ||
            (output && b_->sd_bus_message_append(call.m, "s", output->c_str()) < 0) ||
            // Device pixels, no cursor, and the caller's own windows left in
            // the picture as they are on the screen.
            b_->sd_bus_message_append(call.m, "a{sv}", 3, "native-resolution", "b", 1, "include-cursor", "b", 0,
                                      "hide-caller-windows", "b", 0) < 0 ||
            b_->sd_bus_message_append(call.m, "h", write_end.fd) < 0) {
            return result;
        }
        const auto on_reply = [](sd_bus_message* m, void* data, sd_bus_error*) {
            auto& a = *static_cast<pending*>(data);
            a.reply = a.b->sd_bus_message_ref(m);
            return 0;
        };
        // Longer than the capture's own deadline, which decides.
        const std::uint64_t timeout_us =
            std::chrono::duration_cast<std::chrono::microseconds>(shot_timeout + std::chrono::seconds(1)).count();
        if (b_->sd_bus_call_async(bus_.get(), &slot, call.m, on_reply, &answer, timeout_us) < 0) {
            return result;
        }
    }
    struct slot_holder {
        const sdbus_library* b;
        sd_bus_slot* s;
        ~slot_holder() {
            if (s != nullptr) {
                b->sd_bus_slot_unref(s);
            }
        }
    } slot_guard{b_, slot};
    // The message keeps a copy of the write end until it is sent; ours goes
    // now, so that the pipe ends when KWin closes its own.
    write_end.reset();

    const auto deadline = std::chrono::steady_clock::now() + shot_timeout;
    std::size_t needed = 0;
    bool at_end = false;
    for (;;) {
        int r;
        while ((r = b_->sd_bus_process(bus_.get(), nullptr)) > 0) {
        }
        if (r < 0) {
            healthy_ = false;
            return result;
        }
        if (answer.reply != nullptr && needed == 0) {
            const sd_bus_error* error = b_->sd_bus_message_get_error(answer.reply);
            if (error != nullptr) {
                // An output KWin does not know (gone since it was listed)
                // fails alone; anything else (not authorised, cancelled, no
                // such object: a KWin 6.3 without OpenGL leaves it out) would
                // be said again for every other picture.
                const char* name = error->name != nullptr ? error->name : "";
                const bool this_one = std::strcmp(name, "org.kde.KWin.ScreenShot2.Error.InvalidScreen") == 0;
                result.status = this_one ? shot_status::failed : shot_status::refused;
                return result;
            }
            if (!read_metadata(*b_, answer.reply, result.metadata)) {
                return result;
            }
            needed = bytes_needed(result.metadata);
            if (needed == 0) {
                return result;
            }
            // The pixels written before the reply arrived are kept. Room
            // for the rest is made as it arrives beyond a screen's worth:
            // the metadata's word alone allocates no more than that.
            result.pixels.reserve(std::max(std::min(needed, reserve_limit), result.pixels.size()));
        }
        // Whatever the pipe holds now.
        while (!at_end && (needed == 0 || result.pixels.size() < needed)) {
            std::uint8_t chunk[65536];
            const std::size_t want = needed == 0 ? sizeof(chunk)
                                                 : std::min(sizeof(chunk), needed - result.pixels.size());
            const ssize_t n = read(read_end.fd, chunk, want);
            if (n > 0) {
                if (needed == 0 && result.pixels.size() + std::size_t(n) > std::size_t{max_side} * max_side * 4) {
                    return result;
                }
                result.pixels.insert(result.pixels.end(), chunk, chunk + n);
            } else if (n == 0) {
                at_end = true;
            } else if (errno == EINTR) {
                continue;
            } else {
                break;  // EAGAIN: nothing more for now
            }
        }
        if (needed != 0 && result.pixels.size() >= needed) {
            result.pixels.resize(needed);
            result.status = shot_status::ok;
            return result;
        }
        if (needed != 0 && at_end) {
            return result;  // the pipe ended before the picture did
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // A KWin that does not answer in time will not answer the next
            // output's call sooner.
            result.status = shot_status::refused;
            return result;
        }
        const int bus_events = b_->sd_bus_get_events(bus_.get());
        if (bus_events < 0) {
            healthy_ = false;
            return result;
        }
        pollfd waits[2] = {{bus_.fd(), static_cast<short>(bus_events), 0}, {at_end ? -1 : read_end.fd, POLLIN, 0}};
        if (poll(waits, 2, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
            return result;
        }
    }
}

}  // namespace melvora::platform::kde
