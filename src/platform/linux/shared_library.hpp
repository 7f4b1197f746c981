// A shared library opened with dlopen on first use, for the Linux backends:
// the module then imports and searches on machines without a desktop's
// libraries, and a Linux wheel needs nothing outside the manylinux policy.
#pragma once

#include <dlfcn.h>

#include <initializer_list>
#include <memory>
#include <optional>

namespace melvora::platform {

class shared_library {
public:
    // By its versioned soname: the unversioned names exist only where the
    // -dev packages are installed. Empty when it cannot be loaded.
    static shared_library open(const char* soname) {
        return shared_library(dlopen(soname, RTLD_NOW | RTLD_LOCAL));
    }

    explicit operator bool() const { return handle_ != nullptr; }

    // Sets `out` to the function `name`; false (and `out` null) without it.
    template <class Function>
    bool resolve(const char* name, Function& out) const {
        out = handle_ ? reinterpret_cast<Function>(dlsym(handle_.get(), name)) : nullptr;
        return out != nullptr;
    }

    // Keeps the library for the life of the process: connections and
    // handlers made through it point into its code.
    void keep_loaded() { static_cast<void>(handle_.release()); }

private:
    struct closer {
        void operator()(void* handle) const { dlclose(handle); }
    };
    explicit shared_library(void* handle) : handle_(handle) {}
    std::unique_ptr<void, closer> handle_;
};

// The lines of a table's resolve_all for load_table below, over a list of
// functions by name (`F(name)`, typed from the library's own header) or by
// signature (`X(ret, name, args)`, for a library built without its header):
// each sets `ok` false when `library` lacks the function.
#define MELVORA_RESOLVE_NAME(name) ok = library.resolve(#name, t.name) && ok;
#define MELVORA_RESOLVE_SIGNATURE(ret, name, args) MELVORA_RESOLVE_NAME(name)

// A table of functions from the first of `sonames` that loads and has them
// all (resolve_all(library, table) says whether it did); nothing when none
// does. The library chosen stays loaded: connections, contexts and streams
// made through it point into its code for the life of the process.
template <class Table, class ResolveAll>
std::optional<Table> load_table(std::initializer_list<const char*> sonames, ResolveAll resolve_all) {
    for (const char* soname : sonames) {
        shared_library library = shared_library::open(soname);
        Table table;
        if (library && resolve_all(library, table)) {
            library.keep_loaded();
            return table;
        }
    }
    return std::nullopt;
}

}  // namespace melvora::platform
