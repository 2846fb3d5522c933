#include <gtest/gtest.h>

#include <regex>

#include "app/src/ext/mod/local_state.hpp"
#include "tests/ext/sync/sync_fixture.hpp"

namespace velorn::test_ext_sync {
namespace open_test {

TEST_F(SyncHandleTest, OpenReadMetaAndClose) {
    const auto v = seed_text("docs/notes.md", "hello");
    auto r = ext_sync_open(*sf, "main", args("docs/notes.md", v));
    ASSERT_TRUE(r) << r.error().message;
    const std::string id = (*r)["handle"];
    EXPECT_TRUE(std::regex_match(id, std::regex("vly_[0-9a-f]{32}")));
    const OJson& file = (*r)["file"];
    std::vector<std::string> keys;
    for (const auto& [k, _] : file.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"fileId", "name", "size", "contentType", "folderId", "version",
                                              "encrypted", "sync", "updatedAt", "mode", "contribution", "expiresAt"}));
    EXPECT_EQ(file["fileId"], "sync:7:5");
    EXPECT_EQ(file["name"], "notes.md");
    EXPECT_EQ(file["size"], 5);
    EXPECT_EQ(file["contentType"], "text/markdown");
    EXPECT_EQ(file["version"], v);
    EXPECT_EQ(file["mode"], "readwrite");

    auto read = op("GET", "handles/" + id + "/");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ((*read)["bodyBase64"], b64("hello"));
    EXPECT_EQ((*read)["contentType"], "text/markdown");
    auto meta = op("GET", "handles/" + id + "/meta?x=1");
    ASSERT_TRUE(meta);
    EXPECT_EQ((*meta)["body"]["name"], "notes.md");
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/meta/x"}, {"POST", ""}, {"DELETE", ""}, {"PUT", "/meta"}}) {
        auto bad = op(method, "handles/" + id + path, "x");
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().code, "unsupported") << method << path;
    }

    ext_sync_close(*table, id);
    auto gone = op("GET", "handles/" + id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, "bad_handle");
}

TEST_F(SyncHandleTest, HostileOpensAreRefusedBeforeAnyRequest) {
    seed_text("a.txt", "x");
    state->registry["acme.notes"].enabled = true;
    app::ext::InstallEntry off;
    off.id = "acme.off";
    off.enabled = false;
    state->registry["acme.off"] = off;
    app::ext::InstallEntry blocked;
    blocked.id = "acme.blocked";
    blocked.blocked = "Kötü amaçlı";
    state->registry["acme.blocked"] = blocked;
    struct Case {
        std::string label, ext, path, code, message;
    };
    const Case cases[] = {
        {"main", k_ext, "../a.txt", "bad_request", "geçersiz yol"},
        {"main", k_ext, "d/../../a.txt", "bad_request", "geçersiz yol"},
        {"main", k_ext, "/etc/passwd", "bad_request", "geçersiz yol"},
        {"main", k_ext, "a//b.txt", "bad_request", "geçersiz yol"},
        {"main", k_ext, "a\\b.txt", "bad_request", "geçersiz yol"},
        {"main", k_ext, std::string("a\0/b.txt", 8), "bad_request", "geçersiz yol"},
        {"main", k_ext, std::string("d/a\0.txt", 8), "bad_request", "geçersiz yol"},
        {"main", k_ext, std::string(256, 'n'), "bad_request", "geçersiz ad"},
        {"pip-acme_other", k_ext, "a.txt", "forbidden", "yalnız ana pencere"},
        {"pip-acme.notes", k_ext, "a.txt", "forbidden", "yalnız ana pencere"},
        {"scene-1", k_ext, "a.txt", "forbidden", "yalnız ana pencere"},
        {"main", "acme.missing", "a.txt", "not_installed", "Uzantı kurulu değil"},
        {"main", "acme.off", "a.txt", "disabled", "Uzantı devre dışı"},
        {"main", "acme.blocked", "a.txt", "blocked", "Uzantı engellendi: Kötü amaçlı"},
    };
    service().clear_requests();
    for (const auto& c : cases) {
        auto a = args(c.path, std::nullopt, c.ext);
        auto r = ext_sync_open(*sf, c.label, a);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().code, c.code) << c.label << " " << c.ext << " " << c.path;
        EXPECT_EQ(r.error().message, c.message) << c.path;
    }
    EXPECT_TRUE(file_requests("GET").empty());
    EXPECT_EQ(table->size(), 0u);
    // The extension's own pip window may open.
    EXPECT_TRUE(ext_sync_open(*sf, "pip-acme_notes", args("a.txt")));
}

TEST_F(SyncHandleTest, EncodedSlashesStayPartOfTheName) {
    seed_text("a%2f..%2fb.txt", "literal");
    auto r = ext_sync_open(*sf, "main", args("a%2f..%2fb.txt"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["file"]["name"], "a%2f..%2fb.txt");
    const auto gets = file_requests("GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0]["query"]["path"], "a%2f..%2fb.txt");
}

TEST_F(SyncHandleTest, SignedOutAndMissingFiles) {
    auto missing = ext_sync_open(*sf, "main", args("none.txt"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "file_not_found");
    seed_text("dir/x.txt", "x");
    auto dir = ext_sync_open(*sf, "main", args("dir"));
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().code, "bad_name");
    state->token.assign("");
    auto out = ext_sync_open(*sf, "main", args("dir/x.txt"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), (SyncError{"not_signed_in", "Oturum yok", std::nullopt}));
}

TEST_F(SyncHandleTest, BodyBoundIsExactlyOneHundredMebibytes) {
    seed("big.bin", {{"size", k_max_content}});
    seed("over.bin", {{"size", k_max_content + 1}});
    auto ok = ext_sync_open(*sf, "main", args("big.bin"));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ((*ok)["file"]["size"], k_max_content);
    auto over = ext_sync_open(*sf, "main", args("over.bin"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), (SyncError{"too_large", "Dosya en çok 100 MB olabilir", std::nullopt}));
    EXPECT_EQ(table->size(), 1u);
}

TEST_F(SyncHandleTest, CutAndStalledBodiesFailAsNetwork) {
    seed("cut.bin", {{"size", 300000}, {"cutAt", 1000}});
    seed("stall.bin", {{"size", 300000}, {"stallAfter", 1000}});
    auto cut = ext_sync_open(*sf, "main", args("cut.bin"));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().code, "network");
    sf->net.timeout = std::chrono::milliseconds(1500);
    auto stall = ext_sync_open(*sf, "main", args("stall.bin"));
    ASSERT_FALSE(stall);
    EXPECT_EQ(stall.error().code, "network");
    EXPECT_NE(stall.error().message.find("net:timeout"), std::string::npos) << stall.error().message;
    EXPECT_EQ(table->size(), 0u);
}

TEST_F(SyncHandleTest, HandlesBelongToTheirExtensionAndExpire) {
    seed_text("a.txt", "x");
    const auto id = open("a.txt");
    auto other = op("GET", "handles/" + id, std::nullopt, std::nullopt, std::nullopt, "acme.other");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, "bad_handle");
    clock.advance(std::chrono::seconds(28'799));
    EXPECT_TRUE(op("GET", "handles/" + id));
    clock.advance(std::chrono::seconds(28'800));
    auto stale = op("GET", "handles/" + id);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, "bad_handle");
}

TEST_F(SyncHandleTest, HandlesGoWithTheUserWhoOpenedThem) {
    seed_text("a.txt", "of user 41");
    const auto id = open("a.txt");
    // Another user signs in: the first user's file is not read through the handle, nor written with the
    // second user's token.
    ASSERT_TRUE(app::ext::ext_switch_user(*state, 42));
    for (const auto& [method, content] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"GET", std::nullopt}, {"PUT", "x"}}) {
        auto r = op(method, "handles/" + id + (method == "PUT" ? "?ifVersion=1" : ""), content);
        ASSERT_FALSE(r) << method;
        EXPECT_EQ(r.error().code, "bad_handle") << method;
    }
    EXPECT_EQ(table->size(), 0u);
}

TEST_F(SyncHandleTest, ModesAndContentTypes) {
    seed_text("a.txt", "x");
    struct Case {
        std::string mode;
        bool read_only;
        std::optional<std::string> type;
        std::string want_mode, want_type;
    };
    const Case cases[] = {
        {"write", false, std::nullopt, "read", "text/plain"},
        {"readwrite", true, "", "read", "text/plain"},
        {"readwrite", false, std::string(99, 'x'), "readwrite", std::string(99, 'x')},
        {"readwrite", false, std::string(100, 'x'), "readwrite", "text/plain"},
    };
    for (const auto& c : cases) {
        auto a = args("a.txt");
        a.mode = c.mode;
        a.read_only = c.read_only;
        a.content_type = c.type;
        auto r = ext_sync_open(*sf, "main", a);
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)["file"]["mode"], c.want_mode);
        EXPECT_EQ((*r)["file"]["contentType"], c.want_type);
    }
}

TEST_F(SyncHandleTest, TableIsBoundedInNumberAndBytes) {
    SyncHandleTable t(clock);
    for (int i = 0; i < 9; ++i) {
        SyncHandle h;
        h.ext_id = k_ext;
        h.last_used = clock.now();
        t.insert("h" + std::to_string(i), std::move(h));
        clock.advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(t.size(), 8u);
    EXPECT_FALSE(t.get(k_ext, "h0", false));
    EXPECT_TRUE(t.get(k_ext, "h8", false));

    SyncHandleTable big(clock);
    for (int i = 0; i < 3; ++i) {
        SyncHandle h;
        h.ext_id = k_ext;
        h.content.assign(90ull * 1024 * 1024, 'z');
        h.last_used = clock.now();
        big.insert("b" + std::to_string(i), std::move(h));
        clock.advance(std::chrono::seconds(1));
    }
    EXPECT_LE(big.content_bytes(), k_max_table_bytes);
    EXPECT_FALSE(big.get(k_ext, "b0", false));
    EXPECT_TRUE(big.get(k_ext, "b2", false));
}

}  // namespace open_test
}  // namespace velorn::test_ext_sync
