#include "core/src/sync/ignore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>

#include "core/src/sync/walk.hpp"
#include "tests/support/pipe_wait.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/sync/sync_test_util.hpp"

namespace velorn::core::sync {
namespace {

namespace stdfs = std::filesystem;

struct Entry {
    std::string path;  // "/"-separated below the root
    bool dir = false;
};

struct RuleCase {
    const char* name;
    std::vector<std::string> engine_rules;  // the engine's list
    std::vector<std::string> file_lines;    // .velornignore
    std::vector<Entry> entries;
};

// Asks git which of `entries` the same rules ignore (one .gitignore holding the engine's rules followed
// by the file's lines: later lines win in both).
std::map<std::string, bool> git_verdicts(const stdfs::path& repo, const RuleCase& c) {
    std::string gitignore;
    for (const auto& r : c.engine_rules) gitignore += r + "\n";
    for (const auto& l : c.file_lines) gitignore += l + "\n";
    test::write_text(repo / ".gitignore", gitignore);
    std::string input;
    for (const auto& e : c.entries) input += e.path + std::string(1, '\0');
    test::write_text(repo / ".check-input", input);
    int code = -1;
    auto out = test::run_command("cd " + test::shell_quote(repo.string()) +
                                     " && git check-ignore --no-index -v -n -z --stdin < .check-input",
                                 &code);
    std::map<std::string, bool> verdicts;
    if (!out || (code != 0 && code != 1)) return verdicts;
    // Records of four NUL-terminated fields: source, line, pattern, path.
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i < out->size(); ++i) {
        if ((*out)[i] == '\0') {
            fields.push_back(out->substr(start, i - start));
            start = i + 1;
        }
    }
    for (std::size_t i = 0; i + 3 < fields.size(); i += 4) {
        const std::string& pattern = fields[i + 2];
        verdicts[fields[i + 3]] = !pattern.empty() && pattern.front() != '!';
    }
    return verdicts;
}

const std::vector<RuleCase>& cases() {
    static const std::vector<RuleCase> k_cases{
        {"file re-includes what the list excludes", {"*.log"}, {"!keep.log"},
         {{"keep.log"}, {"a.log"}, {"sub", true}, {"sub/b.log"}, {"sub/keep.log"}, {"a.txt"}}},
        {"list cannot re-include what the file excludes", {"!keep.log"}, {"*.log"}, {{"keep.log"}, {"a.log"}}},
        {"folder-only rule", {"build/", "!build/keep.txt"}, {},
         {{"build", true}, {"build/keep.txt"}, {"build/x.o"}, {"other", true}, {"other/build"}}},
        {"case-sensitive", {"Thumbs.db"}, {}, {{"thumbs.db"}, {"Thumbs.db"}, {"d", true}, {"d/Thumbs.db"}}},
        {"anchored", {"/root.txt", "doc/*.txt"}, {},
         {{"root.txt"}, {"sub", true}, {"sub/root.txt"}, {"doc", true}, {"doc/a.txt"}, {"doc/sub", true},
          {"doc/sub/b.txt"}}},
        {"double star", {"**/logs", "a/**/b", "abc/**"}, {},
         {{"logs", true}, {"x", true}, {"x/logs", true}, {"x/logs/f"}, {"a", true}, {"a/b"}, {"a/x", true},
          {"a/x/b"}, {"a/x/y", true}, {"a/x/y/b"}, {"abc", true}, {"abc/f"}, {"abcd"}}},
        {"odd stars", {"a**/b", "foo**bar", "**z"}, {},
         {{"a", true}, {"a/b"}, {"ax", true}, {"ax/b"}, {"ax/y", true}, {"ax/y/b"}, {"foobar"}, {"fooxbar"},
          {"foo", true}, {"foo/bar"}, {"z"}, {"q", true}, {"q/z"}, {"q/xz"}}},
        {"classes and escapes", {"*.[oa]", "?.c", "[!a]x", "[[:digit:]]*.tmp", "\\#hash", "\\!bang", "x[^0-9]y",
                                 "[a-c]*.md", "\\*.star", "sp\\ ", "tr   "},
         {},
         {{"m.o"}, {"m.a"}, {"m.c"}, {"ab.c"}, {"a.c"}, {"bx"}, {"ax"}, {"9old.tmp"}, {"old.tmp"}, {"#hash"},
          {"!bang"}, {"xay"}, {"x5y"}, {"b.md"}, {"d.md"}, {"*.star"}, {"a.star"}, {"sp "}, {"sp"}, {"tr"}}},
        {"whitelist", {"*", "!*/", "!*.md"}, {},
         {{"a.txt"}, {"docs", true}, {"docs/readme.md"}, {"docs/x.txt"}, {"top.md"}}},
        {"comments, blanks, negated folder", {"# comment", "", "dir/", "!dir/x.keep"}, {"  ", "#*.txt"},
         {{"dir", true}, {"dir/x.keep"}, {"# comment"}, {"a.txt"}, {"#a.txt"}}},
        {"folder rule against a file", {"sub/"}, {}, {{"sub"}, {"top", true}, {"top/sub", true}, {"top/sub/f"}}},
        {"unicode", {"ğ*.txt", "Belgeler/**/*.bak"}, {},
         {{"ğüş.txt"}, {"gus.txt"}, {"Belgeler", true}, {"Belgeler/a", true}, {"Belgeler/a/x.bak"}}},
    };
    return k_cases;
}

TEST(IgnoreRules, AgreeWithGitCheckIgnore) {
    if (!test::have_tool("git")) GTEST_SKIP() << "git is not installed";
    for (const RuleCase& c : cases()) {
        velorn::test::TempDir dir;
        const stdfs::path repo = stdfs::canonical(dir.path());
        int code = -1;
        test::run_command("git init -q " + test::shell_quote(repo.string()) + " 2>&1", &code);
        ASSERT_EQ(code, 0);
        for (const Entry& e : c.entries) {
            if (e.dir) {
                stdfs::create_directories(repo / e.path);
            } else {
                test::write_text(repo / e.path, "x");
            }
        }
        const auto git = git_verdicts(repo, c);
        ASSERT_EQ(git.size(), c.entries.size()) << c.name;

        // Our matcher: the engine's list plus the root's .velornignore.
        std::string file;
        for (const auto& l : c.file_lines) file += l + "\n";
        test::write_text(repo / ".velornignore", file);
        const IgnoreMatcher matcher = build_ignore_matcher(repo, c.engine_rules);
        for (const Entry& e : c.entries) {
            const bool ours = is_ignored_name(&matcher, repo / e.path, e.dir);
            EXPECT_EQ(ours, git.at(e.path)) << c.name << ": " << e.path;
        }
    }
}

TEST(IgnoreRules, BuiltInNamesWithoutAnyRule) {
    const IgnoreMatcher none("/r", {});
    EXPECT_TRUE(is_ignored_name(&none, "/r/a/report.pdf.velorn-tmp", false));
    EXPECT_TRUE(is_ignored_name(&none, "/r/.velorn-tmp", false));
    EXPECT_TRUE(is_ignored_name(nullptr, "/r/sub/.velornignore", false));
    EXPECT_FALSE(is_ignored_name(&none, "/r/REPORT.VELORN-TMP", false));
    EXPECT_FALSE(is_ignored_name(&none, "/r/.VELORNIGNORE", false));
    EXPECT_FALSE(is_ignored_name(&none, "/r/velorn-tmp", false));
}

TEST(IgnoreRules, FileWithByteOrderMarkAndCrLf) {
    velorn::test::TempDir dir;
    test::write_text(dir / ".velornignore", "\xEF\xBB\xBF*.log\r\n!keep.log\r\n");
    const IgnoreMatcher m = build_ignore_matcher(dir.path(), {});
    EXPECT_TRUE(is_ignored_name(&m, dir / "a.log", false));
    EXPECT_FALSE(is_ignored_name(&m, dir / "keep.log", false));
}

TEST(IgnoreRules, LineThatIsNotUtf8EndsTheFile) {
    velorn::test::TempDir dir;
    test::write_text(dir / ".velornignore", "*.a\n\xFF*.b\n*.c\n");
    const IgnoreMatcher m = build_ignore_matcher(dir.path(), {});
    EXPECT_TRUE(is_ignored_name(&m, dir / "x.a", false));
    EXPECT_FALSE(is_ignored_name(&m, dir / "x.c", false));
}

// A pipe in the ignore file's place is no file: opening it to read would wait for a writer.
TEST(IgnoreRules, PipeInPlaceOfTheFileIsNotWaitedFor) {
    velorn::test::TempDir dir;
    const auto pipe = dir / ".velornignore";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    std::optional<IgnoreMatcher> m;
    EXPECT_TRUE(velorn::test::ends_without_a_writer(pipe, [&] { m = build_ignore_matcher(dir.path(), {"*.tmp"}); }));
    ASSERT_TRUE(m);
    EXPECT_TRUE(is_ignored_name(&*m, dir / "a.tmp", false));
    EXPECT_FALSE(is_ignored_name(&*m, dir / "a.txt", false));
}

TEST(IgnoreRules, WalkSkipsIgnoredFoldersLinksAndTemporaryFiles) {
    velorn::test::TempDir dir;
    const stdfs::path root = dir.path();
    test::write_text(root / "a.txt", "a");
    test::write_text(root / "build/keep.txt", "k");
    test::write_text(root / "sub/b.txt", "b");
    test::write_text(root / "sub/b.txt.velorn-tmp", "t");
    test::write_text(root / ".velornignore", "build/\n!build/keep.txt\n");
    stdfs::create_symlink(root / "sub", root / "link-to-sub");
    stdfs::create_symlink(root / "a.txt", root / "link-to-a");
    const IgnoreMatcher m = build_ignore_matcher(root, {});
    FileWalk walk(root, &m);
    std::set<std::string> seen;
    while (auto f = walk.next_file()) seen.insert(f->rel);
    EXPECT_EQ(seen, (std::set<std::string>{"a.txt", "sub/b.txt"}));
}

}  // namespace
}  // namespace velorn::core::sync
