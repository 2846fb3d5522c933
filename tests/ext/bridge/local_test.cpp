// What the bridge answers on this device: `server` on a sync-file handle opened with ext_sync_open, and
// the storage methods of a page inside a secure session.

#include <gtest/gtest.h>

#include "app/src/ext/bridge/dispatch.hpp"
#include "app/src/ext/secure_session/storage_op.hpp"
#include "app/src/ext/secure_session/session.hpp"
#include "app/src/ext/sync_files/handles.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/secret_store/base64.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/secure_state.hpp"
#include "core/src/secure/vault/vault_state.hpp"
#include "tests/support/bridge_fixture.hpp"

namespace velorn::test_ext_bridge {
namespace local_test {

std::string b64(const std::string& s) {
    return core::secret_store::b64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

class LocalTest : public BridgeTest {
  protected:
    // Stores a file of device 7 at the stand-in; its version id.
    std::int64_t seed(const std::string& path, const std::string& text) {
        const nlohmann::json spec = {
            {"userId", 41}, {"deviceId", 7}, {"path", path}, {"contentBase64", b64(text)}};
        auto r = service().call("POST", "/__test/sync-files/file", spec.dump());
        EXPECT_TRUE(r && r->status == 200);
        return r && r->status == 200 ? nlohmann::json::parse(r->body)["versionId"].get<std::int64_t>() : 0;
    }
    // The stored file, or null when missing.
    nlohmann::json stored(const std::string& encoded_path) {
        auto r = service().call("GET", "/__test/sync-files/file?userId=41&deviceId=7&path=" + encoded_path);
        if (!r || r->status != 200) return nullptr;
        return nlohmann::json::parse(r->body);
    }
    // ext_sync_open as the front end sends it; the handle id.
    std::string open(const std::string& ext_id, const std::string& path, std::int64_t version) {
        const OJson args = {{"extId", ext_id},         {"deviceId", 7},     {"path", path},
                            {"versionId", version},    {"readOnly", false}, {"mode", "readwrite"},
                            {"contribution", "editor"}};
        const auto a = call("ext_sync_open", OJson{{"args", args}});
        EXPECT_TRUE(a.resolved) << a.json;
        return a.resolved ? nlohmann::json::parse(a.json)["handle"].get<std::string>() : std::string();
    }
    bool sent_to_extension_api() {
        for (const auto& r : service().requests())
            if (r["path"].get<std::string>().starts_with("/api/ext/v1/x/")) return true;
        return false;
    }
};

// A signed-out user's files leave memory with the sign-out, not at a later use of their handles.
TEST_F(LocalTest, ASignOutDropsTheSyncHandlesAtOnce) {
    const auto id = open("acme.bridge", "notes/a.txt", seed("notes/a.txt", "hello"));
    ASSERT_FALSE(id.empty());
    auto table = harness->app().states().get<app::ext::sync_files::SyncHandleTable>();
    ASSERT_TRUE(table);
    ASSERT_EQ(table->size(), 1u);
    ASSERT_TRUE(call("ext_session", OJson{{"token", ""}, {"api", service().base_url()}, {"userId", nullptr}}).resolved);
    EXPECT_EQ(table->size(), 0u);
    EXPECT_EQ(table->content_bytes(), 0u);
}

TEST_F(LocalTest, SyncHandleReadSaveAndRenameThroughServer) {
    const auto v = seed("notes/a.txt", "hello");
    const auto id = open("acme.bridge", "notes/a.txt", v);
    ASSERT_FALSE(id.empty());
    service().clear_requests();

    const auto read = ext_call("acme.bridge", "server", OJson{{"path", "handles/" + id}});
    ASSERT_TRUE(read.resolved) << read.json;
    const auto got = nlohmann::json::parse(read.json);
    EXPECT_EQ(got["status"], 200);
    EXPECT_EQ(got["bodyBase64"], b64("hello"));

    const auto saved = ext_call("acme.bridge", "server",
                                OJson{{"method", "put"},
                                      {"path", "handles/" + id + "?ifVersion=" + std::to_string(v)},
                                      {"bodyBase64", b64("bye")},
                                      {"contentType", "text/x-note"}});
    ASSERT_TRUE(saved.resolved) << saved.json;
    const auto body = nlohmann::json::parse(saved.json)["body"];
    EXPECT_EQ(body["success"], true);
    const std::int64_t v2 = body["versionNo"];
    EXPECT_NE(v2, v);
    const auto file = stored("notes%2Fa.txt");
    ASSERT_FALSE(file.is_null());
    EXPECT_EQ(file["contentBase64"], b64("bye"));
    EXPECT_EQ(file["contentType"], "text/x-note");
    EXPECT_EQ(nlohmann::json::parse(
                  ext_call("acme.bridge", "server", OJson{{"path", "handles/" + id}}).json)["bodyBase64"],
              b64("bye"));

    // The handle's own error comes back whole, its data included.
    const auto stale = ext_call("acme.bridge", "server",
                                OJson{{"method", "PUT"},
                                      {"path", "handles/" + id + "?ifVersion=" + std::to_string(v)},
                                      {"bodyBase64", b64("late")}});
    ASSERT_FALSE(stale.resolved);
    const auto err = nlohmann::json::parse(stale.json);
    EXPECT_EQ(err["code"], "version_conflict");
    EXPECT_EQ(err["message"], "Dosya bu oturumda başka bir sürümle değişti");
    EXPECT_EQ(err["data"]["current"]["version"], v2);
    const auto bad_body =
        ext_call("acme.bridge", "server",
                 OJson{{"method", "PUT"}, {"path", "handles/" + id + "?ifVersion=1"}, {"bodyBase64", "abc"}});
    EXPECT_EQ(bad_body.json, R"({"code":"bad_request","message":"bodyBase64 geçersiz"})");

    // A rename takes its name from the JSON body.
    const auto renamed =
        ext_call("acme.bridge", "server",
                 OJson{{"method", "PATCH"}, {"path", "handles/" + id}, {"body", {{"name", "b.txt"}}}});
    ASSERT_TRUE(renamed.resolved) << renamed.json;
    EXPECT_EQ(nlohmann::json::parse(renamed.json)["body"]["file"]["name"], "b.txt");
    EXPECT_EQ(stored("notes%2Fb.txt")["contentBase64"], b64("bye"));
    EXPECT_TRUE(stored("notes%2Fa.txt").is_null());

    EXPECT_FALSE(sent_to_extension_api());
}

TEST_F(LocalTest, AHandleServesOnlyTheExtensionItWasIssuedTo) {
    const auto v = seed("notes/mine.txt", "secret");
    const auto id = open("acme.bridge", "notes/mine.txt", v);
    ASSERT_FALSE(id.empty());
    service().clear_requests();
    const std::string refused = R"({"code":"bad_handle","message":"Tanıtıcı geçersiz ya da süresi doldu"})";
    for (const auto& args : {OJson{{"path", "handles/" + id}}, OJson{{"path", "handles/" + id + "/meta"}},
                             OJson{{"method", "PUT"},
                                   {"path", "handles/" + id + "?ifVersion=" + std::to_string(v)},
                                   {"bodyBase64", b64("x")}}}) {
        const auto a = ext_call("acme.plain", "server", args);
        EXPECT_FALSE(a.resolved) << args.dump();
        EXPECT_EQ(a.json, refused) << args.dump();
    }
    // Through the background door as well.
    auto bg = app::ext::ext_background_call(harness->app(), "acme.plain", "server",
                                            OJson{{"path", "handles/" + id}})
                  .join();
    ASSERT_TRUE(bg);
    ASSERT_FALSE(*bg);
    EXPECT_EQ(bg->error().code, "bad_handle");
    EXPECT_EQ(stored("notes%2Fmine.txt")["contentBase64"], b64("secret"));
    EXPECT_FALSE(sent_to_extension_api());
}

TEST_F(LocalTest, SecureSessionStorageStaysInTheSession) {
    const OJson secure = {{"secure", true}};
    const auto none = ext_call("acme.bridge", "storage.get", OJson{{"key", "k"}}, secure);
    EXPECT_FALSE(none.resolved);
    EXPECT_EQ(none.json, R"({"code":"secure_session","message":"Güvenli oturum kapalı"})");

    auto state = harness->app().states().get<core::secure::area::SecureState>();
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->install_key_if_current(core::secure::area::random_key32(), state->generation()));
    state->set_session(
        std::make_shared<app::ext::secure_session::ExtSecureSession>("acme.bridge", state->generation()));
    service().clear_requests();

    const auto set = ext_call("acme.bridge", "storage.set",
                              OJson{{"key", "k"}, {"value", {{"n", 1}}}, {"ifVersion", 0}}, secure);
    ASSERT_TRUE(set.resolved) << set.json;
    EXPECT_EQ(set.json, R"({"version":1})");
    EXPECT_EQ(ext_call("acme.bridge", "storage.get", OJson{{"key", "k"}}, secure).json,
              R"({"value":{"n":1},"version":1})");
    const auto conflict =
        ext_call("acme.bridge", "storage.set", OJson{{"key", "k"}, {"value", 2}, {"ifVersion", 0}}, secure);
    EXPECT_EQ(
        conflict.json,
        R"({"code":"version_conflict","message":"Sürüm çakışması","data":{"current":1,"value":{"n":1}}})");
    const auto other = ext_call("acme.plain", "storage.get", OJson{{"key", "k"}}, secure);
    EXPECT_FALSE(other.resolved);
    EXPECT_EQ(other.json, R"({"code":"secure_session","message":"Bu oturum başka bir uygulamaya ait"})");
    EXPECT_FALSE(sent_to_extension_api());

    // The extension's lasting storage never saw the value.
    EXPECT_EQ(ext_call("acme.bridge", "storage.get", OJson{{"key", "k"}}).json, "null");
}

TEST_F(LocalTest, SecureSessionFilesAreAnsweredFromTheSession) {
    const OJson secure = {{"secure", true}};
    auto state = harness->app().states().get<core::secure::area::SecureState>();
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->install_key_if_current(core::secure::area::random_key32(), state->generation()));
    auto session = std::make_shared<app::ext::secure_session::ExtSecureSession>("acme.bridge", state->generation());
    app::ext::secure_session::SecureSessionFile f;
    f.file_id = "f1";
    f.name = "gizli.txt";
    f.content_type = "text/plain";
    f.mode = "read";
    f.content = *core::secret_store::SodiumBuffer::make(6);
    f.content.append(core::secure::area::as_bytes("secret"));
    const std::string h = app::ext::secure_session::secure_session_new_handle();
    session->files.emplace(h, std::move(f));
    state->set_session(session);
    service().clear_requests();

    const auto read = ext_call("acme.bridge", "server", OJson{{"path", "handles/" + h}}, secure);
    ASSERT_TRUE(read.resolved) << read.json;
    EXPECT_EQ(read.json, R"({"status":200,"bodyBase64":")" + b64("secret") + R"(","contentType":"text/plain"})");
    const auto meta = ext_call("acme.bridge", "server", OJson{{"path", "handles/" + h + "/meta"}}, secure);
    ASSERT_TRUE(meta.resolved) << meta.json;
    EXPECT_EQ(nlohmann::json::parse(meta.json)["body"]["name"], "gizli.txt");
    // A method in lower case is served as in upper case; the mode refuses the save.
    const auto put = ext_call("acme.bridge", "server",
                              OJson{{"path", "handles/" + h + "?ifVersion=0"}, {"method", "put"}, {"bodyBase64", b64("x")}},
                              secure);
    EXPECT_EQ(put.json, R"({"code":"read_only","message":"Bu dosya yalnız okunur açıldı"})");
    const auto bad = ext_call("acme.bridge", "server",
                              OJson{{"path", "handles/" + h}, {"method", "PUT"}, {"bodyBase64", "a=b"}}, secure);
    EXPECT_EQ(bad.json, R"({"code":"bad_request","message":"bodyBase64 geçersiz"})");
    const auto other = ext_call("acme.plain", "server", OJson{{"path", "handles/" + h}}, secure);
    EXPECT_EQ(other.json, R"({"code":"secure_session","message":"Bu oturum başka bir uygulamaya ait"})");
    EXPECT_FALSE(sent_to_extension_api());
}

// An extension that is blocked or leaves the registry gives up the Secure Area's session it holds: the
// decrypted files and values go with the refresh, not at the next lock; another one's session stays.
TEST_F(LocalTest, TheSecureSessionGoesWithItsExtension) {
    auto state = harness->app().states().get<core::secure::area::SecureState>();
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->install_key_if_current(core::secure::area::random_key32(), state->generation()));
    const auto refresh_with = [&](const OJson& list, const OJson& blocklist) {
        ASSERT_TRUE(service().call("POST", "/__test/ext/state", OJson{{"installs", list}, {"blocklist", blocklist}}.dump()));
        ASSERT_TRUE(call("ext_refresh").resolved);
    };
    const OJson none = {{"items", OJson::array()}};
    const OJson blocked = OJson::parse(R"({"items":[{"id":"acme.bridge","versions":["*"],"reason":"dur"}]})");
    OJson without = OJson::array();
    for (const auto& i : installs)
        if (i["id"] != "acme.bridge") without.push_back(i);
    const struct {
        const char* what;
        OJson list, blocklist;
    } cases[] = {{"blocked", installs, blocked}, {"uninstalled", without, none}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        refresh_with(installs, none);
        state->set_session(
            std::make_shared<app::ext::secure_session::ExtSecureSession>("acme.plain", state->generation()));
        refresh_with(c.list, c.blocklist);
        EXPECT_TRUE(state->session());  // not the one that went
        state->set_session(
            std::make_shared<app::ext::secure_session::ExtSecureSession>("acme.bridge", state->generation()));
        refresh_with(c.list, c.blocklist);
        EXPECT_FALSE(state->session());
    }
}

TEST_F(LocalTest, UnlockedKeysAndTheSecureSessionGoWithTheUser) {
    auto area = harness->app().states().get<core::secure::area::SecureState>();
    auto vaults = harness->app().states().get<core::secure::vault::VaultState>();
    ASSERT_TRUE(area && vaults);
    struct Case {
        const char* what;
        OJson user;
        bool kept;
    };
    const Case cases[] = {
        {"the same user again", 41, true},
        {"another user signs in", 42, false},
        {"signed out", nullptr, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(call("ext_session", OJson{{"token", "tok-ext"}, {"api", service().base_url()}, {"userId", 41}}).resolved);
        if (!area->unlocked()) {
            ASSERT_TRUE(area->install_key_if_current(core::secure::area::random_key32(), area->generation()));
        }
        auto session = std::make_shared<app::ext::secure_session::ExtSecureSession>("acme.bridge", area->generation(),
                                                                                    "tok-ext");
        app::ext::secure_session::SecureSessionFile f;
        f.content = *core::secret_store::SodiumBuffer::make(6);
        f.content.append(core::secure::area::as_bytes("secret"));
        session->files.emplace(app::ext::secure_session::secure_session_new_handle(), std::move(f));
        area->set_session(session);
        ASSERT_TRUE(vaults->key_present("notes") || vaults->create_envelope("notes", "parola-uzun", "x"));

        ASSERT_TRUE(call("ext_session", OJson{{"token", "tok-x"}, {"api", service().base_url()}, {"userId", c.user}})
                        .resolved)
            << c.what;
        EXPECT_EQ(area->unlocked(), c.kept) << c.what;
        EXPECT_EQ(session->files.empty(), !c.kept) << c.what;
        EXPECT_EQ(area->key_if_current(session->generation).has_value(), c.kept) << c.what;
        EXPECT_EQ(vaults->key_present("notes"), c.kept) << c.what;
    }
}

}  // namespace local_test
}  // namespace velorn::test_ext_bridge
