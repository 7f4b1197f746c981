/*
 * Resolves each listed PipeWire function by its own name into a function-local static, stopping at
 * the first one not found; pw_init runs only once all are present, before a caller gets the table.
 */
#include "platform/gnome/libraries.hpp"

#include "platform/linux/shared_library.hpp"

namespace melvora::platform::gnome {

const pipewire* loaded_pipewire() {
    static const std::optional<pipewire> table =
        load_table<pipewire>({"libpipewire-0.3.so.0"}, [](const shared_library& library, pipewire& table) {
            bool ok = true;
#define MELVORA_RESOLVE(name) ok = ok && library.resolve(#name, table.name);
            MELVORA_PIPEWIRE_FUNCTIONS(MELVORA_RESOLVE)
#undef MELVORA_RESOLVE
            if (ok) {
                table.pw_init(nullptr, nullptr);
            }
            return ok;
        });
    return table ? &*table : nullptr;
}

}  // namespace melvora::platform::gnome
