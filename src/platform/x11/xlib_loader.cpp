#include "platform/x11/xlib_loader.hpp"

#include <optional>

#include "platform/linux/shared_library.hpp"

namespace melvora::platform::x11 {
namespace {

std::optional<xlib> load() {
    shared_library libX11 = shared_library::open("libX11.so.6");
    shared_library libXext = shared_library::open("libXext.so.6");
    shared_library libXtst = shared_library::open("libXtst.so.6");
    shared_library libXrandr = shared_library::open("libXrandr.so.2");
    if (!libX11 || !libXext || !libXtst || !libXrandr) {
        return std::nullopt;
    }
    xlib table;
#define MELVORA_XLIB_RESOLVE(library, name)        \
    if (!library.resolve(#name, table.name)) { \
        return std::nullopt;                   \
    }
    MELVORA_XLIB_FUNCTIONS(MELVORA_XLIB_RESOLVE)
#undef MELVORA_XLIB_RESOLVE
    libX11.resolve("XSetIOErrorExitHandler", table.XSetIOErrorExitHandler);
    // Kept loaded for the life of the process: the connection and the
    // error handlers installed in libX11 point into them.
    for (shared_library* l : {&libX11, &libXext, &libXtst, &libXrandr}) {
        l->keep_loaded();
    }
    return table;
}

}  // namespace

const xlib* loaded_xlib() {
    // Filled by one thread, in full, before any caller sees it.
    static const std::optional<xlib> table = load();
    return table ? &*table : nullptr;
}

}  // namespace melvora::platform::x11
