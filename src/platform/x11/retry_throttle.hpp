// When a display that could not be opened is tried again. Pure bookkeeping,
// apart from the connection so that it can be tested without a server.
//
// A display that failed is retried, so that a server started (or restarted)
// later is found; but not on every call: an unreachable host can take the
// TCP connect timeout to fail, with the interpreter lock held, and Xlib
// prints a line for some failures. So the wait counts from the end of the
// failed attempt, and doubles with each failure in a row (1 s, 2 s, 4 s ...
// up to 30 s); a success starts it afresh. A different display name (the
// process changed $DISPLAY) is tried at once, with waits of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

namespace melvora::platform::x11 {

class retry_throttle {
public:
    using clock = std::chrono::steady_clock;

    static constexpr clock::duration first_wait = std::chrono::seconds(1);
    static constexpr clock::duration longest_wait = std::chrono::seconds(30);

    // Whether `name` may be tried at `now`.
    bool may_try(std::string_view name, clock::time_point now) const {
        return failures_ == 0 || name != name_ || now - failed_at_ >= wait();
    }

    // An attempt on `name` failed; `end` is when it returned.
    void failed(std::string_view name, clock::time_point end) {
        if (failures_ == 0 || name != name_) {
            name_.assign(name);
            failures_ = 0;
        }
        if (failures_ < 32) {  // far past the longest wait
            ++failures_;
        }
        failed_at_ = end;
    }

    void succeeded() {
        failures_ = 0;
        name_.clear();
    }

    // How long after the last failure the next attempt waits.
    clock::duration wait() const {
        if (failures_ == 0) {
            return clock::duration::zero();
        }
        clock::duration w = first_wait;
        for (int i = 1; i < failures_ && w < longest_wait; ++i) {
            w *= 2;
        }
        return std::min(w, longest_wait);
    }

private:
    std::string name_;
    int failures_ = 0;
    clock::time_point failed_at_{};
};

}  // namespace melvora::platform::x11
