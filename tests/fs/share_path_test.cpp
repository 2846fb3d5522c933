#include "core/src/fs/share_path.hpp"

#include <gtest/gtest.h>

namespace velorn::core::fs {
namespace {

TEST(SharePath, RefusalsInOrder) {
    const std::optional<std::filesystem::path> home = "/home/a";
    const std::vector<std::filesystem::path> protected_dirs{"/srv2/velorn-data", "/home/a/.local/share/app"};
    struct Case {
        const char* path;
        std::optional<std::string_view> want;
    };
    const Case cases[] = {
        {"docs/x", "invalid"},
        {"/home/a/../b", "invalid"},
        {"/", "root"},
        {"/home", "home"},
        {"/home/a", "home"},
        {"/home/a/Projects", std::nullopt},
        {"/home/a/.config", "hidden"},
        {"/home/a/Projects/.git/x", "hidden"},
        {"/usr/share/doc", "system"},
        {"/etc", "system"},
        {"/mnt/c/Windows/System32", "system"},
        {"/media/d/Program Files (x86)/Tool", "system"},
        {"/data/WINDOWS/x", "system"},
        {"/srv2/velorn-data", "appdata"},
        {"/srv2/velorn-data/sub", "appdata"},
        {"/srv2", "appdata"},  // an ancestor of the application's folder
        {"/srv2/other", std::nullopt},
        {"/media/usb/Photos", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(share_path_allowed(c.path, home, protected_dirs), c.want) << c.path;
}

TEST(SharePath, WithinIsComponentWise) {
    EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
    EXPECT_TRUE(path_within("/a/b", "/a/b"));
    EXPECT_TRUE(path_within("/a/b", "/a/b/"));
    EXPECT_FALSE(path_within("/a/bc", "/a/b"));
    EXPECT_FALSE(path_within("/a", "/a/b"));
    EXPECT_FALSE(path_within("/a", "/a/b/"));  // the trailing separator never lets inner run out unseen
    EXPECT_TRUE(path_within("/a/b/", "/a/b/"));
}

}  // namespace
}  // namespace velorn::core::fs
