// The clone registry: file form, order, replacement, unreadable files, and the registered-clone check.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/src/git/clone_registry.hpp"
#include "app/src/git/git_state.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::app::git {
namespace git_registry_test {

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_all(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

TEST(GitRegistry, AddKeepsOnePerPairAtTheEndInTheWrittenForm) {
    test::TempDir dir;
    GitState state;
    ASSERT_TRUE(clones_load(dir.path())->empty());
    ASSERT_TRUE(clones_add(state, dir.path(), {1, "/a", "https://h/git/a.git", 10}));
    ASSERT_TRUE(clones_add(state, dir.path(), {-2, "/b", "https://h/git/b.git", 11}));
    ASSERT_TRUE(clones_add(state, dir.path(), {1, "/a", "https://h/git/a.git", 12}));
    ASSERT_TRUE(clones_add(state, dir.path(), {3, "/a", "https://h/git/c.git", 18446744073709551615ull}));
    auto list = clones_load(dir.path());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].repo_id, -2);
    EXPECT_EQ((*list)[1].added_at, 12u);
    EXPECT_EQ((*list)[2].added_at, 18446744073709551615ull);
    const std::string text = read_all(clones_json_path(dir.path()));
    EXPECT_TRUE(text.starts_with("[\n  {\n    \"repoId\": -2,\n    \"path\": \"/b\",")) << text;
    EXPECT_EQ(clone_entry_json((*list)[0]), R"({"repoId":-2,"path":"/b","url":"https://h/git/b.git","addedAt":11})");
}

TEST(GitRegistry, UnreadableFileIsKeptAsideAndNothingIsWrittenOverIt) {
    const std::vector<std::string> bad = {
        "{not json",
        R"([{"repoId":1,"path":"/a","url":"u"}])",                          // addedAt missing
        R"([{"repoId":1.5,"path":"/a","url":"u","addedAt":1}])",            // fraction
        R"([{"repoId":1,"path":"/a","url":"u","addedAt":-1}])",             // negative time
        R"([{"repoId":9223372036854775808,"path":"/a","url":"u","addedAt":1}])",
        R"([{"repoId":1,"repoId":2,"path":"/a","url":"u","addedAt":1}])",   // repeated key
        R"({"repoId":1})",
    };
    for (const auto& text : bad) {
        test::TempDir dir;
        GitState state;
        const auto file = clones_json_path(dir.path());
        write_all(file, text);
        auto added = clones_add(state, dir.path(), {5, "/new", "u", 1});
        ASSERT_FALSE(added) << text;
        EXPECT_EQ(added.error().code, "git");
        EXPECT_FALSE(std::filesystem::exists(file)) << text;
        const auto kept = file.parent_path() / "clones.json.corrupt-1";
        ASSERT_TRUE(std::filesystem::exists(kept)) << text;
        EXPECT_EQ(read_all(kept), text);
    }
    test::TempDir ok;
    write_all(clones_json_path(ok.path()), R"([{"extra":true,"addedAt":3,"url":"u","path":"/p","repoId":4}])");
    auto list = clones_load(ok.path());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].path, "/p");
}

TEST(GitRegistry, CheckNamesTheFirstFailingCondition) {
    test::TempDir dir;
    GitState state;
    const auto repo = dir.path() / "clone";
    const std::string url = "https://api.velorn.test/git/r.git";
    ASSERT_EQ(sh("git init -q '" + repo.string() + "' && git -C '" + repo.string() + "' remote add origin " +
                 "'https://API.velorn.test/git/r/'"),
              0);
    ASSERT_TRUE(clones_add(state, dir.path(), {1, repo.string(), url, 1}));
    ASSERT_TRUE(clones_add(state, dir.path(), {2, (dir.path() / "gone").string(), url, 1}));
    ASSERT_TRUE(clones_add(state, dir.path(), {3, repo.string(), "https://api.velorn.test/git/other.git", 1}));

    EXPECT_TRUE(clone_registry_check(state, dir.path(), 1, repo.string()));
    EXPECT_EQ(clone_registry_check(state, dir.path(), 1, repo.string() + "/").error().code, "not_registered");
    EXPECT_EQ(clone_registry_check(state, dir.path(), 9, repo.string()).error().code, "not_registered");
    EXPECT_EQ(clone_registry_check(state, dir.path(), 2, (dir.path() / "gone").string()).error().code, "missing");
    EXPECT_EQ(clone_registry_check(state, dir.path(), 3, repo.string()).error().code, "origin_mismatch");
    ASSERT_EQ(sh("git -C '" + repo.string() + "' remote rename origin upstream"), 0);
    EXPECT_EQ(clone_registry_check(state, dir.path(), 1, repo.string()).error().code, "origin_mismatch");
}

}  // namespace git_registry_test
}  // namespace velorn::app::git
