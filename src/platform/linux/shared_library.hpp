// A shared library opened with dlopen on first use, for the Linux backends:
// the module then imports and searches on machines without a desktop's
// libraries, and a Linux wheel needs nothing outside the manylinux policy.
#pragma once

#include <dlfcn.h>

#include <memory>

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

}  // namespace melvora::platform
