// Which desktop answers on Linux. Every backend is compiled into the one
// module and loads its libraries on first use, so the choice is made here, at
// run time, from what the session offers.
#include "platform/linux/backends.hpp"

namespace melvora::platform {

#ifndef MELVORA_GNOME_BACKEND
// Built without the GNOME headers: GNOME gets XWayland.
desktop* gnome_backend() { return nullptr; }
#endif

desktop& process_desktop() {
    if (desktop* d = gnome_backend()) {
        return *d;
    }
    return x11_backend();
}

}  // namespace melvora::platform
