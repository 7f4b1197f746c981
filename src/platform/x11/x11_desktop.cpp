// The desktop on an X11 server.
//
// OS calls: Xlib (XOpenDisplay, XGetGeometry, XGetImage, XQueryPointer,
// XQueryColors, XKeysymToKeycode, XSync, error handlers), MIT-SHM
// (XShmCreateImage, XShmAttach, XShmGetImage, XShmDetach with SysV shmget /
// shmat / shmdt / shmctl), RandR 1.5 (XRRGetMonitors) and XTest
// (XTestFakeMotionEvent, XTestFakeButtonEvent, XTestFakeKeyEvent).
//
// Coordinates keep the Windows convention: the screen origin is the primary
// monitor's top-left corner, so root point = screen point + primary origin.
// The virtual screen is the bounding box of the monitors.
//
// The connection is opened on first use from $DISPLAY, so the module imports
// and searches on a machine without a display; with no display (or one that
// cannot be opened) the desktop is empty: no monitors, a virtual screen of size
// 0, captures of zeros, input dropped.
//
// X errors never end the process from here. Protocol errors (a failed
// XShmAttach on a remote server, an XGetImage racing a screen resize) are
// caught by a handler installed only while one of our calls runs, and the
// call degrades: shared memory is given up for plain XGetImage, a failed read
// leaves zeros. A lost connection (the server went away) is Xlib's "I/O
// error", which by default exits the process; with libX11 1.7 or later the
// handler and the per-display exit handler both return, the failing call
// unwinds with empty results, and a later call connects afresh.
// With an older libX11 Xlib still exits the process after our handler runs:
// there is no way to survive it there short of a longjmp out of Xlib.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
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
#include "platform/x11/image_convert.hpp"

namespace melvora::platform {
namespace {

// ---------------------------------------------------------------------------
// Error trapping

// Xlib's error handlers are process-wide. While a trap is alive, errors on our
// connection are recorded and swallowed; errors on any other connection go to
// the handler that was installed before, as if we were not there.
class error_trap {
public:
    // Our calls never nest traps; one made inside another would only watch.
    explicit error_trap(Display* d) : display_here_(d), installs_(display_ == nullptr) {
        if (installs_) {
            display_ = d;
            first_error_ = 0;
            io_failed_ = false;
            previous_ = XSetErrorHandler(&on_error);
            previous_io_ = XSetIOErrorHandler(&on_io_error);
        }
    }
    error_trap(const error_trap&) = delete;
    error_trap& operator=(const error_trap&) = delete;
    ~error_trap() {
        if (installs_) {
            XSetErrorHandler(previous_);
            XSetIOErrorHandler(previous_io_);
            display_ = nullptr;
        }
    }

    // Waits until the server has processed everything sent so far, so that
    // errors caused by it have arrived; then reports whether any did.
    bool sync_failed() {
        XSync(display_here_, False);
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

    Display* display_here_;
    bool installs_;
};

#ifdef MELVORA_HAVE_XIO_EXIT_HANDLER
// Returning instead of exiting leaves the connection marked dead: every later
// Xlib call on it fails at once without touching the socket.
void stay_alive(Display*, void*) {}
#endif

// ---------------------------------------------------------------------------
// RAII for Xlib allocations

struct image_deleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using image_ptr = std::unique_ptr<XImage, image_deleter>;

struct monitors_deleter {
    void operator()(XRRMonitorInfo* m) const { XRRFreeMonitors(m); }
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
    bool create(Display* d, error_trap& trap, Visual* visual, int depth, int w, int h) {
        release();
        display_ = d;
        image_ = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &info_,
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
        const Bool sent = XShmAttach(d, &info_);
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
            XShmDetach(display_, &info_);
            XSync(display_, False);  // the server must let go before we do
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

    Display* display_ = nullptr;
    XImage* image_ = nullptr;
    XShmSegmentInfo info_{0, -1, nullptr, False};
    bool attached_ = false;
    bool removed_ = false;
};

// ---------------------------------------------------------------------------
// Pixel conversion

// Writes `image` into `dst`, rows `dst_stride` bytes apart; `colours` holds
// B, G, R per pixel value for palette visuals and is empty otherwise.
void convert(XImage& image, x11::palette colours, std::uint8_t* dst, std::size_t dst_stride) {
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
    // Pixels of fewer than 8 bits (monochrome and 16-colour screens): rare
    // enough for Xlib's own per-pixel accessor.
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* d = dst + y * dst_stride;
        for (int x = 0; x < image.width; ++x, d += 4) {
            const unsigned long pixel = XGetPixel(&image, x, y);
            if (!colours.empty()) {
                const auto& c = colours[std::min<std::size_t>(pixel, colours.size() - 1)];
                std::memcpy(d, c.data(), 3);
            } else {
                std::memset(d, pixel != 0 ? 0xff : 0, 3);
            }
            d[3] = 0;
        }
    }
}

void zero_rows(std::uint8_t* dst, std::size_t stride, std::int64_t rows) {
    if (rows > 0) {
        std::memset(dst, 0, stride * static_cast<std::size_t>(rows));
    }
}

// ---------------------------------------------------------------------------
// Virtual-key codes to keysyms (US layout for the punctuation keys)

KeySym keysym_for(std::uint16_t vk, bool extended) {
    if (vk >= '0' && vk <= '9') {
        return XK_0 + (vk - '0');
    }
    if (vk >= 'A' && vk <= 'Z') {
        return XK_a + (vk - 'A');  // the key itself; Shift decides the case
    }
    if (vk >= 0x60 && vk <= 0x69) {
        return XK_KP_0 + (vk - 0x60);
    }
    if (vk >= 0x70 && vk <= 0x87) {
        return XK_F1 + (vk - 0x70);
    }
    switch (vk) {
        case 0x03: return XK_Cancel;
        case 0x08: return XK_BackSpace;
        case 0x09: return XK_Tab;
        case 0x0C: return XK_Clear;
        case 0x0D: return extended ? XK_KP_Enter : XK_Return;
        // The generic modifiers: the extended flag names the right-hand key.
        case 0x10: return XK_Shift_L;
        case 0x11: return extended ? XK_Control_R : XK_Control_L;
        case 0x12: return extended ? XK_Alt_R : XK_Alt_L;
        case 0x13: return XK_Pause;
        case 0x14: return XK_Caps_Lock;
        case 0x1B: return XK_Escape;
        case 0x20: return XK_space;
        case 0x21: return XK_Prior;
        case 0x22: return XK_Next;
        case 0x23: return XK_End;
        case 0x24: return XK_Home;
        case 0x25: return XK_Left;
        case 0x26: return XK_Up;
        case 0x27: return XK_Right;
        case 0x28: return XK_Down;
        case 0x29: return XK_Select;
        case 0x2A: return XK_Print;
        case 0x2B: return XK_Execute;
        case 0x2C: return XK_Print;  // VK_SNAPSHOT
        case 0x2D: return XK_Insert;
        case 0x2E: return XK_Delete;
        case 0x2F: return XK_Help;
        case 0x5B: return XK_Super_L;
        case 0x5C: return XK_Super_R;
        case 0x5D: return XK_Menu;
        case 0x5F: return XF86XK_Sleep;
        case 0x6A: return XK_KP_Multiply;
        case 0x6B: return XK_KP_Add;
        case 0x6C: return XK_KP_Separator;
        case 0x6D: return XK_KP_Subtract;
        case 0x6E: return XK_KP_Decimal;
        case 0x6F: return XK_KP_Divide;
        case 0x90: return XK_Num_Lock;
        case 0x91: return XK_Scroll_Lock;
        case 0xA0: return XK_Shift_L;
        case 0xA1: return XK_Shift_R;
        case 0xA2: return XK_Control_L;
        case 0xA3: return XK_Control_R;
        case 0xA4: return XK_Alt_L;
        case 0xA5: return XK_Alt_R;
        case 0xA6: return XF86XK_Back;
        case 0xA7: return XF86XK_Forward;
        case 0xA8: return XF86XK_Refresh;
        case 0xA9: return XF86XK_Stop;
        case 0xAA: return XF86XK_Search;
        case 0xAB: return XF86XK_Favorites;
        case 0xAC: return XF86XK_HomePage;
        case 0xAD: return XF86XK_AudioMute;
        case 0xAE: return XF86XK_AudioLowerVolume;
        case 0xAF: return XF86XK_AudioRaiseVolume;
        case 0xB0: return XF86XK_AudioNext;
        case 0xB1: return XF86XK_AudioPrev;
        case 0xB2: return XF86XK_AudioStop;
        case 0xB3: return XF86XK_AudioPlay;
        case 0xB4: return XF86XK_Mail;
        case 0xB5: return XF86XK_AudioMedia;
        case 0xB6: return XF86XK_MyComputer;
        case 0xB7: return XF86XK_Calculator;
        case 0xBA: return XK_semicolon;     // VK_OEM_1
        case 0xBB: return XK_equal;         // VK_OEM_PLUS
        case 0xBC: return XK_comma;         // VK_OEM_COMMA
        case 0xBD: return XK_minus;         // VK_OEM_MINUS
        case 0xBE: return XK_period;        // VK_OEM_PERIOD
        case 0xBF: return XK_slash;         // VK_OEM_2
        case 0xC0: return XK_grave;         // VK_OEM_3
        case 0xDB: return XK_bracketleft;   // VK_OEM_4
        case 0xDC: return XK_backslash;     // VK_OEM_5
        case 0xDD: return XK_bracketright;  // VK_OEM_6
        case 0xDE: return XK_apostrophe;    // VK_OEM_7
        case 0xE2: return XK_less;          // VK_OEM_102, the extra key of ISO keyboards
        default: return NoSymbol;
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
    rect virtual_screen() override {
        Display* d = connection();
        if (d == nullptr) {
            return {};
        }
        error_trap trap(d);
        const layout l = read_layout(d, trap);
        settle(trap);
        return bounds(l);
    }

    std::vector<monitor> monitors() override {
        std::vector<monitor> out;
        Display* d = connection();
        if (d == nullptr) {
            return out;
        }
        error_trap trap(d);
        const layout l = read_layout(d, trap);
        settle(trap);
        for (std::size_t i = 0; i < l.monitors.size(); ++i) {
            const XRRMonitorInfo& m = l.monitors[i];
            out.push_back(monitor{m.x - l.origin_x(), m.y - l.origin_y(), m.width, m.height,
                                  static_cast<std::uint8_t>(i == l.primary ? 1 : 0)});
        }
        return out;
    }

    void capture(const rect& area, std::uint8_t* bgra) override {
        const std::size_t stride = static_cast<std::size_t>(area.width) * 4;
        Display* d = connection();
        if (d == nullptr) {
            zero_rows(bgra, stride, area.height);
            return;
        }
        error_trap trap(d);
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
        if (XGetGeometry(d, DefaultRootWindow(d), &root_return, &gx, &gy, &gw, &gh, &border,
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
            settle(trap);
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
        settle(trap);
    }

    void send_input(std::span<const input_record> records) override {
        Display* d = input_connection();
        if (d == nullptr) {
            return;
        }
        error_trap trap(d);
        refresh_keymap(d);
        std::optional<layout> l;  // read once per batch, when a record needs it
        for (const input_record& r : records) {
            if (r.type == input_record::kind::mouse) {
                inject_mouse(d, trap, r.mouse, l);
            } else {
                inject_key(d, r.key);
            }
        }
        settle(trap);  // processed by the server when we return
    }

    void mouse_button(std::uint32_t flags) override {
        Display* d = input_connection();
        if (d == nullptr) {
            return;
        }
        error_trap trap(d);
        inject_buttons(d, flags, 0);
        settle(trap);
    }

private:
    // Every call ends here: once the server has processed what we sent, and
    // with a lost connection noted for the next call to replace.
    void settle(error_trap& trap) {
        trap.sync_failed();
        lost_ = lost_ || trap.connection_lost();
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
                error_trap trap(display_);
                XCloseDisplay(display_);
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
        // A display that could not be opened is tried again, so that a server
        // started (or restarted) later is found; but at most once a second
        // while $DISPLAY names the same one: Xlib prints a line for some
        // failures, and a connection to an unreachable host can take long.
        const auto now = std::chrono::steady_clock::now();
        if (failed_name_ && *failed_name_ == name && now - failed_at_ < std::chrono::seconds(1)) {
            return nullptr;
        }
        display_ = XOpenDisplay(name);
        if (display_ == nullptr) {
            failed_name_ = name;
            failed_at_ = now;
            return nullptr;
        }
        failed_name_.reset();
        owner_pid_ = getpid();
        lost_ = false;
        origin_known_ = false;
#ifdef MELVORA_HAVE_XIO_EXIT_HANDLER
        XSetIOErrorExitHandler(display_, &stay_alive, nullptr);
#endif
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        has_randr_monitors_ = XRRQueryExtension(display_, &event_base, &error_base) != 0 &&
                              XRRQueryVersion(display_, &major, &minor) != 0 &&
                              (major > 1 || (major == 1 && minor >= 5));
        shm_usable_ = XShmQueryExtension(display_) != 0;
        has_xtest_ = XTestQueryExtension(display_, &event_base, &error_base, &major, &minor) != 0;
        return display_;
    }

    Display* input_connection() {
        Display* d = connection();
        return d != nullptr && has_xtest_ ? d : nullptr;
    }

    // The monitors as RandR 1.5 lists the active ones; without RandR, or with
    // no active monitor, the root window as the one monitor.
    layout read_layout(Display* d, error_trap& trap) {
        layout l;
        const Window root = DefaultRootWindow(d);
        if (has_randr_monitors_) {
            int n = 0;
            std::unique_ptr<XRRMonitorInfo, monitors_deleter> list(XRRGetMonitors(d, root, True, &n));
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
            if (XGetGeometry(d, root, &root_return, &x, &y, &w, &h, &border, &depth) != 0) {
                XRRMonitorInfo m{};
                m.width = static_cast<int>(w);
                m.height = static_cast<int>(h);
                l.monitors.push_back(m);
            }
        }
        if (trap.connection_lost()) {
            lost_ = true;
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

    // Reads the root window's (x, y, w, h), which lies inside it, into dst.
    bool grab(Display* d, error_trap& trap, int x, int y, int w, int h, std::uint8_t* dst,
              std::size_t stride) {
        const int screen = DefaultScreen(d);
        Visual* visual = DefaultVisual(d, screen);
        const auto palette = palette_of(d, screen, visual);
        const Window root = DefaultRootWindow(d);
        if (shm_usable_) {
            if (!shm_.fits(w, h) &&
                !shm_.create(d, trap, visual, DefaultDepth(d, screen), w, h)) {
                // Remote servers and exhausted segment limits: plain requests
                // from now on.
                shm_usable_ = false;
            }
            if (shm_usable_) {
                trap.forget_errors();
                const Status ok = XShmGetImage(d, root, shm_.get(), x, y, AllPlanes);
                if (ok != 0 && !trap.sync_failed()) {
                    convert(*shm_.get(), palette, dst, stride);
                    return true;
                }
                trap.forget_errors();
            }
        }
        image_ptr image(XGetImage(d, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                  AllPlanes, ZPixmap));
        if (image == nullptr || trap.sync_failed()) {
            return false;
        }
        convert(*image, palette, dst, stride);
        return true;
    }

    // B, G, R per pixel value of a palette visual's colormap; empty for
    // TrueColor and DirectColor, whose pixels carry their colour in the masks.
    static std::vector<std::array<std::uint8_t, 3>> palette_of(Display* d, int screen, Visual* visual) {
        std::vector<std::array<std::uint8_t, 3>> out;
        if (visual->c_class == TrueColor || visual->c_class == DirectColor) {
            return out;
        }
        std::vector<XColor> colors(static_cast<std::size_t>(std::max(visual->map_entries, 1)));
        for (std::size_t i = 0; i < colors.size(); ++i) {
            colors[i].pixel = i;
        }
        XQueryColors(d, DefaultColormap(d, screen), colors.data(), static_cast<int>(colors.size()));
        out.reserve(colors.size());
        for (const XColor& c : colors) {
            out.push_back({static_cast<std::uint8_t>(c.blue >> 8), static_cast<std::uint8_t>(c.green >> 8),
                           static_cast<std::uint8_t>(c.red >> 8)});
        }
        return out;
    }

    // Applies keyboard-mapping changes announced since the last call, so that
    // keysyms find the keys they are on now.
    static void refresh_keymap(Display* d) {
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
            }
        }
    }

    void inject_mouse(Display* d, error_trap& trap, const mouse_record& m, std::optional<layout>& l) {
        namespace mf = mouse_flags;
        if ((m.flags & mf::move) != 0) {
            if (!l) {
                l = read_layout(d, trap);
            }
            if (!l->empty()) {
                move_pointer(d, m, *l);
            }
        }
        inject_buttons(d, m.flags, m.mouse_data);
    }

    // Absolute records map back to pixels as Windows maps them: pixel =
    // floor(n * extent / 65536) over the virtual screen (VIRTUALDESK) or the
    // primary monitor. Relative records move by dx, dy pixels, as with
    // pointer acceleration off. Either way the pointer stays on the virtual
    // screen, which also keeps it inside X's 16-bit coordinates.
    static void move_pointer(Display* d, const mouse_record& m, const layout& l) {
        namespace mf = mouse_flags;
        const rect vs = bounds(l);
        if (vs.width <= 0 || vs.height <= 0) {
            return;
        }
        std::int64_t x = 0, y = 0;  // screen coordinates
        if ((m.flags & mf::absolute) != 0) {
            const XRRMonitorInfo& p = l.monitors[l.primary];
            const rect base = (m.flags & mf::virtual_desk) != 0 ? vs : rect{0, 0, p.width, p.height};
            if (base.width <= 0 || base.height <= 0) {
                return;
            }
            x = base.left + floor_div(std::int64_t{m.dx} * base.width, 65536);
            y = base.top + floor_div(std::int64_t{m.dy} * base.height, 65536);
        } else {
            Window root_return = 0, child = 0;
            int rx = 0, ry = 0, wx = 0, wy = 0;
            unsigned mask = 0;
            if (XQueryPointer(d, DefaultRootWindow(d), &root_return, &child, &rx, &ry, &wx, &wy,
                              &mask) == 0) {
                return;  // the pointer is on another X screen
            }
            x = std::int64_t{rx} - l.origin_x() + m.dx;
            y = std::int64_t{ry} - l.origin_y() + m.dy;
        }
        x = std::clamp<std::int64_t>(x, vs.left, std::int64_t{vs.left} + vs.width - 1);
        y = std::clamp<std::int64_t>(y, vs.top, std::int64_t{vs.top} + vs.height - 1);
        XTestFakeMotionEvent(d, DefaultScreen(d), static_cast<int>(x + l.origin_x()),
                             static_cast<int>(y + l.origin_y()), CurrentTime);
    }

    static void click(Display* d, unsigned button, bool press) {
        XTestFakeButtonEvent(d, button, press ? True : False, CurrentTime);
    }

    // Buttons in the order Windows applies the flags. X buttons: 1 left,
    // 2 middle, 3 right, 4/5 wheel up/down, 6/7 wheel left/right, 8/9 back
    // and forward.
    static void inject_buttons(Display* d, std::uint32_t flags, std::uint32_t data) {
        namespace mf = mouse_flags;
        if (flags & mf::left_down) click(d, 1, true);
        if (flags & mf::left_up) click(d, 1, false);
        if (flags & mf::right_down) click(d, 3, true);
        if (flags & mf::right_up) click(d, 3, false);
        if (flags & mf::middle_down) click(d, 2, true);
        if (flags & mf::middle_up) click(d, 2, false);
        for (const std::uint32_t f : {mf::xbutton_down, mf::xbutton_up}) {
            if (flags & f) {
                if (data & 1) click(d, 8, f == mf::xbutton_down);
                if (data & 2) click(d, 9, f == mf::xbutton_down);
            }
        }
        // mouseData is a signed delta in multiples of 120 per notch; what is
        // left of a notch is lost, as a delta of 0 moves nothing.
        const auto notches = [&](unsigned positive, unsigned negative) {
            const std::int32_t delta = static_cast<std::int32_t>(data);
            const unsigned button = delta > 0 ? positive : negative;
            for (std::int32_t i = 0; i < std::abs(delta / 120); ++i) {
                click(d, button, true);
                click(d, button, false);
            }
        };
        if (flags & mf::wheel) notches(4, 5);
        if (flags & mf::hwheel) notches(7, 6);
    }

    static void inject_key(Display* d, const key_record& k) {
        // These name the key by the scan code or character in wScan, which
        // this module leaves 0: there is nothing to press.
        if ((k.flags & (key_flags::unicode | key_flags::scan_code)) != 0) {
            return;
        }
        const KeySym sym = keysym_for(k.virtual_key, (k.flags & key_flags::extended_key) != 0);
        if (sym == NoSymbol) {
            return;
        }
        const KeyCode code = XKeysymToKeycode(d, sym);
        if (code == 0) {
            return;  // not on the current keyboard map
        }
        XTestFakeKeyEvent(d, code, (k.flags & key_flags::key_up) != 0 ? False : True, CurrentTime);
    }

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

desktop& process_desktop() {
    // Never destroyed: closing the connection from an exit handler could meet
    // a server that is already gone, and the kernel releases the socket and
    // the (already removed) segment anyway.
    static x11_desktop* const d = new x11_desktop;
    return *d;
}

}  // namespace melvora::platform
