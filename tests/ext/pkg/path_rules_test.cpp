#include <gtest/gtest.h>

#include <string>

#include "core/src/ext/package_path.hpp"

namespace velorn::test_ext_pkg {
namespace {

using core::ext::package_path_ok;
using core::ext::path_has_unsafe_segment;

struct PathCase {
    std::string path;
    bool ok;
};

TEST(PackagePath, AcceptsAndRefuses) {
    const std::vector<PathCase> cases = {
        {"index.html", true},
        {"assets/app.js", true},
        {".well-known/assetlinks.json", true},
        {"a/b.c", true},
        {"a.con", true},
        {"console.log", true},
        {"COM0", true},
        {"COM10", true},
        {"LPT", true},
        {"comx", true},
        {"tar.nul", true},
        {"Index.HTML", true},
        {".git/config", false},
        {"a/.env", false},
        {".Well-Known/x.json", false},
        {"a/./b.js", false},
        {".", false},
        {"a/b.", false},
        {"x.js ", false},
        {"con.txt", false},
        {"Con", false},
        {"aux/readme", false},
        {"docs/nul.tar.gz", false},
        {"com1", false},
        {"lpt9.txt", false},
        {"COM\u00B9", false},
        {"LPT\u00B3.js", false},
        {"conout$.log", false},
        {"CONIN$", false},
        {"con .txt", false},          // the stem loses its trailing space
        {"con\u3000.txt", false},     // and any other Unicode white space
        {"a//b", false},
        {"a/", false},
        {"/etc/passwd", false},
        {"\\windows\\x.js", false},
        {"a\\b.js", false},
        {"c:x.js", false},
        {std::string("a\0b.js", 6), false},
        {"../x.js", false},
        {"a/../../x.js", false},
        {"a..b.js", false},
        {"", false},
        {std::string(200, 'a'), true},
        {std::string(201, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(package_path_ok(c.path), c.ok) << '"' << c.path << '"';
}

TEST(PackagePath, UnsafeSegmentIsTheLastTest) {
    // Segment rules alone, without the byte rules before them.
    EXPECT_FALSE(path_has_unsafe_segment("a/b/c.js"));
    EXPECT_TRUE(path_has_unsafe_segment("a/prn/c.js"));
    EXPECT_TRUE(path_has_unsafe_segment("a/"));
    EXPECT_FALSE(path_has_unsafe_segment("a/ .js"));  // an all-blank stem is never a device name
}

}  // namespace
}  // namespace velorn::test_ext_pkg
