#include "platform/gnome/libraries.hpp"

#include <optional>

#include "platform/linux/shared_library.hpp"

namespace melvora::platform::gnome {
namespace {

template <class Table, class ResolveAll>
std::optional<Table> load(std::initializer_list<const char*> sonames, ResolveAll resolve_all) {
    for (const char* soname : sonames) {
        shared_library library = shared_library::open(soname);
        Table table;
        if (library && resolve_all(library, table)) {
            // Connections, loops and streams made through it point into its
            // code for the life of the process.
            library.keep_loaded();
            return table;
        }
    }
    return std::nullopt;
}

}  // namespace

#define MELVORA_RESOLVE(name) ok = ok && library.resolve(#name, table.name);

const sdbus* loaded_sdbus() {
    static const std::optional<sdbus> table =
        load<sdbus>({"libsystemd.so.0", "libelogind.so.0"}, [](const shared_library& library, sdbus& table) {
            bool ok = true;
            MELVORA_SDBUS_FUNCTIONS(MELVORA_RESOLVE)
            return ok;
        });
    return table ? &*table : nullptr;
}

const pipewire* loaded_pipewire() {
    static const std::optional<pipewire> table =
        load<pipewire>({"libpipewire-0.3.so.0"}, [](const shared_library& library, pipewire& table) {
            bool ok = true;
            MELVORA_PIPEWIRE_FUNCTIONS(MELVORA_RESOLVE)
            if (ok) {
                table.pw_init(nullptr, nullptr);
            }
            return ok;
        });
    return table ? &*table : nullptr;
}

#undef MELVORA_RESOLVE

}  // namespace melvora::platform::gnome
