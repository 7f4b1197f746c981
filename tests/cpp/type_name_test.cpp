// The name an exception's RuntimeError carries, checked with each compiler's
// own type_info (GCC and Clang here, mingw-w64 under Wine, MSVC on hosted
// CI), and MSVC's spelling turned into the source's on every compiler.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "module/type_name.hpp"

namespace probe_names {
struct a_struct {};
class a_class {};
template <typename T>
struct wrapper {};
}  // namespace probe_names

namespace {

using melvora::module::readable_name;
using melvora::module::without_tag_keywords;

TEST(TypeName, ReadsAsTheSourceSpellsItOnEveryCompiler) {
    const struct {
        const std::type_info& type;
        const char* name;
    } cases[] = {
        {typeid(std::runtime_error), "std::runtime_error"},
        {typeid(std::bad_alloc), "std::bad_alloc"},
        {typeid(std::out_of_range), "std::out_of_range"},
        {typeid(probe_names::a_struct), "probe_names::a_struct"},
        {typeid(probe_names::a_class), "probe_names::a_class"},
        {typeid(probe_names::wrapper<probe_names::a_class>),
         "probe_names::wrapper<probe_names::a_class>"},
        {typeid(int), "int"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(readable_name(c.type).text, c.name) << "raw name: " << c.type.name();
    }
}

TEST(TypeName, MsvcTagKeywordsAreDroppedWhereTheyStartAWord) {
    const struct {
        const char* msvc;
        const char* source;
    } cases[] = {
        {"class std::runtime_error", "std::runtime_error"},
        {"struct probe_names::a_struct", "probe_names::a_struct"},
        {"struct w<class a::b,struct c,enum e,union u>", "w<a::b,c,e,u>"},
        {"class w<class a> *", "w<a> *"},
        {"a::subclass x", "a::subclass x"},  // not a keyword: inside a word
        {"std::classic", "std::classic"},
        {"int", "int"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(without_tag_keywords(c.msvc).text, c.source) << c.msvc;
    }
}

TEST(TypeName, LongNamesAreCutAndStayTerminated) {
    const std::string longer(1000, 'x');
    const auto cut = without_tag_keywords(longer.c_str());
    EXPECT_EQ(std::strlen(cut.text), sizeof cut.text - 1);
}

}  // namespace
