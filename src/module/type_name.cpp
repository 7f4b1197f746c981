/*
 * Picks at compile time how a type_info becomes text: the C++ ABI demangler where its header
 * exists, keyword stripping under MSVC, the raw name elsewhere. Each path returns the text by
 * value, so no caller has a buffer to free.
 */
#include "module/type_name.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define MELVORA_HAVE_CXXABI 1
#endif

namespace melvora::module {

namespace {

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == ':';
}

type_name copied(const char* name) noexcept {
    type_name out{};
    const std::size_t n = std::strlen(name);
    // At most 255 bytes are copied; the zero-filled `out` supplies the terminator, even for a cut
    // name.
    std::memcpy(out.text, name, n < sizeof out.text ? n : sizeof out.text - 1);
    return out;
}

}  // namespace

type_name without_tag_keywords(const char* name) noexcept {
    static constexpr const char* keywords[] = {"class ", "struct ", "union ", "enum "};
    type_name out{};
    std::size_t n = 0;
    const char* p = name;
    while (*p != '\0' && n + 1 < sizeof out.text) {
        // Looks back in the input, not the output: "class a<struct b>" gives "a<b>", while the
        // "class " in "subclass x" follows a 'b' and stays.
        const bool word_start = p == name || !word_char(p[-1]);
        bool skipped = false;
        for (const char* k : keywords) {
            const std::size_t len = std::strlen(k);
            if (word_start && std::strncmp(p, k, len) == 0) {
                p += len;
                skipped = true;
                break;
            }
        }
        if (!skipped) out.text[n++] = *p++;
    }
    out.text[n] = '\0';
    return out;
}

type_name readable_name(const std::type_info& type) noexcept {
#if defined(MELVORA_HAVE_CXXABI)
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    // Null means demangling failed, so the mangled name serves; the copy is made before
    // `demangled` frees its malloc'd buffer.
    return copied(demangled ? demangled.get() : type.name());
#elif defined(_MSC_VER)
    return without_tag_keywords(type.name());
#else
    return copied(type.name());
#endif
}

}  // namespace melvora::module
