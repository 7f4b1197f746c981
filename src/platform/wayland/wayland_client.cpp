/*
 * Fills the function table on the first call and keeps the outcome, success or failure, in a
 * function-local static, so a failed load is not retried and concurrent first callers wait for one
 * result.
 */
#include "platform/wayland/wayland_client.hpp"

#include <optional>

#include "platform/linux/shared_library.hpp"

namespace melvora::platform::wayland {
namespace {

std::optional<client_library> load() {
    shared_library library = shared_library::open("libwayland-client.so.0");
    if (!library) {
        return std::nullopt;
    }
    client_library table;
#define MELVORA_WAYLAND_RESOLVE(ret, name, args) \
    if (!library.resolve(#name, table.name)) {   \
        return std::nullopt;                     \
    }
    // Expands to one lookup per listed function, so adding a name to the list also makes it
    // required.
    MELVORA_WAYLAND_FUNCTIONS(MELVORA_WAYLAND_RESOLVE)
#undef MELVORA_WAYLAND_RESOLVE
    // Connections and proxies made through it live as long as the process.
    library.keep_loaded();
    return table;
}

}  // namespace

const client_library* loaded_client_library() {
    static const std::optional<client_library> table = load();
    return table ? &*table : nullptr;
}

}  // namespace melvora::platform::wayland
