// The git commands as the front end calls them: window checks, argument refusals, the folder picker,
// linking, the registry commands and commit input checks, through the real dispatcher.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/src/git/clone_registry.hpp"
#include "app/src/lib/app.hpp"
#include "tests/support/app_harness.hpp"

namespace velorn::app::git {
namespace git_commands_test {

using nlohmann::json;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

const std::string k_url = "https://api.velorn.test/git/team/repo.git";  // the harness's service

class GitCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (sh("git --version") != 0) GTEST_SKIP() << "git is not installed";
        m_work = h.root().path() / "work";
        std::filesystem::create_directories(m_work);
    }
    json reject_of(const test::CallAnswer& a) {
        EXPECT_FALSE(a.resolved) << a.json;
        return json::parse(a.json);
    }
    std::filesystem::path make_clone(const std::string& name, const std::string& origin) {
        const auto dir = m_work / name;
        EXPECT_EQ(sh("git init -q -b main '" + dir.string() + "' && git -C '" + dir.string() +
                     "' remote add origin '" + origin + "'"),
                  0);
        return std::filesystem::canonical(dir);
    }
    json link(const std::filesystem::path& folder, std::int64_t repo = 1, const std::string& url = k_url) {
        h.shell().answer_dialogs_with(folder.string());
        auto a = h.call("git_link_existing", json{{"repoId", repo}, {"url", url}}.dump());
        return json::parse(a.json);
    }

    test::AppHarness h;
    std::filesystem::path m_work;
};

TEST_F(GitCommandsTest, OnlyTheMainWindowAndErrorRecordsAsObjects) {
    const json common = {{"repoId", 1}, {"path", "/x"}, {"token", "t"}, {"opId", "o"}};
    for (const char* cmd : {"git_fetch", "git_pull", "git_push", "git_local_status", "git_local_open", "git_local_forget"}) {
        // A window that is not open is refused by the IPC guard before the command runs.
        auto a = h.call(cmd, common.dump(), "other");
        EXPECT_FALSE(a.resolved) << cmd;
        EXPECT_NE(a.json.find("forbidden"), std::string::npos) << cmd;
    }
    auto cancel = h.call("git_cancel", R"({"opId":"o"})", "other");
    EXPECT_FALSE(cancel.resolved);
    EXPECT_EQ(cancel.json, "\"forbidden\"");
    auto ok = h.call("git_cancel", R"({"opId":"never-registered"})");
    EXPECT_TRUE(ok.resolved);
    EXPECT_EQ(ok.json, "null");
    EXPECT_FALSE(h.call("git_local_status", R"({"repoId":1.5,"path":"/x"})").resolved);
}

TEST_F(GitCommandsTest, BadInputsAreRefusedBeforeAnyPicker) {
    struct Case {
        const char* command;
        json args;
        std::string code;
        std::string message;
    };
    const json clone_base = {{"repoId", 1}, {"url", k_url}, {"name", "repo"}, {"token", ""}, {"opId", "x"}};
    auto with = [&](json j, const char* k, json v) {
        j[k] = std::move(v);
        return j;
    };
    const std::vector<Case> cases = {
        {"git_clone", with(clone_base, "url", "https://evil.example/git/team/repo.git"), "bad_url", "izin verilmeyen repo adresi"},
        {"git_clone", with(clone_base, "url", "https://api.velorn.test/other/repo.git"), "bad_url", "izin verilmeyen repo adresi"},
        {"git_clone", with(clone_base, "url", "https://api.velorn.test/git/repo"), "bad_url", "izin verilmeyen repo adresi"},
        {"git_clone", with(clone_base, "url", "https://api.velorn.test/git/a/../repo.git"), "bad_url", "izin verilmeyen repo adresi"},
        {"git_clone", with(clone_base, "url", "https://u:p@api.velorn.test/git/repo.git"), "bad_url", "izin verilmeyen repo adresi"},
        {"git_clone", with(clone_base, "name", ".hidden"), "bad_name", "geçersiz klasör adı"},
        {"git_clone", with(clone_base, "name", "!!! çğ"), "bad_name", "geçersiz klasör adı"},
        {"git_link_existing", {{"repoId", 1}, {"url", "http://api.velorn.test/git/repo.git"}}, "bad_url", "izin verilmeyen repo adresi"},
        {"git_commit",
         {{"repoId", 1}, {"path", "/x"}, {"message", std::string(65'537, 'm')}, {"authorName", "A"}, {"authorEmail", "a@b"}},
         "empty_message", "ileti çok uzun"},
        {"git_commit",
         {{"repoId", 1}, {"path", "/x"}, {"message", "m"}, {"authorName", "<\t>"}, {"authorEmail", "a@b"}},
         "bad_author", "yazar bilgisi geçersiz"},
        {"git_commit",
         {{"repoId", 1}, {"path", "/x"}, {"message", "m"}, {"authorName", "A"}, {"authorEmail", "a b@c"}},
         "bad_author", "yazar bilgisi geçersiz"},
        {"git_commit",
         {{"repoId", 1}, {"path", "/x"}, {"message", "m"}, {"authorName", "A"}, {"authorEmail", std::string(199, 'a') + "@b"}},
         "bad_author", "yazar bilgisi geçersiz"},
        {"git_commit",
         {{"repoId", 1}, {"path", "/x"}, {"message", std::string(65'536, 'm')}, {"authorName", "A"}, {"authorEmail", "@"}},
         "not_registered", "bu yerel kopya kayıtlı değil"},
    };
    for (const auto& c : cases) {
        auto e = reject_of(h.call(c.command, c.args.dump()));
        EXPECT_EQ(e["code"], c.code) << c.command << " " << c.args.dump().substr(0, 120);
        EXPECT_EQ(e["message"], c.message) << c.command;
    }
    // Closing the picker answers null and writes nothing.
    auto closed = h.call("git_clone", clone_base.dump());
    EXPECT_TRUE(closed.resolved);
    EXPECT_EQ(closed.json, "null");
    EXPECT_FALSE(std::filesystem::exists(clones_json_path(h.app().dirs().data)));
}

TEST_F(GitCommandsTest, PickedFolderRefusals) {
    const json args = {{"repoId", 1}, {"url", k_url}, {"name", "repo"}, {"token", ""}, {"opId", "x"}};
    struct Case {
        std::string picked;
        std::string reason;
    };
    const auto home = *h.app().folders().home();
    std::filesystem::create_directories(home / ".secret");
    const std::vector<Case> cases = {
        {home.string(), "home"}, {home.parent_path().string(), "home"}, {"/", "root"},
        {(home / ".secret").string(), "hidden"}, {"/etc", "system"}
    };
    for (const auto& c : cases) {
        h.shell().answer_dialogs_with(c.picked);
        auto e = reject_of(h.call("git_clone", args.dump()));
        EXPECT_EQ(e["code"], "bad_folder") << c.picked;
        EXPECT_EQ(e["message"], c.reason) << c.picked;
    }
    // A non-empty target subfolder is refused and left as it was.
    std::filesystem::create_directories(m_work / "repo");
    std::ofstream(m_work / "repo" / "keep.txt") << "mine";
    h.shell().answer_dialogs_with(m_work.string());
    auto e = reject_of(h.call("git_clone", args.dump()));
    EXPECT_EQ(e["code"], "not_empty");
    EXPECT_TRUE(std::filesystem::exists(m_work / "repo" / "keep.txt"));
}

TEST_F(GitCommandsTest, LinkListStatusCommitForget) {
    const auto clone = make_clone("linked", "https://API.velorn.test/git/team/repo/");
    auto entry = link(clone);
    ASSERT_EQ(entry.value("path", ""), clone.string()) << entry.dump();
    EXPECT_EQ(entry["url"], k_url);

    EXPECT_EQ(link(make_clone("other", "https://api.velorn.test/git/team/other.git"))["code"], "origin_mismatch");
    std::filesystem::create_directories(m_work / "plain");
    EXPECT_EQ(link(m_work / "plain")["code"], "not_a_repo");
    EXPECT_EQ(link(clone / ".git")["message"], "hidden");
    EXPECT_EQ(link(make_clone("upper", "https://api.velorn.test/git/team/repo.GIT"))["code"], "origin_mismatch");
    // A working tree elsewhere than the folder: every command on it would be refused, so is the link.
    const auto moved = make_clone("moved", k_url);
    std::filesystem::create_directories(m_work / "elsewhere");
    ASSERT_EQ(sh("git -C '" + moved.string() + "' config core.worktree '" + (m_work / "elsewhere").string() + "'"), 0);
    EXPECT_EQ(link(moved)["code"], "bad_folder");

    auto list = h.call("git_local_list", "{}");
    ASSERT_TRUE(list.resolved);
    ASSERT_EQ(json::parse(list.json).size(), 1u);
    EXPECT_EQ(h.call("git_local_list", R"({"repoId":42})").json, "[]");

    const json pair = {{"repoId", 1}, {"path", clone.string()}};
    auto status = h.call("git_local_status", pair.dump());
    ASSERT_TRUE(status.resolved) << status.json;
    EXPECT_EQ(status.json, R"({"branch":"main","head":null,"upstream":null,"detached":false,"unborn":true,"ahead":0,"behind":0,"changed":0,"conflicted":0,"files":[],"origin":"https://API.velorn.test/git/team/repo/"})");

    std::ofstream(clone / "a.txt") << "a";
    json commit = pair;
    commit["message"] = "  first  ";
    commit["authorName"] = "  <Ada>  ";
    commit["authorEmail"] = " ada@example.org ";
    // A link in the tree to a folder outside it: what lies behind the link is not the clone's.
    std::filesystem::create_directories(m_work / "outside");
    std::ofstream(m_work / "outside" / "secret.txt") << "secret";
    std::filesystem::create_directory_symlink(m_work / "outside", clone / "link");
    // A case-folding file system takes these for the git folder.
    std::filesystem::create_directories(clone / ".GIT");
    std::ofstream(clone / ".GIT" / "config") << "[remote \"origin\"]\n";
    std::filesystem::create_directories(clone / "sub" / ".gIt");
    std::ofstream(clone / "sub" / ".gIt" / "x") << "x";
    for (const char* bad : {"../outside", "/etc/passwd", ".git/config", "link/secret.txt", "a.txt/../link/secret.txt",
                            ".GIT/config", "sub/.gIt/x"}) {
        commit["files"] = json::array({"a.txt", bad});
        EXPECT_EQ(reject_of(h.call("git_commit", commit.dump()))["code"], "bad_path") << bad;
    }
    std::filesystem::remove(clone / "link");
    std::filesystem::remove_all(clone / ".GIT");
    std::filesystem::remove_all(clone / "sub");
    std::ofstream(clone / "a\\b") << "b";  // a backslash is an ordinary character of a name
    commit["files"] = json::array();
    auto made = h.call("git_commit", commit.dump());
    ASSERT_TRUE(made.resolved) << made.json;
    EXPECT_EQ(json::parse(made.json).get<std::string>().size(), 40u);
    EXPECT_EQ(sh("git -C '" + clone.string() + "' ls-tree -z --name-only HEAD | tr '\\0' '\\n' | grep -qxF 'a\\b'"), 0);
    EXPECT_EQ(sh("git -C '" + clone.string() + "' log -1 --format='%an|%ae|%s' | grep -qx 'Ada|ada@example.org|first'"), 0);
    EXPECT_EQ(reject_of(h.call("git_commit", commit.dump()))["code"], "nothing_to_commit");

    EXPECT_EQ(reject_of(h.call("git_local_status", json{{"repoId", 1}, {"path", clone.string() + "/"}}.dump()))["code"],
              "not_registered");
    EXPECT_TRUE(h.call("git_local_forget", json{{"repoId", 1}, {"path", clone.string() + "/"}}.dump()).resolved);
    EXPECT_EQ(json::parse(h.call("git_local_list", "{}").json).size(), 1u);
    EXPECT_TRUE(h.call("git_local_forget", pair.dump()).resolved);
    EXPECT_EQ(h.call("git_local_list", "{}").json, "[]");
    EXPECT_TRUE(std::filesystem::exists(clone / "a.txt"));
}

TEST_F(GitCommandsTest, UnreadableRegistryFailsClearlyAndIsKept) {
    const auto file = clones_json_path(h.app().dirs().data);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "[{\"repoId\":1,";
    auto e = reject_of(h.call("git_local_list", "{}"));
    EXPECT_EQ(e["code"], "git");
    EXPECT_TRUE(std::filesystem::exists(file.parent_path() / "clones.json.corrupt-1"));
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace git_commands_test
}  // namespace velorn::app::git
