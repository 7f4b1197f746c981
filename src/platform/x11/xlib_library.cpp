// Loads the X libraries into the table of xlib_library.hpp: libX11 or nothing,
// then each extension library on its own, all of its functions or none.
#include "platform/x11/xlib_library.hpp"

#include <optional>

#include "platform/linux/shared_library.hpp"

namespace melvora::platform::x11 {
namespace {

// Resolves every function of one library into a copy of `table`, and keeps
// the library loaded when all were found: the connection and the error
// handlers installed in libX11 point into these libraries for the life of
// the process. False (and `table` untouched) otherwise.
template <class Resolve>
bool load_library(const char* soname, xlib_library& table, Resolve resolve) {
    shared_library library = shared_library::open(soname);
    if (!library) {
        return false;
    }
    xlib_library filled = table;
    if (!resolve(library, filled)) {
        return false;
    }
    table = filled;
    library.keep_loaded();
    return true;
}

std::optional<xlib_library> load() {
    xlib_library table;
    const bool core = load_library("libX11.so.6", table, [](const shared_library& library, xlib_library& t) {
        bool ok = true;
        MELVORA_LIBX11_FUNCTIONS(MELVORA_RESOLVE_NAME)
        library.resolve("XSetIOErrorExitHandler", t.XSetIOErrorExitHandler);
        return ok;
    });
    if (!core) {
        return std::nullopt;
    }
    table.has_xext = load_library("libXext.so.6", table, [](const shared_library& library, xlib_library& t) {
        bool ok = true;
        MELVORA_LIBXEXT_FUNCTIONS(MELVORA_RESOLVE_NAME)
        return ok;
    });
    table.has_xtst = load_library("libXtst.so.6", table, [](const shared_library& library, xlib_library& t) {
        bool ok = true;
        MELVORA_LIBXTST_FUNCTIONS(MELVORA_RESOLVE_NAME)
        return ok;
    });
    table.has_xrandr = load_library("libXrandr.so.2", table, [](const shared_library& library, xlib_library& t) {
        bool ok = true;
        MELVORA_LIBXRANDR_FUNCTIONS(MELVORA_RESOLVE_NAME)
        return ok;
    });
    return table;
}

}  // namespace

const xlib_library* loaded_xlib_library() {
    // Filled by one thread, in full, before any caller sees it.
    static const std::optional<xlib_library> table = load();
    return table ? &*table : nullptr;
}

}  // namespace melvora::platform::x11
