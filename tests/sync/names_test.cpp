#include <gtest/gtest.h>

#include "core/src/sync/placement.hpp"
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

// A folder named after another device or user shows that name as it is: a name whose control, format
// or bidirectional characters would make it look like another (or break a line in a listing) gets the
// device's plain folder instead.
TEST(SafeNames, DeviceFoldersShowWhatTheySay) {
    struct Case {
        const char* slug;
        const char* folder;
    };
    const Case cases[] = {
        {"laptop", "laptop"},
        {"Çalışma masası", "Çalışma masası"},
        {"laptop\ncopy", "device-5"},
        {"tab\tname", "device-5"},
        {"bell\x07", "device-5"},
        {"del\x7F", "device-5"},
        {"c1\xC2\x85line", "device-5"},                // U+0085, a line break of its own
        {"photos\xE2\x80\xAEgpj.exe", "device-5"},     // right-to-left override
        {"lap\xE2\x80\x8Btop", "device-5"},           // zero-width space
        {"\xE2\x81\xA6laptop\xE2\x81\xA9", "device-5"},  // isolates
        {"half\xC3", "device-5"},                      // not UTF-8
    };
    for (const Case& c : cases) {
        EXPECT_EQ(device_folder_name(DeviceNames{{5, c.slug}}, 5, {}), c.folder) << c.slug;
        EXPECT_EQ(is_safe_folder_name(c.slug), std::string_view(c.folder) == c.slug) << c.slug;
    }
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
