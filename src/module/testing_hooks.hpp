// Testing hooks, read from the environment once, at import. Both are inert
// unless their variable is set; a value naming nothing known fails the import
// with ValueError, rather than quietly testing something else.
//
//   MELVORA_CORE_KERNEL=<kernel>        forces one search kernel. In every
//       build: users compare the kernels with it.
//   MELVORA_CORE_FAULT=<point>:<fault>  makes every pass through the named
//       fault point throw: `bad_alloc`, `runtime_error`, or `other` (a type
//       not derived from std::exception). The points are "import", each of
//       the ten functions' names (reached once the function holds its
//       arguments' buffers, or its result before filling it), and
//       "list_item" (each item of a result list, once converted). Only in
//       builds made for testing (CMake option MELVORA_FAULT_INJECTION, which
//       defines the macro of that name): a release module neither reads the
//       variable nor has the points.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace melvora::module {

// False, with ValueError set, when a hook's variable names something unknown.
bool apply_testing_hooks();

#if defined(MELVORA_FAULT_INJECTION)

namespace detail {
extern bool fault_armed;
void fire_fault_if_chosen(std::string_view point);
}  // namespace detail

// Costs one load and a not-taken branch unless MELVORA_CORE_FAULT is set.
inline void fault_point(std::string_view point) {
    if (detail::fault_armed) [[unlikely]] {
        detail::fire_fault_if_chosen(point);
    }
}

#else

inline void fault_point(std::string_view /*point*/) {}

#endif

}  // namespace melvora::module
