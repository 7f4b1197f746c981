// The keys or buttons a Linux backend has pressed and not yet released, in
// the order pressed: kept so that they can be let go of, last first, when
// the connection or the process ends (a desktop keeps a key held by a
// client that went away, or its device, pressed).
#pragma once

#include <algorithm>
#include <vector>

namespace melvora::platform {

// Notes that `code` went down (`pressed`) or up; true when that changed what
// is held (a press of a held code or a release of one not held changes
// nothing).
template <class Code>
bool note_held(std::vector<Code>& held, Code code, bool pressed) {
    const auto at = std::find(held.begin(), held.end(), code);
    if (pressed == (at != held.end())) {
        return false;
    }
    if (pressed) {
        held.push_back(code);
    } else {
        held.erase(at);
    }
    return true;
}

}  // namespace melvora::platform
