// Error records, address rules, names, operation ids, the picked-folder check and the operation table.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/src/git/git_error.hpp"
#include "app/src/git/git_state.hpp"
#include "app/src/git/picked_folder.hpp"
#include "app/src/git/remote_url.hpp"
#include "app/src/git/transport.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::app::git {
namespace git_rules_test {

TEST(GitErrorJson, AbsentNumbersAreNullAndKeysKeepTheirOrder) {
    EXPECT_EQ(git_error_json({"not_registered", "bu yerel kopya kayıtlı değil", {}, {}, {}}),
              R"({"code":"not_registered","message":"bu yerel kopya kayıtlı değil","status":null,"retryAfter":null,"files":[]})");
    EXPECT_EQ(git_error_json({"rate_limited", "a \"q\"\n", 429, 30, {"x"}}),
              R"({"code":"rate_limited","message":"a \"q\"\n","status":429,"retryAfter":30,"files":["x"]})");
}

TEST(GitErrorClassify, RecordedFailureDecidesOverLibgit2) {
    struct Case {
        std::optional<HttpFailure> failure;
        int code, klass;
        std::string message;
        std::string want_code;
        std::optional<std::uint16_t> want_status;
    };
    const std::vector<Case> cases = {
        {HttpFailure{{}, "x", "quota", 403}, -1, 34, "HTTP 403", "quota", 403},
        {HttpFailure{{}, "x", "maintenance", 404}, -1, 34, "", "not_found", 404},
        {HttpFailure{{}, "Restoring now", {}, 503}, -1, 34, "", "restoring", 503},
        {HttpFailure{{}, "arşiv açılıyor", {}, 503}, -1, 34, "", "restoring", 503},
        {HttpFailure{{}, "", {}, 503}, -1, 34, "", "busy", 503},
        {HttpFailure{{}, "", {}, 502}, -1, 34, "", "busy", 502},
        {HttpFailure{{}, "", {}, 418}, -1, 34, "", "http", 418},
        {HttpFailure{{}, "", {}, 401}, -1, 34, "", "auth", 401},
        {HttpFailure{30, "", {}, 429}, -1, 34, "", "rate_limited", 429},
        {HttpFailure{{}, "timeout", {}, 0}, -1, 12, "", "network", std::nullopt},
        {HttpFailure{{}, "not_smart_http", {}, 0}, -1, 12, "", "not_smart_http", std::nullopt},
        {std::nullopt, -7, 0, "anything", "canceled", std::nullopt},
        {std::nullopt, -1, 0, "progress callback returned -1", "canceled", std::nullopt},
        {std::nullopt, -13, 0, "c", "conflict", std::nullopt},
        {std::nullopt, -24, 0, "c", "conflict", std::nullopt},
        {std::nullopt, -16, 0, "a", "auth", std::nullopt},
        {std::nullopt, -11, 0, "r", "rejected", std::nullopt},
        {std::nullopt, -9, 0, "u", "unborn", std::nullopt},
        {std::nullopt, -1, 16, "tls", "network", std::nullopt},
        {std::nullopt, -1, 6, "repo", "git", std::nullopt},
    };
    for (const auto& c : cases) {
        const GitError e = classify_failure(c.failure, c.code, c.klass, c.message);
        EXPECT_EQ(e.code, c.want_code) << c.message << " " << (c.failure ? c.failure->message : "");
        EXPECT_EQ(e.status, c.want_status) << c.want_code;
    }
    EXPECT_EQ(classify_failure(std::nullopt, -7, 0, "x").message, "iptal edildi");
    EXPECT_EQ(classify_failure(HttpFailure{30, "m", {}, 429}, -1, 34, "HTTP 429").retry_after, 30u);
}

TEST(GitErrorBody, CleanedTrimmedAndCut) {
    EXPECT_EQ(clean_error_body("  <h1>Bad\r\n\tthing</h1>\x01  x "), "<h1>Bad thing</h1> x");
    EXPECT_EQ(clean_error_body("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    const std::string big(10'000, 'z');
    EXPECT_EQ(clean_error_body(big).size(), 300u);
    EXPECT_EQ(parse_retry_after(" 30 "), 30u);
    EXPECT_EQ(parse_retry_after("+7"), 7u);
    for (const char* bad : {"", "-1", "+", "Wed, 21 Oct 2015 07:28:00 GMT", "99999999999999999999"})
        EXPECT_FALSE(parse_retry_after(bad).has_value()) << bad;
    EXPECT_EQ(parse_git_state(" Quota "), "quota");
    EXPECT_FALSE(parse_git_state("quota1").has_value());
    EXPECT_FALSE(parse_git_state(std::string(33, 'a')).has_value());
}

// Which pieces of a fetch's answer bring pack data, each answer given in the pieces it arrives in.
// Pack data, and a progress message unlike the one before, show progress; repeats and keep-alives
// do not.
TEST(GitPackAnswer, PackDataAndMovingProgressAreProgress) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::vector<bool> data;
        std::vector<bool> moved;
    };
    const Case cases[] = {
        {"acknowledgement, progress, keep-alive, then pack data",
         {"0008NAK\n"s, "000a\x02" "abcde"s, "0005\x01"s, "0009\x01PACK"s, "0000"s},
         {false, false, false, true, false},
         {false, true, false, false, false}},
        {"a line split across pieces", {"00"s, "0a\x01"s, "abc"s, "de000"s, "6\x02x"s}, {false, false, true, true, false},
         {false, false, false, false, true}},
        {"a pack without side band after its acknowledgement", {"0008NAK\n"s, "PACK"s, "\x00\x00\x00\x02"s},
         {false, true, true}, {false, false, false}},
        {"flush, delimiter and empty lines", {"0000"s, "0001"s, "0004"s}, {false, false, false}, {false, false, false}},
        {"counters that move, then repeat, between keep-alives",
         {"000e\x02" "Count: 1\r"s, "000e\x02" "Count: 2\r"s, "0005\x02"s, "000e\x02" "Count: 2\r"s, "0005\x01"s,
          "000e\x02" "Count: 2\r"s, "000e\x02" "Count: 3\r"s},
         {false, false, false, false, false, false, false},
         {true, true, false, false, false, false, true}},
        {"a progress line split across pieces is judged whole",
         {"000e\x02" "Count: 1\r"s, "000e\x02" "Cou"s, "nt: 1\r"s, "000e\x02" "Cou"s, "nt: 4\r"s},
         {false, false, false, false, false},
         {true, false, false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PackAnswerScan scan;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            const auto seen = scan.feed(c.pieces[i]);
            EXPECT_EQ(seen.pack, c.data[i]) << i;
            EXPECT_EQ(seen.moved, c.moved[i]) << i;
        }
    }
}

// The object count of the pack's header is read once its 12 bytes came, with or without side band,
// however the lines and pieces split it.
TEST(GitPackAnswer, ThePacksDeclaredObjectCountIsRead) {
    using namespace std::string_literals;
    using Count = std::optional<std::uint32_t>;
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::vector<Count> objects;  // after each piece
    };
    const Case cases[] = {
        {"side band, the header over two lines and a progress message",
         {"0008NAK\n"s, "0009\x01PACK"s, "000a\x02" "abcde"s, "000d\x01\0\0\0\x02\x01\x02\x03"s, "\x04"s},
         {Count{}, Count{}, Count{}, Count{}, 0x01020304u}},
        {"a pack without side band", {"0008NAK\n"s, "PAC"s, "K\0\0\0\x02\0\0\x01"s, "\0rest"s},
         {Count{}, Count{}, Count{}, 256u}},
        {"pack data that is no pack", {"0015\x01JUNK\0\0\0\x02\0\0\0\x05"s}, {Count{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PackAnswerScan scan;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            (void)scan.feed(c.pieces[i]);
            EXPECT_EQ(scan.pack_objects(), c.objects[i]) << i;
        }
    }
}

TEST(GitUrls, ServerUrlsAndCloneUrls) {
    const std::string d = "velorn.test";
    struct Case {
        const char* url;
        bool server, clone;
    };
    const Case cases[] = {
        {"https://api.velorn.test/git/a/b.git", true, true},
        {"https://velorn.test:8443/git/b.git", true, true},
        {"https://API.Velorn.TEST/git/b.git", true, true},
        {"http://api.velorn.test/git/b.git", false, false},           // clear text
        {"https://user:pw@api.velorn.test/git/b.git", false, false},  // user information
        {"https://user@api.velorn.test/git/b.git", false, false},
        {"https://evilvelorn.test/git/b.git", false, false},
        {"https://api.velorn.test.evil.example/git/b.git", false, false},
        {"https://api.velorn.test/gitx/b.git", false, false},
        {"https://api.velorn.test/git/", true, false},
        {"https://api.velorn.test/git/b", true, false},
        {"https://api.velorn.test/git/b.GIT", true, false},
        // Dot segments, encoded or not, and what a server may take for a separator: the path served
        // would not be the one written.
        {"https://api.velorn.test/git/../b.git", false, false},
        {"https://api.velorn.test/git/../api/x", false, false},
        {"https://api.velorn.test/git/%2e%2E/api/x", false, false},
        {"https://api.velorn.test/git/.%2e/api/x", false, false},
        {"https://api.velorn.test/git/./b.git", false, false},
        {"https://api.velorn.test/git/a/..", false, false},
        {"https://api.velorn.test/git/a%2f..%2fb.git", false, false},
        {"https://api.velorn.test/git/a\\..\\b.git", false, false},
        {"https://api.velorn.test/git/a..b/c...git", true, false},
        {"https://api.velorn.test/git/.hidden/b.git", true, true},
        {"https://api.velorn.test/git/b.git?x=1.git", true, false},
        {"https://api.velorn.test/git/b.git#.git", true, false},
        {"not a url", false, false},
        // Addresses a page or a peer may give that would run a command, read this computer's files or
        // go around the service's transport.
        {"--upload-pack=touch /tmp/x https://api.velorn.test/git/b.git", false, false},
        {"-uhttps://api.velorn.test/git/b.git", false, false},
        {"ext::sh -c touch% /tmp/x https://api.velorn.test/git/b.git", false, false},
        {"file:///home/user/secret.git", false, false},
        {"/home/user/secret.git", false, false},
        {"ssh://api.velorn.test/git/b.git", false, false},
        {"git@api.velorn.test:git/b.git", false, false},
        {"git://api.velorn.test/git/b.git", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(git_is_server_url(c.url, d), c.server) << c.url;
        EXPECT_EQ(clone_url_allowed(c.url, d), c.clone) << c.url;
    }
}

TEST(GitUrls, RemoteUrlsMatchAfterNormalising) {
    EXPECT_TRUE(remote_urls_match(" https://Api.velorn.test/git/r.git// ", "https://api.velorn.test/git/r"));
    EXPECT_TRUE(remote_urls_match("https://api.velorn.test/git/r/", "https://api.velorn.test/git/r.git"));
    EXPECT_FALSE(remote_urls_match("https://api.velorn.test/git/r.GIT", "https://api.velorn.test/git/r.git"));
    EXPECT_FALSE(remote_urls_match("https://api.velorn.test/git/r.git", "https://api.velorn.test/git/other.git"));
    EXPECT_EQ(normalize_remote_url(".git"), "");
}

TEST(GitNames, OperationIdsAndFolderNames) {
    EXPECT_EQ(sanitize_op_id("op-1_A"), "op-1_A");
    EXPECT_EQ(sanitize_op_id("a b/c.d"), "abcd");
    EXPECT_EQ(sanitize_op_id(std::string(70, 'x')), std::string(64, 'x'));
    EXPECT_EQ(sanitize_op_id("ü"), "");
    EXPECT_EQ(clone_folder_name("My Repo!"), "MyRepo");
    EXPECT_EQ(clone_folder_name(std::string(150, 'q')), std::string(100, 'q'));
    for (const char* bad : {"", ".hidden", "..", "!!! ü", "/"}) EXPECT_EQ(clone_folder_name(bad), "") << bad;
    EXPECT_EQ(clone_folder_name("../x"), "");  // begins with "." once the slash is dropped
}

TEST(GitPickedFolder, RefusalsInOrder) {
    test::TempDir root;
    const auto home = root.path() / "home" / "u";
    const auto data = home / ".local" / "share" / "app";
    const auto plain = root.path() / "work";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(plain / "proj");
    FolderPolicy policy{home, {data, root.path() / "apps" / "appcfg"}};
    std::filesystem::create_directories(root.path() / "apps" / "appcfg" / "inner");
    struct Case {
        std::string path;
        std::string want;  // refusal, or "" when accepted
    };
    const std::vector<Case> cases = {
        {"relative/x", "invalid"},
        {(plain / ".." / "x").string(), "invalid"},
        {"/", "root"},
        {home.string(), "home"},
        {home.parent_path().string(), "home"},
        {(home / "code").string(), ""},
        {(home / ".config" / "x").string(), "hidden"},
        {"/proc/1", "system"},
        {"/usr/local/src", "system"},
        {"/lib64/x", "system"},
        {"/etc", "system"},
        {(root.path() / "apps" / "appcfg" / "inner").string(), "appdata"},
        {(root.path() / "apps").string(), "appdata"},  // contains an application folder
        {root.path().string(), "home"},
        {(plain / "proj").string(), ""},
        {(plain / "proj" / "not-yet").string(), ""},
    };
    for (const auto& c : cases) {
        auto r = check_picked_folder(policy, c.path);
        if (c.want.empty()) {
            EXPECT_TRUE(r.has_value()) << c.path << " refused: " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r.has_value()) << c.path;
            EXPECT_EQ(r.error(), c.want) << c.path;
        }
    }
    auto accepted = check_picked_folder(policy, (plain / "proj" / "not-yet").string());
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->filename(), "not-yet");
    EXPECT_EQ(bad_folder_error("home").code, "bad_folder");
}

TEST(GitState, BusyFoldersCompareByPartsAndRelease) {
    GitState state;
    {
        auto first = state.busy_acquire("/w/repo");
        ASSERT_TRUE(first);
        auto second = state.busy_acquire("/w/repo/");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().code, "busy_local");
        EXPECT_TRUE(state.busy_acquire("/w/other"));
    }
    EXPECT_TRUE(state.busy_acquire("/w/repo"));
}

TEST(GitState, SameOperationIdStaysCancellableAfterTheFirstEnds) {
    GitState state;
    auto first_flag = std::make_shared<std::atomic<bool>>(false);
    auto second_flag = std::make_shared<std::atomic<bool>>(false);
    auto first = std::make_unique<OpRegistration>(state.register_op("op", first_flag));
    OpRegistration second = state.register_op("op", second_flag);
    first.reset();  // the first call ends: it must not remove the second's entry
    state.cancel("op");
    EXPECT_TRUE(second_flag->load());
    EXPECT_FALSE(first_flag->load());
    state.cancel("a b");  // not sanitised here: no entry, nothing happens
}

}  // namespace git_rules_test
}  // namespace velorn::app::git
