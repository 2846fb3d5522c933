// One changed file's differences, as the main window asks for them when the person picks a file of the
// status list: staged and not staged apart, the path taken as a name and not a pattern, paths out of
// the tree refused, what lies behind a link never read, binary files and long patches marked.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/src/git/file_diff.hpp"
#include "app/src/git/repo_open.hpp"
#include "tests/support/app_harness.hpp"

namespace velorn::app::git {
namespace git_diff_test {

using nlohmann::json;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

const std::string k_url = "https://api.velorn.test/git/team/repo.git";  // the harness's service

class GitDiffTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (sh("git --version") != 0) GTEST_SKIP() << "git is not installed";
        const auto dir = h.root().path() / "work" / "repo";
        std::filesystem::create_directories(dir);
        ASSERT_EQ(sh("git init -q -b main '" + dir.string() + "' && git -C '" + dir.string() + "' remote add origin '" +
                     k_url + "' && git -C '" + dir.string() + "' config user.email a@example.org && git -C '" +
                     dir.string() + "' config user.name A"),
                  0);
        m_clone = std::filesystem::canonical(dir);
        h.shell().answer_dialogs_with(m_clone.string());
        ASSERT_TRUE(h.call("git_link_existing", json{{"repoId", 1}, {"url", k_url}}.dump()).resolved);
    }
    void write(const std::string& name, const std::string& bytes) {
        std::ofstream(m_clone / name, std::ios::binary) << bytes;
    }
    void git(const std::string& args) { ASSERT_EQ(sh("git -C '" + m_clone.string() + "' " + args), 0) << args; }
    test::CallAnswer diff(const std::string& file, const std::string& window = "main") {
        return h.call("git_local_diff", json{{"repoId", 1}, {"path", m_clone.string()}, {"file", file}}.dump(), window);
    }
    json diff_of(const std::string& file) {
        auto a = diff(file);
        EXPECT_TRUE(a.resolved) << file << ": " << a.json;
        return json::parse(a.json);
    }

    test::AppHarness h;
    std::filesystem::path m_clone;
};

TEST_F(GitDiffTest, StagedAndNotStagedApartAndANewFileWhole) {
    // Before the first commit a file git does not track shows whole, as added, on the unstaged side.
    write("a.txt", "one\n");
    auto d = diff_of("a.txt");
    EXPECT_EQ(d["file"], "a.txt");
    EXPECT_EQ(d["staged"], "");
    EXPECT_NE(d["unstaged"].get<std::string>().find("+one\n"), std::string::npos) << d.dump();
    EXPECT_EQ(d["binary"], false);
    EXPECT_EQ(d["truncated"], false);

    git("add a.txt");
    git("commit -q -m first");
    write("a.txt", "one\ntwo\n");
    git("add a.txt");
    write("a.txt", "one\ntwo\nthree\n");
    d = diff_of("a.txt");
    const auto staged = d["staged"].get<std::string>();
    const auto unstaged = d["unstaged"].get<std::string>();
    EXPECT_NE(staged.find("diff --git a/a.txt b/a.txt"), std::string::npos) << staged;
    EXPECT_NE(staged.find("+two\n"), std::string::npos) << staged;
    EXPECT_EQ(staged.find("three"), std::string::npos) << staged;
    EXPECT_NE(unstaged.find("+three\n"), std::string::npos) << unstaged;
    EXPECT_EQ(unstaged.find("+two"), std::string::npos) << unstaged;
    EXPECT_NE(unstaged.find(" two\n"), std::string::npos) << "the context line keeps its mark: " << unstaged;

    // A file without changes: two empty sides, not an error.
    git("commit -q -am second");
    write("a.txt", "one\ntwo\nthree\n");
    d = diff_of("a.txt");
    EXPECT_EQ(d["staged"], "");
    EXPECT_EQ(d["unstaged"], "");
}

TEST_F(GitDiffTest, ThePathIsOneNameNotAPattern) {
    write("x*.txt", "star\n");
    write("xa.txt", "plain\n");
    write("xb.txt", "other\n");
    const auto d = diff_of("x*.txt");
    const auto text = d["unstaged"].get<std::string>();
    EXPECT_NE(text.find("+star"), std::string::npos) << text;
    EXPECT_EQ(text.find("plain"), std::string::npos) << text;
    EXPECT_EQ(text.find("other"), std::string::npos) << text;
    // A folder's name is not each file under it.
    std::filesystem::create_directories(m_clone / "dir");
    write("dir/in.txt", "inside\n");
    EXPECT_EQ(diff_of("dir")["unstaged"], "");
}

TEST_F(GitDiffTest, PathsOutOfTheTreeAreRefusedAndALinkIsNotFollowed) {
    const auto outside = m_clone.parent_path() / "outside";
    std::filesystem::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "secret\n";
    std::filesystem::create_directory_symlink(outside, m_clone / "link");
    for (const char* bad : {"../outside/secret.txt", "/etc/passwd", ".git/config", "", "a/./b", ".GIT/config"}) {
        auto a = diff(bad);
        ASSERT_FALSE(a.resolved) << bad;
        EXPECT_EQ(json::parse(a.json)["code"], "bad_path") << bad << ": " << a.json;
    }
    // Through the link: no such file in the tree, nothing of what is behind it in the answer.
    const auto d = diff_of("link/secret.txt");
    EXPECT_EQ(d["staged"], "");
    EXPECT_EQ(d["unstaged"], "");
    EXPECT_EQ(diff("a.txt", "other").json.find("forbidden") != std::string::npos, true);
}

TEST_F(GitDiffTest, BinaryLongAndNotUtf8) {
    write("bin.dat", std::string("\x89PNG\0\0\x01\x02", 8));
    auto d = diff_of("bin.dat");
    EXPECT_EQ(d["binary"], true);
    EXPECT_EQ(d["unstaged"].get<std::string>().find("PNG"), std::string::npos) << d.dump();

    // Latin-1 text: the answer is valid JSON with the byte replaced, the rest kept.
    write("latin.txt", "caf\xE9\n");
    d = diff_of("latin.txt");
    EXPECT_NE(d["unstaged"].get<std::string>().find("+caf\xEF\xBF\xBD\n"), std::string::npos) << d.dump();

    // Past the bound a side ends there, within it, and says so.
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += "line " + std::to_string(i) + "\n";
    write("long.txt", lines);
    auto repo = open_folder_repo(m_clone.string());
    ASSERT_TRUE(repo);
    auto cut = repo_file_diff(repo->get(), m_clone.string(), "long.txt", 512);
    ASSERT_TRUE(cut) << cut.error().message;
    EXPECT_TRUE(cut->truncated);
    EXPECT_LE(cut->unstaged.size(), 512u);
    EXPECT_GT(cut->unstaged.size(), 256u);
    auto whole = repo_file_diff(repo->get(), m_clone.string(), "long.txt", 1 << 20);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->truncated);
    EXPECT_NE(whole->unstaged.find("+line 199\n"), std::string::npos);
    EXPECT_EQ(whole->unstaged.substr(0, cut->unstaged.size()), cut->unstaged);
}

}  // namespace git_diff_test
}  // namespace velorn::app::git
