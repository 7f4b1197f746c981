// Which keyboard layout sway has active, asked over its IPC socket with a
// bounded wait (sway_layout.hpp).
#include "platform/wlroots/sway_layout.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace melvora::platform::wlroots {
namespace {

// i3's IPC framing, which sway keeps: magic, payload length, type (native
// byte order).
constexpr char ipc_magic[] = {'i', '3', '-', 'i', 'p', 'c'};
// Six magic bytes, with no terminating NUL because the array is a list of characters, plus two
// 32-bit words: 14 bytes.
constexpr std::size_t ipc_header = sizeof(ipc_magic) + 8;
constexpr std::uint32_t get_inputs = 100;
// Far above any seat's list of devices; a larger reply is not believed.
constexpr std::uint32_t max_reply = 8u << 20;
// Nesting deeper than sway ever writes is not its reply.
constexpr int max_depth = 32;

// Just enough JSON for GET_INPUTS: values are read or skipped in place.
class json_reader {
public:
    explicit json_reader(std::string_view text) : t_(text) {}

    // Whitespace is passed even when the answer is no, but the character itself stays unread, so a
    // failed peek or eat can be followed by a try for another kind of value.
    bool peek(char c) {
        space();
        return i_ < t_.size() && t_[i_] == c;
    }
    bool eat(char c) {
        if (!peek(c)) return false;
        ++i_;
        return true;
    }

    // Bytes outside escapes are copied as they stand, so UTF-8 text passes through unchanged.
    // Nothing is returned when no quote opens here or the text ends before the closing one.
    std::optional<std::string> string() {
        if (!eat('"')) return std::nullopt;
        std::string out;
        while (i_ < t_.size()) {
            const char c = t_[i_++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= t_.size()) break;
            const char e = t_[i_++];
            switch (e) {
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) return std::nullopt;
                    // The escapes d83d and de00 give 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. A
                    // high half without a low half right after it fails the whole string.
                    if (cp >= 0xd800 && cp < 0xdc00) {  // a surrogate pair
                        std::uint32_t low = 0;
                        if (!(eat_raw('\\') && eat_raw('u') && hex4(low)) || low < 0xdc00 || low >= 0xe000) {
                            return std::nullopt;
                        }
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                    }
                    utf8(cp, out);
                    break;
                }
                default: out += e; break;  // \" \\ \/
            }
        }
        return std::nullopt;
    }

    // Digits are taken only while the value is below 2^40, so the multiplication cannot overflow.
    // Digits of a longer number stay unread, and the enclosing array or object then fails on them.
    // Fractions and exponents are refused.
    std::optional<std::int64_t> integer() {
        space();
        const std::size_t start = i_;
        if (i_ < t_.size() && t_[i_] == '-') ++i_;
        std::int64_t v = 0;
        while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9' && v < (std::int64_t{1} << 40)) {
            v = v * 10 + (t_[i_++] - '0');
        }
        if (i_ == start || (i_ < t_.size() && (t_[i_] == '.' || t_[i_] == 'e' || t_[i_] == 'E'))) {
            return std::nullopt;
        }
        return t_[start] == '-' ? -v : v;
    }

    // Any value, read past.
    bool skip(int depth = 0) {
        // Each nested array or object passes depth + 1, which bounds the recursion and so the
        // stack a hostile or broken text can use.
        if (depth > max_depth) return false;
        if (peek('"')) return string().has_value();
        if (peek('[')) return array([&] { return skip(depth + 1); });
        if (peek('{')) return object([&](const std::string&) { return skip(depth + 1); });
        space();
        // Numbers, true, false and null are not checked, just passed up to the next delimiter. A
        // NUL byte stops the scan too, since strchr also matches its list's terminator.
        const std::size_t start = i_;
        while (i_ < t_.size() && std::strchr(",]}: \t\r\n", t_[i_]) == nullptr) ++i_;
        return i_ > start;
    }

    // `element()` for each element of an array.
    template <class F>
    bool array(F element) {
        // The callback must consume its element whole: the next thing looked for is a comma or the
        // closing bracket, and anything else fails the array.
        if (!eat('[')) return false;
        if (eat(']')) return true;
        do {
            if (!element()) return false;
        } while (eat(','));
        return eat(']');
    }
    // `member(key)` for each member of an object, to read its value.
    template <class F>
    bool object(F member) {
        if (!eat('{')) return false;
        if (eat('}')) return true;
        do {
            const auto key = string();
            if (!key || !eat(':') || !member(*key)) return false;
        } while (eat(','));
        return eat('}');
    }

private:
    void space() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\r' || t_[i_] == '\n')) ++i_;
    }
    // Unlike eat, this passes no whitespace: the second escape of a surrogate pair has to follow
    // the first directly.
    bool eat_raw(char c) {
        if (i_ >= t_.size() || t_[i_] != c) return false;
        ++i_;
        return true;
    }
    bool hex4(std::uint32_t& v) {
        // The subtraction cannot wrap, because i_ never moves past the end of the text.
        if (t_.size() - i_ < 4) return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = t_[i_++];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            v = v << 4 | static_cast<std::uint32_t>(d);
        }
        return true;
    }
    // The lead byte carries the length and the top bits, each later byte six more: U+00E9 becomes
    // c3 a9.
    static void utf8(std::uint32_t cp, std::string& out) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    // A view of the caller's text, which must outlive the reader.
    std::string_view t_;
    std::size_t i_ = 0;
};

// Closes the socket on every way out of the function holding it. A copy would close the same
// descriptor twice.
struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) close(fd);
    }
};

// Waits for `events` on `fd` until `deadline`.
bool ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Worked out afresh on each pass, so a poll interrupted by a signal resumes with the time
        // left and not the full wait. Less than a millisecond left counts as expired.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return (p.revents & events) != 0;
        if (r < 0 && errno != EINTR) return false;
    }
}

// A stream socket may hand over a message in pieces, so the loop goes on until all of it is in. It
// waits only when nothing is there to read; the peer closing early is a failure, and a size of 0
// succeeds without a read.
bool read_exactly(int fd, char* out, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    while (size > 0) {
        const ssize_t n = recv(fd, out, size, 0);
        if (n > 0) {
            out += n;
            size -= static_cast<std::size_t>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR) || !ready(fd, POLLIN, deadline)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::uint32_t> active_layout_in(std::string_view inputs_json, const std::vector<std::string>& names,
                                              std::uint32_t ours) {
    std::optional<std::uint32_t> found;
    json_reader r(inputs_json);
    const bool whole = r.array([&] {
        // Gathered first and judged only after the object ends, since its members may come in any
        // order.
        std::string type;
        std::vector<std::string> layouts;
        std::optional<std::int64_t> active;
        const bool read = r.object([&](const std::string& key) {
            if (key == "type") {
                auto s = r.string();
                if (s) type = std::move(*s);
                return s.has_value();
            }
            if (key == "xkb_layout_names") {
                return r.array([&] {
                    auto s = r.string();
                    if (s) layouts.push_back(std::move(*s));
                    return s.has_value();
                });
            }
            if (key == "xkb_active_layout_index") {
                active = r.integer();
                return active.has_value();
            }
            return r.skip();
        });
        // The names must match in number, order and spelling. With two names and `ours` 0, a
        // matching keyboard at index 1 gives 1, while one at 0 or 2 is passed over. The range
        // check also makes the cast below lossless.
        if (read && !found && type == "keyboard" && layouts == names && active && *active >= 0 &&
            *active < static_cast<std::int64_t>(names.size()) && *active != ours) {
            found = static_cast<std::uint32_t>(*active);
        }
        return read;
    });
    // The array is read to its closing bracket even after a match, so a reply cut short or
    // malformed further on gives nothing.
    return whole ? found : std::nullopt;
}

std::optional<std::string> sway_inputs(std::chrono::milliseconds timeout) {
    const char* path = std::getenv("SWAYSOCK");
    sockaddr_un address{};
    // A path that exactly fills sun_path is refused as well, which leaves room for the NUL that
    // strcpy writes below.
    if (path == nullptr || *path == '\0' || std::strlen(path) >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path);
    // Non-blocking, so that send and recv report EAGAIN and the waiting happens in ready(), where
    // the deadline bounds it.
    const fd_closer s{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    // A listening Unix socket accepts at once or refuses; a full backlog
    // (EAGAIN) is no sway to wait for.
    if (s.fd < 0 || connect(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return std::nullopt;
    }
    // One deadline covers sending the request and reading both parts of the reply, so the timeout
    // is not granted anew to each step.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char header[ipc_header];
    std::memcpy(header, ipc_magic, sizeof(ipc_magic));
    // The request has no payload, so its length is 0 and the header is the whole message.
    const std::uint32_t request[2] = {0, get_inputs};
    std::memcpy(header + sizeof(ipc_magic), request, sizeof(request));
    std::size_t sent = 0;
    while (sent < sizeof(header)) {
        // MSG_NOSIGNAL turns a connection closed by the other side into an error return; otherwise
        // SIGPIPE could end the whole process.
        const ssize_t n = send(s.fd, header + sent, sizeof(header) - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if ((n < 0 && errno != EAGAIN && errno != EINTR) || !ready(s.fd, POLLOUT, deadline)) {
            return std::nullopt;
        }
    }
    char reply_header[ipc_header];
    if (!read_exactly(s.fd, reply_header, sizeof(reply_header), deadline) ||
        std::memcmp(reply_header, ipc_magic, sizeof(ipc_magic)) != 0) {
        return std::nullopt;
    }
    // Copied out rather than read in place: the words start at offset 6, which is not aligned for
    // 32-bit access.
    std::uint32_t framing[2];
    std::memcpy(framing, reply_header + sizeof(ipc_magic), sizeof(framing));
    // The length is checked before it sizes the allocation below, so a wrong header cannot ask for
    // more than 8 MiB.
    if (framing[1] != get_inputs || framing[0] > max_reply) {
        return std::nullopt;
    }
    std::string payload(framing[0], '\0');
    if (!read_exactly(s.fd, payload.data(), payload.size(), deadline)) {
        return std::nullopt;
    }
    // An empty payload is returned as an empty string; active_layout_in finds no array in it and
    // gives nothing.
    return payload;
}

}  // namespace melvora::platform::wlroots
