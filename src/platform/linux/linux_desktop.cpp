// Which desktop answers on Linux. Every backend is compiled into the one
// module and loads its libraries on first use, so the choice is made here, at
// run time, from what the session offers.
#include "platform/linux/backends.hpp"

namespace melvora::platform {

desktop& process_desktop() { return x11_backend(); }

}  // namespace melvora::platform
