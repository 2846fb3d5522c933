#include <gtest/gtest.h>

#include "core/src/sync/safe_names.hpp"
#include "core/src/base/utf8.hpp"

namespace velorn::core::sync {
namespace {

TEST(SafeNames, RelativePaths) {
    struct Case {
        std::string_view path;
        bool safe;
    };
    const Case cases[] = {
        {"a/b.txt", true},       {"", false},           {"/a", false},          {"a/", false},
        {"a//b", false},         {"a\\b", false},       {"c:x", false},         {"a/./b", false},
        {"a/../b", false},       {"..", false},         {"docs/con.txt", false}, {"docs/Con .md", false},
        {"COM10", true},         {"COM0", true},        {"LPT9.log", false},    {".git/config", true},
        {"aux", false},          {"AUX.tar.gz", false}, {"auxiliary", true},    {std::string_view("a\0b", 3), false},
        {"Belgeler/ğüş.txt", true}, {"nul\xC2\xA0.txt", false}, {"com\xE2\x80\x83" "1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_safe_rel_path(c.path), c.safe) << c.path;
}

TEST(SafeNames, SingleNames) {
    EXPECT_TRUE(is_safe_file_name("photos"));
    EXPECT_FALSE(is_safe_file_name(".git"));
    EXPECT_FALSE(is_safe_file_name("a/b"));
    EXPECT_FALSE(is_safe_file_name(".."));
    EXPECT_FALSE(is_safe_file_name("nul"));
    EXPECT_FALSE(is_safe_file_name(""));
}

TEST(SafeNames, ReservedNamesTrimUnicodeSpace) {
    EXPECT_TRUE(is_reserved_windows_name("\xE3\x80\x80PRN\xE2\x80\x8A.txt"));  // ideographic and hair space
    EXPECT_FALSE(is_reserved_windows_name("PRN\xE2\x80\x8B"));                  // zero-width space is no space
    EXPECT_TRUE(is_reserved_windows_name("lpt5"));
    EXPECT_FALSE(is_reserved_windows_name("LPT\xC2\xB9"));  // superscript one
    EXPECT_FALSE(is_reserved_windows_name(".con"));
}

TEST(SafeNames, Utf8) {
    EXPECT_TRUE(is_utf8("Belgeler/ğ"));
    EXPECT_FALSE(is_utf8("a\xFF"));
    EXPECT_FALSE(is_utf8("\xC0\xAF"));        // overlong "/"
    EXPECT_FALSE(is_utf8("\xED\xA0\x80"));    // surrogate
}

}  // namespace
}  // namespace velorn::core::sync
