// A C++ type's name as the source spells it, the same on every compiler:
// GCC and Clang give a mangled name (demangled here), MSVC a readable one
// with "class " or "struct " before each class name (dropped here), so the
// RuntimeError raised for an exception reads alike on Windows and Linux.
// No Python: the C++ tests check it with each compiler's own type_info.
#pragma once

#include <cstddef>
#include <typeinfo>

namespace melvora::module {

// Fixed capacity, so that naming the exception being handled allocates
// nothing in C++; longer names are cut.
struct type_name {
    char text[256];
};

type_name readable_name(const std::type_info& type) noexcept;

// MSVC's spelling turned into the source's: every "class ", "struct ",
// "union " and "enum " that starts a word is dropped.
type_name without_tag_keywords(const char* msvc_name) noexcept;

}  // namespace melvora::module
