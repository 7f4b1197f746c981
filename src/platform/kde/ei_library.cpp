// libei loaded once per process into its table (ei_library.hpp).
#include "platform/kde/ei_library.hpp"

#include "platform/linux/shared_library.hpp"

namespace melvora::platform::kde {

const ei_library* loaded_ei_library() {
    static const std::optional<ei_library> table =
        load_table<ei_library>({"libei.so.1"}, [](const shared_library& library, ei_library& t) {
            bool ok = true;
            MELVORA_EI_FUNCTIONS(MELVORA_RESOLVE_SIGNATURE)
            return ok;
        });
    return table ? &*table : nullptr;
}

}  // namespace melvora::platform::kde
