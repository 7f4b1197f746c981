#include "platform/kde/libraries.hpp"

#include <initializer_list>
#include <optional>

#include "platform/linux/shared_library.hpp"

namespace melvora::platform::kde {
namespace {

template <class Table, class ResolveAll>
std::optional<Table> load(std::initializer_list<const char*> sonames, ResolveAll resolve_all) {
    for (const char* soname : sonames) {
        shared_library library = shared_library::open(soname);
        Table table;
        if (library && resolve_all(library, table)) {
            // Connections, contexts and keymaps made through it point into
            // its code for the life of the process.
            library.keep_loaded();
            return table;
        }
    }
    return std::nullopt;
}

}  // namespace

const sdbus* loaded_sdbus() {
    static const std::optional<sdbus> table =
        load<sdbus>({"libsystemd.so.0", "libelogind.so.0"}, [](const shared_library& library, sdbus& t) {
            bool ok = true;
#define MELVORA_RESOLVE(name) ok = ok && library.resolve(#name, t.name);
            MELVORA_KDE_SDBUS_FUNCTIONS(MELVORA_RESOLVE)
#undef MELVORA_RESOLVE
            return ok;
        });
    return table ? &*table : nullptr;
}

const ei::library* loaded_libei() {
    static const std::optional<ei::library> table =
        load<ei::library>({"libei.so.1"}, [](const shared_library& library, ei::library& t) {
            bool ok = true;
#define MELVORA_RESOLVE(ret, name, args) ok = ok && library.resolve(#name, t.name);
            MELVORA_EI_FUNCTIONS(MELVORA_RESOLVE)
#undef MELVORA_RESOLVE
            return ok;
        });
    return table ? &*table : nullptr;
}

const xkb::library* loaded_xkbcommon() {
    static const std::optional<xkb::library> table =
        load<xkb::library>({"libxkbcommon.so.0"}, [](const shared_library& library, xkb::library& t) {
            bool ok = true;
#define MELVORA_RESOLVE(ret, name, args) ok = ok && library.resolve(#name, t.name);
            MELVORA_XKB_FUNCTIONS(MELVORA_RESOLVE)
#undef MELVORA_RESOLVE
            return ok;
        });
    return table ? &*table : nullptr;
}

}  // namespace melvora::platform::kde
