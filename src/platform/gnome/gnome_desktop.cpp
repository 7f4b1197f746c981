// The GNOME desktop's life: its answers on the layout, the connection to
// mutter made and dropped, the remote-desktop session started over the
// current layout and stopped, the keeper thread that lets idle sessions go,
// what a stuck mutter or a fork leaves, and the lock every call takes. What
// it keeps between calls, and why, is gnome_desktop.hpp's opening.
#include "platform/gnome/gnome_desktop.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/gnome/pipewire_library.hpp"
#include "platform/linux/backends.hpp"
#include "platform/linux/sdbus_library.hpp"

namespace melvora::platform::gnome {
namespace {

// A capture session left alone this long is ended, and the remote-desktop
// session too once no call has come for as long and nothing the module
// pressed is held: while kept, mutter records every moving frame into the
// streams (1.6-2.4 cores more with a 1080p monitor animating, measured on
// 43.8, 48.7 and 51); made again, they cost mutter about one capture's work,
// and the next call no more than a first call. A script that polls every
// second or two keeps them.
constexpr auto idle_release = std::chrono::seconds(3);
// How often the keeper thread looks at the clock and the bus while anything
// is kept.
constexpr auto keeper_tick = std::chrono::milliseconds(250);
// How often a desktop that is not there (no mutter on the bus, a refused
// session) is looked for again.
constexpr auto retry_interval = std::chrono::seconds(1);

}  // namespace

gnome_desktop::gnome_desktop() {
    // A fork while the keeper thread holds the lock would leave the
    // child's copy locked for good; the child has no keeper.
    instance_ = this;
    pthread_atfork([] { instance_->mutex_.lock(); }, [] { instance_->mutex_.unlock(); },
                   [] { instance_->mutex_.unlock(); });
}

bool gnome_desktop::usable() {
    const std::lock_guard lock(mutex_);
    forget_after_fork();
    if (conn_ != nullptr && conn_->has_session() && !conn_->session_closed()) {
        return true;
    }
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland == nullptr || *wayland == '\0') {
        return false;
    }
    ready();
    return present_;
}

rect gnome_desktop::virtual_screen() {
    const std::lock_guard lock(mutex_);
    const auto l = ready();
    if (!l || l->empty()) {
        return {};
    }
    const rect box = bounds_of(*l);
    const auto& p = l->monitors[l->primary];
    return {box.left - p.x, box.top - p.y, box.width, box.height};
}

std::vector<monitor> gnome_desktop::monitors() {
    const std::lock_guard lock(mutex_);
    std::vector<monitor> out;
    const auto l = ready();
    if (!l) {
        return out;
    }
    for (std::size_t i = 0; i < l->monitors.size(); ++i) {
        const auto& m = l->monitors[i];
        const auto& p = l->monitors[l->primary];
        out.push_back(monitor{m.x - p.x, m.y - p.y, m.width, m.height,
                              static_cast<std::uint8_t>(i == l->primary ? 1 : 0)});
    }
    return out;
}

void gnome_desktop::keep_watch() {
    if (keeper_running_) {
        return;
    }
    try {
        std::thread([this] { keeper(); }).detach();
        keeper_running_ = true;
    } catch (const std::system_error&) {
    }
}

void gnome_desktop::keeper() {
    for (;;) {
        std::this_thread::sleep_for(keeper_tick);
        const std::lock_guard lock(mutex_);
        if (!release_idle()) {
            keeper_running_ = false;
            return;
        }
    }
}

bool gnome_desktop::release_idle() {
    if (conn_ == nullptr) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!conn_->dispatch()) {
        drop();
        return false;
    }
    if (conn_->capturing() && (conn_->capture_closed() || now - last_capture_ >= idle_release)) {
        release_capture();
    }
    if (conn_->has_session() &&
        (conn_->session_closed() || (now - last_call_ >= idle_release && held_.empty()))) {
        // A session mutter closed has released what it held.
        conn_->stop_session();
        held_.clear();
        primed_ = false;
    }
    if (conn_->timed_out()) {
        drop();  // mutter is stuck: the next call starts afresh
        return false;
    }
    return conn_->capturing() || conn_->has_session();
}

void gnome_desktop::release_capture() {
    if (conn_ != nullptr) {
        conn_->stop_capture();
    }
    kept_.clear();
    kept_targets_.clear();
}

std::optional<mutter_layout> gnome_desktop::ready() {
    forget_after_fork();
    last_call_ = std::chrono::steady_clock::now();
    settle();
    if (stuck_in_this_call()) {
        return std::nullopt;
    }
    if (failed_ && std::chrono::steady_clock::now() - failed_at_ < retry_interval) {
        return std::nullopt;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (conn_ == nullptr && !open()) {
            if (stuck_in_this_call()) {
                return std::nullopt;
            }
            return note_failure();
        }
        std::optional<mutter_layout> l;
        if (conn_->dispatch()) {
            l = current_layout(*conn_);
        }
        if (settle()) {
            return std::nullopt;
        }
        if (!l) {
            drop();  // the connection broke, or mutter left the bus
            continue;
        }
        if (l->empty()) {
            failed_ = false;
            return l;
        }
        const auto targets = stream_targets(*l);
        if (!conn_->has_session() || conn_->session_closed() || conn_->targets() != targets) {
            primed_ = false;
            held_.clear();  // the old session, ended, released them
            if (!conn_->start_session(targets)) {
                if (settle()) {
                    return std::nullopt;
                }
                return note_failure();  // refused: a locked screen
            }
            keep_watch();
        }
        failed_ = false;
        return l;
    }
    return note_failure();
}

bool gnome_desktop::settle() {
    if (conn_ == nullptr || !conn_->timed_out()) {
        return false;
    }
    drop();
    stuck_call_ = current_call();
    stuck_ = true;
    return true;
}

bool gnome_desktop::stuck_in_this_call() const { return stuck_ && stuck_call_ == current_call(); }

std::optional<mutter_layout> gnome_desktop::note_failure() {
    failed_ = true;
    failed_at_ = std::chrono::steady_clock::now();
    return std::nullopt;
}

bool gnome_desktop::open() {
    present_ = false;
    bus_ = loaded_sdbus_library();
    if (bus_ == nullptr) {
        return false;  // the bus cannot be asked: not known to be GNOME
    }
    conn_ = mutter_connection::open(*bus_);
    if (conn_ == nullptr || !conn_->mutter_present()) {
        settle();  // the bus itself did not answer
        conn_.reset();
        return false;
    }
    present_ = true;
    pw_ = loaded_pipewire_library();
    if (pw_ == nullptr) {
        // Absolute moves need a screen-cast stream, captures its frames:
        // without PipeWire nothing would work. The connection is made
        // again on the next attempt, to see whether mutter is still there.
        conn_.reset();
        return false;
    }
    owner_pid_ = getpid();
    return true;
}

void gnome_desktop::drop() {
    release_capture();
    conn_.reset();
    keeps_area_.reset();
    primed_ = false;
    held_.clear();
}

void gnome_desktop::forget_after_fork() {
    if (owner_pid_ == 0 || owner_pid_ == getpid()) {
        return;
    }
    for (auto& frames : kept_) {
        frames->abandon();
    }
    kept_.clear();
    kept_targets_.clear();
    if (conn_ != nullptr) {
        conn_->abandon();
        conn_.reset();
    }
    keeps_area_.reset();
    primed_ = false;
    held_.clear();
    keeper_running_ = false;  // the parent's thread is not in this process
    failed_ = false;
    owner_pid_ = 0;
}

}  // namespace melvora::platform::gnome

namespace melvora::platform {

desktop* gnome_backend() {
    // Never destroyed: stopping a session from an exit handler could meet a
    // bus that is already gone, and mutter ends the session when the
    // connection closes with the process anyway.
    static gnome::gnome_desktop* const d = new gnome::gnome_desktop;
    return d->usable() ? d : nullptr;
}

}  // namespace melvora::platform
