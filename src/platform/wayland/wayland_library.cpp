// libwayland-client loaded once per process into its table (wayland_library.hpp).
#include "platform/wayland/wayland_library.hpp"

#include "platform/linux/shared_library.hpp"

namespace melvora::platform::wayland {

const wayland_library* loaded_wayland_library() {
    static const std::optional<wayland_library> table = load_table<wayland_library>(
        {"libwayland-client.so.0"}, [](const shared_library& library, wayland_library& t) {
            bool ok = true;
            MELVORA_WAYLAND_FUNCTIONS(MELVORA_RESOLVE_SIGNATURE)
            return ok;
        });
    return table ? &*table : nullptr;
}

}  // namespace melvora::platform::wayland
