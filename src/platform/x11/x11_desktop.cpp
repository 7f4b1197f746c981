// The desktop on an X11 server.
//
// OS calls: Xlib (XOpenDisplay, XGetGeometry, XGetImage, XQueryColors,
// XKeysymToKeycode, XSync, error handlers), MIT-SHM (XShmCreateImage,
// XShmAttach, XShmGetImage, XShmDetach with SysV shmget / shmat / shmdt /
// shmctl), RandR 1.5 (XRRGetMonitors) and XTest (XTestFakeMotionEvent,
// XTestFakeButtonEvent, XTestFakeKeyEvent), all through the table that
// xlib_loader fills with dlopen on first use.
//
// Coordinates keep the Windows convention: the screen origin is the primary
// monitor's top-left corner, so root point = screen point + primary origin.
// The virtual screen is the bounding box of the monitors.
//
// The libraries are loaded and the connection opened on first use, from
// $DISPLAY, so the module imports and searches on a machine without a
// display or without the X libraries; there, and with a display that cannot
// be opened, the desktop is empty: no monitors, a virtual screen of size 0,
// captures of zeros, input dropped.
//
// X errors never end the process from here. Protocol errors (a failed
// XShmAttach on a remote server, an XGetImage racing a screen resize) are
// caught by a handler installed only while one of our calls runs, and the
// call degrades: shared memory is given up for plain XGetImage, a failed read
// leaves zeros. A lost connection (the server went away) is Xlib's "I/O
// error", which by default exits the process; with libX11 1.7 or later the
// handler and the per-display exit handler both return, and the call that
// met it closes the connection, opens $DISPLAY afresh and answers from there
// (empty when that fails). With an older libX11 Xlib still exits the process
// after our handler runs: there is no way to survive it there short of a
// longjmp out of Xlib.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/linux/backends.hpp"
#include "platform/linux/key_table.hpp"
#include "platform/x11/image_convert.hpp"
#include "platform/x11/xlib_loader.hpp"

namespace melvora::platform {
namespace {

using x11::xlib;

// ---------------------------------------------------------------------------
// Error trapping

// Xlib's error handlers are process-wide. While a trap is alive, errors on our
// connection are recorded and swallowed; errors on any other connection go to
// the handler that was installed before, as if we were not there.
class error_trap {
public:
    // Our calls never nest traps; one made inside another would only watch.
    error_trap(const xlib& x, Display* d) : x_(x), display_here_(d), installs_(display_ == nullptr) {
        if (installs_) {
            display_ = d;
            first_error_ = 0;
            io_failed_ = false;
            previous_ = x_.XSetErrorHandler(&on_error);
            previous_io_ = x_.XSetIOErrorHandler(&on_io_error);
        }
    }
    error_trap(const error_trap&) = delete;
    error_trap& operator=(const error_trap&) = delete;
    ~error_trap() {
        if (installs_) {
            x_.XSetErrorHandler(previous_);
            x_.XSetIOErrorHandler(previous_io_);
            display_ = nullptr;
        }
    }

    // Waits until the server has processed everything sent so far, so that
    // errors caused by it have arrived; then reports whether any did.
    bool sync_failed() {
        x_.XSync(display_here_, False);
        return first_error_ != 0 || io_failed_;
    }
    bool connection_lost() const { return io_failed_; }
    void forget_errors() { first_error_ = 0; }

private:
    static int on_error(Display* d, XErrorEvent* e) {
        if (d == display_) {
            if (first_error_ == 0) {
                first_error_ = e->error_code;
            }
            return 0;
        }
        return previous_ != nullptr ? previous_(d, e) : 0;
    }
    static int on_io_error(Display* d) {
        if (d == display_) {
            io_failed_ = true;
            return 0;
        }
        return previous_io_ != nullptr ? previous_io_(d) : 0;
    }

    static inline Display* display_ = nullptr;
    static inline int first_error_ = 0;
    static inline bool io_failed_ = false;
    static inline XErrorHandler previous_ = nullptr;
    static inline XIOErrorHandler previous_io_ = nullptr;

    const xlib& x_;
    Display* display_here_;
    bool installs_;
};

// Returning instead of exiting leaves the connection marked dead: every later
// Xlib call on it fails at once without touching the socket.
void stay_alive(Display*, void*) {}

// ---------------------------------------------------------------------------
// RAII for Xlib allocations

// XDestroyImage calls through the image's own function pointer.
struct image_deleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using image_ptr = std::unique_ptr<XImage, image_deleter>;

struct monitors_deleter {
    const xlib* x;
    void operator()(XRRMonitorInfo* m) const { x->XRRFreeMonitors(m); }
};

// An XImage whose pixels live in a SysV shared-memory segment attached by the
// server, so that XShmGetImage lands the screen in our memory without going
// through the socket. Kept across captures of the same size: creating and
// attaching a segment costs more than the copy of a full-HD screen.
class shm_image {
public:
    shm_image() = default;
    shm_image(const shm_image&) = delete;
    shm_image& operator=(const shm_image&) = delete;
    ~shm_image() { release(); }

    // Creates and attaches a w x h image; false (and nothing held) when the
    // server refuses the segment, e.g. when it runs on another machine.
    bool create(const xlib& x, Display* d, error_trap& trap, Visual* visual, int depth, int w, int h) {
        release();
        x_ = &x;
        display_ = d;
        image_ = x.XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &info_,
                                   static_cast<unsigned>(w), static_cast<unsigned>(h));
        if (image_ == nullptr) {
            return false;
        }
        const std::size_t size = static_cast<std::size_t>(image_->bytes_per_line) * h;
        info_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (info_.shmid < 0) {
            release();
            return false;
        }
        void* addr = shmat(info_.shmid, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            release();
            return false;
        }
        info_.shmaddr = image_->data = static_cast<char*>(addr);
        info_.readOnly = False;
        trap.forget_errors();
        const Bool sent = x.XShmAttach(d, &info_);
        const bool refused = trap.sync_failed();
        attached_ = sent != 0 && !refused;
        // Marked for removal now that the server holds it (or never will): the
        // kernel frees it once both sides detach, even if this process dies.
        shmctl(info_.shmid, IPC_RMID, nullptr);
        removed_ = true;
        if (!attached_) {
            trap.forget_errors();
            release();
            return false;
        }
        return true;
    }

    // Drops the image without talking to the server: for a connection that
    // is dead or belongs to the parent of a forked process.
    void abandon() {
        attached_ = false;
        release();
    }

    XImage* get() const { return image_; }
    bool fits(int w, int h) const { return image_ != nullptr && image_->width == w && image_->height == h; }

private:
    void release() {
        if (attached_) {
            x_->XShmDetach(display_, &info_);
            x_->XSync(display_, False);  // the server must let go before we do
            attached_ = false;
        }
        if (info_.shmaddr != nullptr) {
            shmdt(info_.shmaddr);
        }
        if (info_.shmid >= 0 && !removed_) {
            shmctl(info_.shmid, IPC_RMID, nullptr);
        }
        if (image_ != nullptr) {
            image_->data = nullptr;  // the segment is not XDestroyImage's to free
            XDestroyImage(image_);
        }
        image_ = nullptr;
        info_ = {};
        info_.shmid = -1;
        removed_ = false;
    }

    const xlib* x_ = nullptr;
    Display* display_ = nullptr;
    XImage* image_ = nullptr;
    XShmSegmentInfo info_{0, -1, nullptr, False};
    bool attached_ = false;
    bool removed_ = false;
};

// ---------------------------------------------------------------------------
// Pixel conversion

// Writes `image` into `dst`, rows `dst_stride` bytes apart, through the
// colormap where the visual has one.
void convert(XImage& image, const x11::colour_map& colours, std::uint8_t* dst, std::size_t dst_stride) {
    const x11::image_layout layout{image.width,
                                   image.height,
                                   static_cast<std::size_t>(image.bytes_per_line),
                                   image.bits_per_pixel,
                                   image.byte_order == MSBFirst,
                                   static_cast<std::uint32_t>(image.red_mask),
                                   static_cast<std::uint32_t>(image.green_mask),
                                   static_cast<std::uint32_t>(image.blue_mask)};
    if (x11::converts(layout)) {
        x11::to_bgrx(reinterpret_cast<const std::uint8_t*>(image.data), layout, colours, dst,
                     dst_stride);
        return;
    }
    // Pixels of fewer than 8 bits (monochrome and 16-colour screens, always
    // a palette): rare enough for the image's own per-pixel accessor.
    const x11::palette& indexed = colours.indexed;
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* d = dst + y * dst_stride;
        for (int x = 0; x < image.width; ++x, d += 4) {
            const unsigned long pixel = XGetPixel(&image, x, y);
            if (!indexed.empty()) {
                const auto& c = indexed[std::min<std::size_t>(pixel, indexed.size() - 1)];
                std::memcpy(d, c.data(), 3);
            } else {
                std::memset(d, pixel != 0 ? 0xff : 0, 3);
            }
            d[3] = 0;
        }
    }
}

// The colormap of a capture, read when it is taken (clients change it): B,
// G, R per pixel value for palette visuals, a table of levels per channel for
// DirectColor, nothing for TrueColor.
struct colormap_copy {
    std::vector<std::array<std::uint8_t, 3>> indexed;
    std::vector<std::uint8_t> red, green, blue;

    x11::colour_map view() const { return {indexed, red, green, blue}; }
};

void zero_rows(std::uint8_t* dst, std::size_t stride, std::int64_t rows) {
    if (rows > 0) {
        std::memset(dst, 0, stride * static_cast<std::size_t>(rows));
    }
}

// floor(a / b) for b > 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if (a % b != 0 && a < 0) {
        --q;
    }
    return q;
}

// ---------------------------------------------------------------------------
// The desktop

// Monitors in root-window coordinates, with the one that is primary.
struct layout {
    std::vector<XRRMonitorInfo> monitors;  // only x, y, width, height are used
    std::size_t primary = 0;

    bool empty() const { return monitors.empty(); }
    int origin_x() const { return monitors[primary].x; }
    int origin_y() const { return monitors[primary].y; }
};

class x11_desktop final : public desktop {
public:
    rect virtual_screen() override { return bounds(current_layout()); }

    std::vector<monitor> monitors() override {
        std::vector<monitor> out;
        const layout l = current_layout();
        for (std::size_t i = 0; i < l.monitors.size(); ++i) {
            const XRRMonitorInfo& m = l.monitors[i];
            out.push_back(monitor{m.x - l.origin_x(), m.y - l.origin_y(), m.width, m.height,
                                  static_cast<std::uint8_t>(i == l.primary ? 1 : 0)});
        }
        return out;
    }

    void capture(const rect& area, std::uint8_t* bgra) override {
        const std::size_t stride = static_cast<std::size_t>(area.width) * 4;
        const bool read = on_server([&](Display* d, error_trap& trap) {
            capture_from(d, trap, area, bgra, stride);
        });
        if (!read) {
            zero_rows(bgra, stride, area.height);
        }
    }

    void send_input(std::span<const input_record> records) override {
        on_server([&](Display* d, error_trap& trap) {
            if (!has_xtest_) {
                return;
            }
            refresh_keymap(d);
            std::optional<layout> l;  // read once per batch, when a record needs it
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
        on_server([&](Display* d, error_trap&) {
            if (has_xtest_) {
                inject_buttons(d, flags);
            }
        });
    }

private:
    // Runs body(display, trap) on the connection, opening it if need be, and
    // returns once the server has processed what it sent. A connection from
    // an earlier call that turns out lost (the server went away or was
    // replaced) is closed and $DISPLAY opened afresh, at once, and the body
    // runs again there: the first call after a server change answers from the
    // new server. False when no live connection could be had; the body's
    // answer is then empty.
    template <class Body>
    bool on_server(Body&& body) {
        bool may_retry = display_ != nullptr && !lost_ && owner_pid_ == getpid();
        while (Display* d = connection()) {
            bool lost = false;
            {
                error_trap trap(*x_, d);
                body(d, trap);
                trap.sync_failed();
                lost = trap.connection_lost();
            }
            if (!lost) {
                return true;
            }
            lost_ = true;  // closed by connection() below, or by the next call
            if (!may_retry) {
                return false;
            }
            may_retry = false;
        }
        return false;
    }

    // The open connection, opening it on first use; nullptr without one.
    Display* connection() {
        if (display_ != nullptr && owner_pid_ != getpid()) {
            // A forked child shares the parent's socket and its segment:
            // touching either would corrupt the parent's session.
            shm_.abandon();
            close(ConnectionNumber(display_));
            display_ = nullptr;  // the Display itself is the parent's to free
        }
        if (display_ != nullptr && lost_) {
            shm_.abandon();
            {
                error_trap trap(*x_, display_);
                x_->XCloseDisplay(display_);
            }
            display_ = nullptr;
        }
        if (display_ != nullptr) {
            return display_;
        }
        const char* name = std::getenv("DISPLAY");
        if (name == nullptr || *name == '\0') {
            return nullptr;
        }
        x_ = x11::loaded_xlib();
        if (x_ == nullptr) {
            return nullptr;  // no X libraries: as without a display
        }
        // A display that could not be opened is tried again, so that a server
        // started (or restarted) later is found; but at most once a second
        // while $DISPLAY names the same one: Xlib prints a line for some
        // failures, and a connection to an unreachable host can take long.
        const auto now = std::chrono::steady_clock::now();
        if (failed_name_ && *failed_name_ == name && now - failed_at_ < std::chrono::seconds(1)) {
            return nullptr;
        }
        display_ = x_->XOpenDisplay(name);
        if (display_ == nullptr) {
            failed_name_ = name;
            failed_at_ = now;
            return nullptr;
        }
        failed_name_.reset();
        owner_pid_ = getpid();
        lost_ = false;
        origin_known_ = false;
        if (x_->XSetIOErrorExitHandler != nullptr) {
            x_->XSetIOErrorExitHandler(display_, &stay_alive, nullptr);
        }
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        has_randr_monitors_ = x_->XRRQueryExtension(display_, &event_base, &error_base) != 0 &&
                              x_->XRRQueryVersion(display_, &major, &minor) != 0 &&
                              (major > 1 || (major == 1 && minor >= 5));
        shm_usable_ = x_->XShmQueryExtension(display_) != 0;
        has_xtest_ = x_->XTestQueryExtension(display_, &event_base, &error_base, &major, &minor) != 0;
        return display_;
    }

    layout current_layout() {
        layout l;
        on_server([&](Display* d, error_trap& trap) { l = read_layout(d, trap); });
        return l;
    }

    // The monitors as RandR 1.5 lists the active ones; without RandR, or with
    // no active monitor, the root window as the one monitor. None when the
    // connection is lost.
    layout read_layout(Display* d, error_trap& trap) {
        layout l;
        const Window root = DefaultRootWindow(d);
        if (has_randr_monitors_) {
            int n = 0;
            std::unique_ptr<XRRMonitorInfo, monitors_deleter> list(
                x_->XRRGetMonitors(d, root, True, &n), monitors_deleter{x_});
            if (list != nullptr && n > 0) {
                l.monitors.assign(list.get(), list.get() + n);
                // Without a marked primary, the first one listed is.
                for (int i = 0; i < n; ++i) {
                    if (list.get()[i].primary) {
                        l.primary = static_cast<std::size_t>(i);
                        break;
                    }
                }
                for (auto& m : l.monitors) {
                    m.outputs = nullptr;  // freed with the list
                }
            }
        }
        if (l.empty() && !trap.connection_lost()) {
            Window root_return = 0;
            int x = 0, y = 0;
            unsigned w = 0, h = 0, border = 0, depth = 0;
            if (x_->XGetGeometry(d, root, &root_return, &x, &y, &w, &h, &border, &depth) != 0) {
                XRRMonitorInfo m{};
                m.width = static_cast<int>(w);
                m.height = static_cast<int>(h);
                l.monitors.push_back(m);
            }
        }
        if (trap.connection_lost()) {
            l.monitors.clear();
        }
        if (!l.empty()) {
            origin_x_ = l.origin_x();
            origin_y_ = l.origin_y();
            origin_known_ = true;
        }
        return l;
    }

    // The bounding box of the monitors, in screen coordinates.
    static rect bounds(const layout& l) {
        if (l.empty()) {
            return {};
        }
        std::int64_t x0 = std::numeric_limits<std::int64_t>::max(), y0 = x0;
        std::int64_t x1 = std::numeric_limits<std::int64_t>::min(), y1 = x1;
        for (const auto& m : l.monitors) {
            x0 = std::min<std::int64_t>(x0, m.x);
            y0 = std::min<std::int64_t>(y0, m.y);
            x1 = std::max<std::int64_t>(x1, std::int64_t{m.x} + m.width);
            y1 = std::max<std::int64_t>(y1, std::int64_t{m.y} + m.height);
        }
        return {static_cast<std::int32_t>(x0 - l.origin_x()), static_cast<std::int32_t>(y0 - l.origin_y()),
                static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)};
    }

    // Writes every byte of `bgra`: the screen where the root window has it,
    // zeros elsewhere and wherever it could not be read.
    void capture_from(Display* d, error_trap& trap, const rect& area, std::uint8_t* bgra,
                      std::size_t stride) {
        // `area` is in the screen coordinates of the layout the caller read
        // just before; the same primary origin puts it on the root window.
        if (!origin_known_) {
            read_layout(d, trap);
        }
        const std::int64_t ax = std::int64_t{area.left} + origin_x_;
        const std::int64_t ay = std::int64_t{area.top} + origin_y_;

        // Only the part of the box on the root window can be read; monitors
        // may extend past it, and the rest of the box stays black.
        std::int64_t x0 = ax, y0 = ay, x1 = ax + area.width, y1 = ay + area.height;
        Window root_return = 0;
        int gx = 0, gy = 0;
        unsigned gw = 0, gh = 0, border = 0, depth = 0;
        if (x_->XGetGeometry(d, DefaultRootWindow(d), &root_return, &gx, &gy, &gw, &gh, &border,
                             &depth) != 0) {
            x0 = std::max<std::int64_t>(x0, 0);
            y0 = std::max<std::int64_t>(y0, 0);
            x1 = std::min<std::int64_t>(x1, gw);
            y1 = std::min<std::int64_t>(y1, gh);
        } else {
            x1 = x0;
        }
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

    // Reads the root window's (x, y, w, h), which lies inside it, into dst.
    bool grab(Display* d, error_trap& trap, int x, int y, int w, int h, std::uint8_t* dst,
              std::size_t stride) {
        const int screen = DefaultScreen(d);
        Visual* visual = DefaultVisual(d, screen);
        const colormap_copy colormap = colormap_of(d, screen, visual);
        const Window root = DefaultRootWindow(d);
        if (shm_usable_) {
            if (!shm_.fits(w, h) &&
                !shm_.create(*x_, d, trap, visual, DefaultDepth(d, screen), w, h)) {
                // Remote servers and exhausted segment limits: plain requests
                // from now on.
                shm_usable_ = false;
            }
            if (shm_usable_) {
                trap.forget_errors();
                const Status ok = x_->XShmGetImage(d, root, shm_.get(), x, y, AllPlanes);
                if (ok != 0 && !trap.sync_failed()) {
                    convert(*shm_.get(), colormap.view(), dst, stride);
                    return true;
                }
                trap.forget_errors();
            }
        }
        image_ptr image(x_->XGetImage(d, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                      AllPlanes, ZPixmap));
        if (image == nullptr || trap.sync_failed()) {
            return false;
        }
        convert(*image, colormap.view(), dst, stride);
        return true;
    }

    colormap_copy colormap_of(Display* d, int screen, Visual* visual) const {
        colormap_copy out;
        const Colormap map = DefaultColormap(d, screen);
        if (visual->c_class == DirectColor) {
            // Each field of a pixel indexes the map on its own: entry i of
            // all three is read with the pixel whose every field is i.
            const unsigned long masks[3] = {visual->red_mask, visual->green_mask, visual->blue_mask};
            if (masks[0] == 0 || masks[1] == 0 || masks[2] == 0) {
                return out;
            }
            int shift[3];
            unsigned long top[3];
            for (int k = 0; k < 3; ++k) {
                shift[k] = std::countr_zero(masks[k]);
                top[k] = masks[k] >> shift[k];
            }
            std::vector<XColor> colors(std::max({top[0], top[1], top[2]}) + 1);
            for (unsigned long i = 0; i < colors.size(); ++i) {
                for (int k = 0; k < 3; ++k) {
                    colors[i].pixel |= std::min(i, top[k]) << shift[k];
                }
            }
            x_->XQueryColors(d, map, colors.data(), static_cast<int>(colors.size()));
            for (unsigned long i = 0; i < colors.size(); ++i) {
                if (i <= top[0]) out.red.push_back(static_cast<std::uint8_t>(colors[i].red >> 8));
                if (i <= top[1]) out.green.push_back(static_cast<std::uint8_t>(colors[i].green >> 8));
                if (i <= top[2]) out.blue.push_back(static_cast<std::uint8_t>(colors[i].blue >> 8));
            }
            return out;
        }
        if (visual->c_class == TrueColor) {
            return out;  // the pixels carry their colour in the masks
        }
        std::vector<XColor> colors(static_cast<std::size_t>(std::max(visual->map_entries, 1)));
        for (std::size_t i = 0; i < colors.size(); ++i) {
            colors[i].pixel = i;
        }
        x_->XQueryColors(d, map, colors.data(), static_cast<int>(colors.size()));
        out.indexed.reserve(colors.size());
        for (const XColor& c : colors) {
            out.indexed.push_back({static_cast<std::uint8_t>(c.blue >> 8),
                                   static_cast<std::uint8_t>(c.green >> 8),
                                   static_cast<std::uint8_t>(c.red >> 8)});
        }
        return out;
    }

    // Applies keyboard-mapping changes announced since the last call, so that
    // keysyms find the keys they are on now.
    void refresh_keymap(Display* d) {
        while (x_->XPending(d) > 0) {
            XEvent event;
            x_->XNextEvent(d, &event);
            if (event.type == MappingNotify) {
                x_->XRefreshKeyboardMapping(&event.xmapping);
            }
        }
    }

    void inject_mouse(Display* d, error_trap& trap, const mouse_record& m, std::optional<layout>& l) {
        if ((m.flags & mouse_flags::move) != 0) {
            if (!l) {
                l = read_layout(d, trap);
            }
            if (!l->empty()) {
                move_pointer(d, m, *l);
            }
        }
        inject_buttons(d, m.flags);
    }

    // Every record this module builds is absolute over the virtual screen
    // (ABSOLUTE | VIRTUALDESK), and maps back to pixels as Windows maps it:
    // pixel = floor(n * extent / 65536) from the virtual screen's corner. The
    // pointer stays on the virtual screen, which also keeps it inside X's
    // 16-bit coordinates.
    void move_pointer(Display* d, const mouse_record& m, const layout& l) {
        const rect vs = bounds(l);
        if (vs.width <= 0 || vs.height <= 0) {
            return;
        }
        std::int64_t x = vs.left + floor_div(std::int64_t{m.dx} * vs.width, 65536);
        std::int64_t y = vs.top + floor_div(std::int64_t{m.dy} * vs.height, 65536);
        x = std::clamp<std::int64_t>(x, vs.left, std::int64_t{vs.left} + vs.width - 1);
        y = std::clamp<std::int64_t>(y, vs.top, std::int64_t{vs.top} + vs.height - 1);
        x_->XTestFakeMotionEvent(d, DefaultScreen(d), static_cast<int>(x + l.origin_x()),
                                 static_cast<int>(y + l.origin_y()), CurrentTime);
    }

    void click(Display* d, unsigned button, bool press) {
        x_->XTestFakeButtonEvent(d, button, press ? True : False, CurrentTime);
    }

    // Buttons in the order Windows applies the flags (X buttons: 1 left,
    // 2 middle, 3 right). The module has no wheel or extra-button data to
    // send: such flags arrive with a mouseData of 0, which does nothing.
    void inject_buttons(Display* d, std::uint32_t flags) {
        namespace mf = mouse_flags;
        if (flags & mf::left_down) click(d, 1, true);
        if (flags & mf::left_up) click(d, 1, false);
        if (flags & mf::right_down) click(d, 3, true);
        if (flags & mf::right_up) click(d, 3, false);
        if (flags & mf::middle_down) click(d, 2, true);
        if (flags & mf::middle_up) click(d, 2, false);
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
        const KeyCode code = x_->XKeysymToKeycode(d, meaning->keysym);
        if (code == 0) {
            return;  // not on the current keyboard map
        }
        x_->XTestFakeKeyEvent(d, code, (k.flags & key_flags::key_up) != 0 ? False : True, CurrentTime);
    }

    const xlib* x_ = nullptr;  // set before the first connection
    Display* display_ = nullptr;
    pid_t owner_pid_ = 0;
    std::optional<std::string> failed_name_;
    std::chrono::steady_clock::time_point failed_at_{};
    bool lost_ = false;
    bool has_randr_monitors_ = false;
    bool has_xtest_ = false;
    bool shm_usable_ = false;
    shm_image shm_;
    bool origin_known_ = false;
    int origin_x_ = 0;
    int origin_y_ = 0;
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
