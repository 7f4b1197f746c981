/*
 * Applies test settings from environment variables while the module is being initialised. One
 * variable forces a search kernel; the other, in builds with fault injection, picks a named point
 * and the exception to throw there. A value that is not recognised sets ValueError and makes
 * apply_testing_hooks() return false, which ends the import. A valid fault is stored in the chosen
 * names and then armed, and fire_fault_if_chosen() compares each point it is given with them.
 */
#include "module/testing_hooks.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "search/kernels/kernel.hpp"

namespace melvora::module {

namespace {

// An unset variable and an empty one both come back as an empty string, which callers take as no
// request.
std::string environment(const char* name) {
#if defined(_MSC_VER)
    char* value = nullptr;
    std::size_t length = 0;
    if (_dupenv_s(&value, &length, name) != 0 || value == nullptr) return {};
    // _dupenv_s allocates the copy with malloc, so the owner frees it even if building the string
    // throws.
    const std::unique_ptr<char, void (*)(void*)> owned(value, std::free);
    return std::string(owned.get());
#else
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
#endif
}

// Results never depend on the kernel, only the time does: forcing each in
// turn lets the Python tests run against every kernel the CPU supports.
bool apply_forced_kernel() {
    namespace s = melvora::search;
    const std::string name = environment("MELVORA_CORE_KERNEL");
    // select_kernel() both switches the kernel and reports whether it could, so the list of names
    // is built only after a refusal.
    if (name.empty() || s::select_kernel(name)) return true;
    std::string available;
    for (const s::kernel* k : s::available_kernels()) {
        if (!available.empty()) available += ", ";
        available += k->name;
    }
    PyErr_Format(PyExc_ValueError,
                 "MELVORA_CORE_KERNEL names search kernel '%s', which is unknown or not "
                 "supported by this CPU; available: %s",
                 name.c_str(), available.c_str());
    return false;
}

}  // namespace

#if defined(MELVORA_FAULT_INJECTION)

// What the `other` fault throws: no std::exception, so only the guard's last
// handler catches it.
struct injected_fault {};

namespace detail {
bool fault_armed = false;
}  // namespace detail

namespace {

// These must match the strings passed to fault_point(): a point missing from this table is refused
// by apply_fault() and can never fire.
constexpr std::string_view fault_points[] = {
    "import",   "get_monitors",   "capture_all",     "find_image", "locate_all", "list_item",
    "key_event", "press_key",     "move_mouse_abs",  "mouse_event_raw", "mouse_down", "mouse_up",
};
constexpr std::string_view fault_kinds[] = {"bad_alloc", "runtime_error", "other"};

// Set once, before any function of the module can run; read-only afterwards.
std::string_view chosen_point;
std::string_view chosen_kind;

template <std::size_t N>
std::string joined(const std::string_view (&names)[N]) {
    std::string out;
    for (std::string_view n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

// Returns the table's own entry, not the argument. The chosen names outlive the environment string
// they were parsed from, so they must view the static literals. No match gives an empty view.
template <std::size_t N>
std::string_view find_name(const std::string_view (&names)[N], std::string_view name) {
    const auto it = std::find(std::begin(names), std::end(names), name);
    return it != std::end(names) ? *it : std::string_view();
}

bool apply_fault() {
    const std::string value = environment("MELVORA_CORE_FAULT");
    if (value.empty()) return true;
    const std::size_t colon = value.find(':');
    const std::string_view whole(value);
    // "find_image:bad_alloc" splits at index 10 into point and kind. Without a colon both names
    // stay empty and the value is refused below.
    if (colon != std::string::npos) {
        chosen_point = find_name(fault_points, whole.substr(0, colon));
        chosen_kind = find_name(fault_kinds, whole.substr(colon + 1));
    }
    if (chosen_point.empty() || chosen_kind.empty()) {
        PyErr_Format(PyExc_ValueError,
                     "MELVORA_CORE_FAULT is '%s'; it takes <point>:<fault>, the point one of %s "
                     "and the fault one of %s",
                     value.c_str(), joined(fault_points).c_str(), joined(fault_kinds).c_str());
        // One half may have matched, so both are cleared and nothing of a refused value remains.
        chosen_point = chosen_kind = {};
        return false;
    }
    // Armed last, once both names are known to be valid.
    detail::fault_armed = true;
    return true;
}

}  // namespace

// The kernel comes first; if it is refused, the fault setting is not read and the kernel's
// ValueError is the one raised.
bool apply_testing_hooks() { return apply_forced_kernel() && apply_fault(); }

// Nothing is cleared after a throw, so the chosen point fails again each time it is reached with
// this name.
void detail::fire_fault_if_chosen(std::string_view point) {
    if (point != chosen_point) return;
    if (chosen_kind == "bad_alloc") throw std::bad_alloc();
    if (chosen_kind == "runtime_error") {
        throw std::runtime_error("injected fault at " + std::string(point));
    }
    throw injected_fault{};
}

#else

// Without fault injection MELVORA_CORE_FAULT is not read at all, so even a malformed value has no
// effect.
bool apply_testing_hooks() { return apply_forced_kernel(); }

#endif

}  // namespace melvora::module
