#include "platform/x11/xlib_loader.hpp"

#include <dlfcn.h>

#include <memory>
#include <optional>

namespace melvora::platform::x11 {
namespace {

struct library_closer {
    void operator()(void* handle) const { dlclose(handle); }
};
using library = std::unique_ptr<void, library_closer>;

// The versioned sonames: the unversioned names exist only where the -dev
// packages are installed.
library open_library(const char* soname) { return library(dlopen(soname, RTLD_NOW | RTLD_LOCAL)); }

template <class Function>
bool resolve(void* handle, const char* name, Function& out) {
    out = reinterpret_cast<Function>(dlsym(handle, name));
    return out != nullptr;
}

std::optional<xlib> load() {
    library libX11 = open_library("libX11.so.6");
    library libXext = open_library("libXext.so.6");
    library libXtst = open_library("libXtst.so.6");
    library libXrandr = open_library("libXrandr.so.2");
    if (!libX11 || !libXext || !libXtst || !libXrandr) {
        return std::nullopt;
    }
    xlib table;
#define MELVORA_XLIB_RESOLVE(library, name)                  \
    if (!resolve(library.get(), #name, table.name)) {       \
        return std::nullopt;                                 \
    }
    MELVORA_XLIB_FUNCTIONS(MELVORA_XLIB_RESOLVE)
#undef MELVORA_XLIB_RESOLVE
    resolve(libX11.get(), "XSetIOErrorExitHandler", table.XSetIOErrorExitHandler);
    // Kept loaded for the life of the process: the connection and the
    // error handlers installed in libX11 point into them.
    for (library* l : {&libX11, &libXext, &libXtst, &libXrandr}) {
        l->release();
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
