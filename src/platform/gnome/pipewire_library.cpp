// Loads libpipewire-0.3 once for the process and resolves the table of
// pipewire_library.hpp; pw_init runs once, when every name resolved.
#include "platform/gnome/pipewire_library.hpp"

#include "platform/linux/shared_library.hpp"

namespace melvora::platform::gnome {

const pipewire_library* loaded_pipewire_library() {
    static const std::optional<pipewire_library> table =
        load_table<pipewire_library>({"libpipewire-0.3.so.0"}, [](const shared_library& library, pipewire_library& t) {
            bool ok = true;
            MELVORA_PIPEWIRE_FUNCTIONS(MELVORA_RESOLVE_NAME)
            if (ok) {
                t.pw_init(nullptr, nullptr);
            }
            return ok;
        });
    return table ? &*table : nullptr;
}

}  // namespace melvora::platform::gnome
