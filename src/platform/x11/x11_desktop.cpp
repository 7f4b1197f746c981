// The desktop on an X11 server: the operations screen/ and input/ call, on
// the connection that connection.cpp keeps.
//
// OS calls: XGetGeometry, XGetImage, XShmGetImage (through shm_image),
// XRRGetMonitors, XKeysymToKeycode, XPending, XEventsQueued, XNextEvent,
// XRefreshKeyboardMapping, XRRUpdateConfiguration, and XTest's
// XTestFakeMotionEvent, XTestFakeButtonEvent and XTestFakeKeyEvent, all
// through the table xlib_library fills on first use.
//
// Coordinates keep the Windows convention: the screen origin is the primary
// monitor's top-left corner, so root point = screen point + primary origin.
// The virtual screen is the bounding box of the monitors.
//
// The layout (the monitors and the root window's size) is kept from one call
// to the next and dropped when the server says it changed (connection.cpp
// asks for those events): a capture on an unchanged layout sends one request,
// the shared-memory read. Each call first reads the events already sent,
// without waiting. The server sends a change's event as it makes the change,
// and ahead of its answer to any later request of ours: a change is seen by
// the first call after it. get_monitors' list is still asked afresh.
//
// Without a display, without libX11, or with a display that cannot be
// opened, the desktop is empty: no monitors, a virtual screen of size 0,
// captures of zeros, input dropped. Every call returns once the server has
// processed what it sent, and an X error degrades the call that met it
// (error_trap.hpp) rather than ending the process.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/bounding_box.hpp"
#include "platform/desktop.hpp"
#include "platform/linux/backends.hpp"
#include "platform/linux/key_table.hpp"
#include "platform/linux/mouse_records.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/screen_colours.hpp"

namespace melvora::platform {
namespace {

using x11::error_trap;

// XDestroyImage calls through the image's own function pointer.
struct image_deleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using image_ptr = std::unique_ptr<XImage, image_deleter>;

struct monitors_deleter {
    const x11::xlib_library* x;
    void operator()(XRRMonitorInfo* m) const { x->XRRFreeMonitors(m); }
};

void zero_rows(std::uint8_t* dst, std::size_t stride, std::int64_t rows) {
    if (rows > 0) {
        std::memset(dst, 0, stride * static_cast<std::size_t>(rows));
    }
}

// A monitor in root-window coordinates.
struct monitor_box {
    int x = 0, y = 0, width = 0, height = 0;
};

// Monitors in root-window coordinates, with the one that is primary.
struct layout {
    std::vector<monitor_box> monitors;
    std::size_t primary = 0;

    bool empty() const { return monitors.empty(); }
    int origin_x() const { return monitors[primary].x; }
    int origin_y() const { return monitors[primary].y; }
};

// The bounding box of the monitors, in screen coordinates.
rect bounds(const layout& l) {
    rect box = bounding_box(l.monitors, [](const monitor_box& m) {
        return rect{m.x, m.y, m.width, m.height};
    });
    if (!l.empty()) {
        box.left -= l.origin_x();
        box.top -= l.origin_y();
    }
    return box;
}

// A layout as read on the connection numbered `serial`, with the root
// window's size at the time.
struct known_layout {
    layout monitors;
    int root_width = 0, root_height = 0;
    std::uint64_t serial = 0;
};

class x11_desktop final : public desktop {
public:
    rect virtual_screen() override {
        layout l;
        server_.run([&](Display* d, error_trap& trap) {
            if (const known_layout* k = known(d, trap)) {
                l = k->monitors;
                note_origin(l);
            }
        });
        return bounds(l);
    }

    std::vector<monitor> monitors() override {
        std::vector<monitor> out;
        layout l;
        server_.run([&](Display* d, error_trap& trap) {
            known_.reset();
            if (const known_layout* k = known(d, trap)) {
                l = k->monitors;
                note_origin(l);
            }
        });
        for (std::size_t i = 0; i < l.monitors.size(); ++i) {
            const monitor_box& m = l.monitors[i];
            out.push_back(monitor{m.x - l.origin_x(), m.y - l.origin_y(), m.width, m.height,
                                  static_cast<std::uint8_t>(i == l.primary ? 1 : 0)});
        }
        return out;
    }

    void capture(const rect& area, std::uint8_t* bgra) override {
        const std::size_t stride = static_cast<std::size_t>(area.width) * 4;
        const bool read = server_.run([&](Display* d, error_trap& trap) {
            capture_from(d, trap, area, bgra, stride);
        });
        if (!read) {
            zero_rows(bgra, stride, area.height);
        }
    }

    void send_input(std::span<const input_record> records) override {
        server_.run([&](Display* d, error_trap& trap) {
            if (!server_.offered().xtest) {
                return;
            }
            take_events(d);
            const known_layout* l = nullptr;  // looked up once per batch, when a move needs it
            for (const input_record& r : records) {
                if (r.type == input_record::kind::mouse) {
                    inject_mouse(d, trap, r.mouse, l);
                } else {
                    inject_key(d, r.key);
                }
            }
        });
    }

    void mouse_button(std::uint32_t flags) override {
        server_.run([&](Display* d, error_trap&) {
            if (server_.offered().xtest) {
                inject_buttons(d, flags);
            }
        });
    }

private:
    const x11::xlib_library& x() const { return server_.x(); }

    // --- monitors and the virtual screen ---------------------------------

    // Reads the events the server has sent, without waiting for more: the
    // layout's changes drop the one kept, and keyboard-mapping changes are
    // applied, so that keysyms find the keys they are on now.
    void take_events(Display* d) {
        const x11::offers& offered = server_.offered();
        const auto is_randr = [&](int type, int randr_type) {
            return offered.randr_monitors && type == offered.randr_event_base + randr_type;
        };
        while (x().XPending(d) > 0) {
            XEvent event;
            x().XNextEvent(d, &event);
            if (event.type == MappingNotify) {
                x().XRefreshKeyboardMapping(&event.xmapping);
            } else if (event.type == ConfigureNotify || is_randr(event.type, RRScreenChangeNotify)) {
                // Keeps the screen size Xlib holds in step, as RandR asks.
                if (offered.randr_monitors) {
                    x().XRRUpdateConfiguration(&event);
                }
                known_.reset();
            } else if (is_randr(event.type, RRNotify)) {
                known_.reset();
            }
        }
    }

    // The layout, as kept or read afresh when an event dropped it or none is
    // kept for this connection; nullptr when it cannot be read.
    const known_layout* known(Display* d, error_trap& trap) {
        take_events(d);
        if (trap.connection_lost()) {
            known_.reset();
            return nullptr;
        }
        if (known_ && known_->serial == server_.serial()) {
            return &*known_;
        }
        known_.reset();
        Window root_return = 0;
        int x = 0, y = 0;
        unsigned w = 0, h = 0, border = 0, depth = 0;
        if (this->x().XGetGeometry(d, DefaultRootWindow(d), &root_return, &x, &y, &w, &h, &border, &depth) ==
            0) {
            return nullptr;
        }
        known_layout k;
        k.root_width = static_cast<int>(w);
        k.root_height = static_cast<int>(h);
        k.monitors = read_layout(d, {0, 0, k.root_width, k.root_height});
        if (trap.connection_lost()) {
            return nullptr;
        }
        k.serial = server_.serial();
        known_ = std::move(k);
        return &*known_;
    }

    // The monitors as RandR 1.5 lists the active ones; without RandR, or with
    // no active monitor, the root window (`root_box`) as the one monitor.
    layout read_layout(Display* d, const monitor_box& root_box) {
        layout l;
        const Window root = DefaultRootWindow(d);
        if (server_.offered().randr_monitors) {
            int n = 0;
            std::unique_ptr<XRRMonitorInfo, monitors_deleter> list(x().XRRGetMonitors(d, root, True, &n),
                                                                   monitors_deleter{&x()});
            if (list != nullptr && n > 0) {
                for (int i = 0; i < n; ++i) {
                    const XRRMonitorInfo& m = list.get()[i];
                    l.monitors.push_back({m.x, m.y, m.width, m.height});
                }
                // Without a marked primary, the first one listed is.
                for (int i = 0; i < n; ++i) {
                    if (list.get()[i].primary) {
                        l.primary = static_cast<std::size_t>(i);
                        break;
                    }
                }
            }
        }
        if (l.empty()) {
            l.monitors.push_back(root_box);
        }
        return l;
    }

    // The layout a caller was just given: captures place their area by it.
    void note_origin(const layout& l) {
        if (!l.empty()) {
            origin_ = {l.origin_x(), l.origin_y(), server_.serial()};
        }
    }

    // --- capture ---------------------------------------------------------

    // Writes every byte of `bgra`: the screen where the root window has it,
    // zeros elsewhere and wherever it could not be read.
    void capture_from(Display* d, error_trap& trap, const rect& area, std::uint8_t* bgra,
                      std::size_t stride) {
        const known_layout* k = known(d, trap);
        if (k == nullptr) {
            zero_rows(bgra, stride, area.height);
            return;
        }
        // `area` is in the screen coordinates of the layout the caller read
        // just before; the same primary origin puts it on the root window.
        if (!origin_ || origin_->serial != server_.serial()) {
            note_origin(k->monitors);
        }
        const std::int64_t ax = std::int64_t{area.left} + origin_->x;
        const std::int64_t ay = std::int64_t{area.top} + origin_->y;
        const int root_width = k->root_width, root_height = k->root_height;
        read_area(d, trap, ax, ay, area, root_width, root_height, bgra, stride);
        // Events that came in ahead of the read's answer tell of changes made
        // before the read: a root window resized since it was measured is
        // read again at its new size.
        if (x().XEventsQueued(d, QueuedAlready) > 0) {
            const known_layout* now = known(d, trap);
            if (now != nullptr && (now->root_width != root_width || now->root_height != root_height)) {
                read_area(d, trap, ax, ay, area, now->root_width, now->root_height, bgra, stride);
            }
        }
    }

    // Reads `area`, placed at (ax, ay) on a root window of root_width x
    // root_height, into bgra.
    void read_area(Display* d, error_trap& trap, std::int64_t ax, std::int64_t ay, const rect& area,
                   int root_width, int root_height, std::uint8_t* bgra, std::size_t stride) {
        // Only the part of the box on the root window can be read; monitors
        // may extend past it, and the rest of the box stays black.
        const std::int64_t x0 = std::max<std::int64_t>(ax, 0);
        const std::int64_t y0 = std::max<std::int64_t>(ay, 0);
        const std::int64_t x1 = std::min<std::int64_t>(ax + area.width, root_width);
        const std::int64_t y1 = std::min<std::int64_t>(ay + area.height, root_height);
        if (x0 >= x1 || y0 >= y1) {
            zero_rows(bgra, stride, area.height);
            return;
        }
        const std::int64_t top_rows = y0 - ay;
        const std::int64_t bottom_rows = ay + area.height - y1;
        zero_rows(bgra, stride, top_rows);
        zero_rows(bgra + stride * static_cast<std::size_t>(y1 - ay), stride, bottom_rows);
        if (x0 > ax || x1 < ax + area.width) {
            for (std::int64_t y = y0; y < y1; ++y) {
                std::uint8_t* row = bgra + stride * static_cast<std::size_t>(y - ay);
                std::memset(row, 0, static_cast<std::size_t>(x0 - ax) * 4);
                std::memset(row + (x1 - ax) * 4, 0, static_cast<std::size_t>(ax + area.width - x1) * 4);
            }
        }
        std::uint8_t* first = bgra + stride * static_cast<std::size_t>(top_rows) +
                              static_cast<std::size_t>(x0 - ax) * 4;
        if (!grab(d, trap, static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                  static_cast<int>(y1 - y0), first, stride)) {
            for (std::int64_t y = y0; y < y1; ++y) {
                std::memset(first + stride * static_cast<std::size_t>(y - y0), 0,
                            static_cast<std::size_t>(x1 - x0) * 4);
            }
        }
    }

    // Reads the root window's (x, y, w, h), which lies inside it, into dst:
    // through shared memory when it serves, XGetImage otherwise.
    bool grab(Display* d, error_trap& trap, int x, int y, int w, int h, std::uint8_t* dst,
              std::size_t stride) {
        const int screen = DefaultScreen(d);
        Visual* visual = DefaultVisual(d, screen);
        const x11::colormap_copy colours = x11::read_colormap(this->x(), d, screen, visual);
        const Window root = DefaultRootWindow(d);
        if (XImage* shared = server_.shm().for_capture(trap, visual, DefaultDepth(d, screen), w, h)) {
            trap.forget_errors();
            const Status ok = this->x().XShmGetImage(d, root, shared, x, y, AllPlanes);
            if (ok != 0 && !trap.sync_failed()) {
                x11::convert(*shared, colours, dst, stride);
                return true;
            }
            trap.forget_errors();
        }
        image_ptr image(this->x().XGetImage(d, root, x, y, static_cast<unsigned>(w),
                                            static_cast<unsigned>(h), AllPlanes, ZPixmap));
        if (image == nullptr || trap.sync_failed()) {
            return false;
        }
        x11::convert(*image, colours, dst, stride);
        return true;
    }

    // --- input -----------------------------------------------------------

    void inject_mouse(Display* d, error_trap& trap, const mouse_record& m, const known_layout*& l) {
        // A move without the absolute flag would be relative to where the
        // pointer is: nothing this module builds, and not sent as absolute.
        if ((m.flags & mouse_flags::move) != 0 && (m.flags & mouse_flags::absolute) != 0) {
            if (l == nullptr) {
                l = known(d, trap);
            }
            if (l != nullptr) {
                move_pointer(d, m, l->monitors);
            }
        }
        inject_buttons(d, m.flags);
    }

    // Absolute records land over the virtual screen (with VIRTUALDESK, as
    // every record of this module) or over the primary monitor, as on
    // Windows. The pointer stays inside that extent, which also keeps it
    // inside X's 16-bit coordinates.
    void move_pointer(Display* d, const mouse_record& m, const layout& l) {
        const monitor_box& p = l.monitors[l.primary];
        const rect extent = (m.flags & mouse_flags::virtual_desk) != 0 ? bounds(l)
                                                                         : rect{0, 0, p.width, p.height};
        const auto at = linux_mouse::record_point(m, extent);
        if (!at) {
            return;
        }
        this->x().XTestFakeMotionEvent(d, DefaultScreen(d), static_cast<int>(at->x + l.origin_x()),
                                       static_cast<int>(at->y + l.origin_y()), CurrentTime);
    }

    void inject_buttons(Display* d, std::uint32_t flags) {
        using linux_mouse::button;
        for (const auto& e : linux_mouse::buttons_of(flags)) {
            // X buttons: 1 left, 2 middle, 3 right.
            const unsigned number = e.which == button::left ? 1 : e.which == button::middle ? 2 : 3;
            x().XTestFakeButtonEvent(d, number, e.pressed ? True : False, CurrentTime);
        }
    }

    void inject_key(Display* d, const key_record& k) {
        // These name the key by the scan code or character in wScan, which
        // this module leaves 0: there is nothing to press.
        if ((k.flags & (key_flags::unicode | key_flags::scan_code)) != 0) {
            return;
        }
        const auto meaning =
            linux_keys::meaning_of(k.virtual_key, (k.flags & key_flags::extended_key) != 0);
        if (!meaning) {
            return;
        }
        const KeyCode code = x().XKeysymToKeycode(d, meaning->keysym);
        if (code == 0) {
            return;  // not on the current keyboard map
        }
        x().XTestFakeKeyEvent(d, code, (k.flags & key_flags::key_up) != 0 ? False : True, CurrentTime);
    }

    x11::connection server_;
    std::optional<known_layout> known_;
    // The primary monitor's root-window origin, as last read on the
    // connection numbered `serial`.
    struct origin {
        int x = 0, y = 0;
        std::uint64_t serial = 0;
    };
    std::optional<origin> origin_;
};

}  // namespace

desktop& x11_backend() {
    // Never destroyed: closing the connection from an exit handler could meet
    // a server that is already gone, and the kernel releases the socket and
    // the (already removed) segment anyway.
    static x11_desktop* const d = new x11_desktop;
    return *d;
}

}  // namespace melvora::platform
