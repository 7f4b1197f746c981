#include "platform/linux/sdbus_library.hpp"

#include "platform/linux/shared_library.hpp"

namespace melvora::platform {

const sdbus_library* loaded_sdbus_library() {
    static const std::optional<sdbus_library> table =
        load_table<sdbus_library>({"libsystemd.so.0", "libelogind.so.0"}, [](const shared_library& library, sdbus_library& t) {
            bool ok = true;
            MELVORA_SDBUS_FUNCTIONS(MELVORA_RESOLVE_NAME)
            return ok;
        });
    return table ? &*table : nullptr;
}

}  // namespace melvora::platform
