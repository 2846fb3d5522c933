#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "app/src/auth_token/session_token.hpp"
#include "app/src/auth_token/signed_out.hpp"
#include "app/src/clipsync/clipsync_feature.hpp"
#include "app/src/ext/mod/state.hpp"
#include "app/src/secure/secrets/secrets_state.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/link/lan/peers.hpp"
#include <boost/asio/strand.hpp>

#include "core/src/ctx/tunnel_runtime.hpp"
#include "core/src/link/service/link_service.hpp"
#include "core/src/link/tunnel/port_tunnel.hpp"
#include "core/src/link/tunnel/entry.hpp"
#include "core/src/secret_store/bytes.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/secure_state.hpp"
#include "core/src/secure/vault/vault_state.hpp"
#include "platform/fake/fixed_user_key_store.hpp"
#include "platform/fake/scripted_legacy_key_store.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/masked_secret.hpp"

namespace velorn::app::auth_token {
namespace {

// Once armed, stops the next set in the secret store before the store's lock until released.
class SetHold {
  public:
    void arm() {
        std::lock_guard lock(m_mutex);
        m_armed = true;
    }
    void on(std::string_view operation) {
        std::unique_lock lock(m_mutex);
        if (operation != "set" || !std::exchange(m_armed, false)) return;
        m_held = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
    }
    bool wait_held() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_held; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

  private:
    std::mutex m_mutex;  // guards the flags
    std::condition_variable m_changed;
    bool m_armed = false, m_held = false, m_released = false;
};

// The real application core with the secret store on a fixed user key and a scripted legacy key
// store, registered before the setup hook runs (which then starts "secrets-start" on it).
class TokenCommands : public ::testing::Test {
  protected:
    void SetUp() override { start(); }
    void TearDown() override {
        legacy->hold(false);
        hold->release();
        h.reset();
    }

    // `before` runs on the secret store and the data folder before the application starts.
    void start(
        std::function<void(secure::secrets::SecretsState&, const std::filesystem::path&)> before = {}) {
        h.emplace(test::AppHarness::Options{.run_setup = false});
        auto secrets = secure::secrets::SecretsState::create({.data_dir = h->app().dirs().data,
                                                      .config_dir = h->app().dirs().config,
                                                      .protect = std::make_shared<platform::FixedKeySecretProtect>(),
                                                      .legacy = legacy});
        secrets->store().before_lock([hold = hold](std::string_view operation) { hold->on(operation); });
        if (before) before(*secrets, h->app().dirs().data);
        h->app().states().manage(std::move(secrets));
        ASSERT_TRUE(h->application().setup());
    }
    std::string call(const std::string& cmd, const std::string& body = "{}") {
        auto a = h->call(cmd, body);
        EXPECT_TRUE(a.resolved) << a.json;
        return a.json;
    }
    // The call as the shell builds it from the main window's page; its body is moved in, not copied.
    static shell::InvokeCall invoke(const std::string& cmd, std::string body = "{}") {
        shell::InvokeCall c;
        c.command = cmd;
        c.window_label = "main";
        c.page_url = "velorn-app://localhost/index.html";
        c.headers = {{"origin", "velorn-app://localhost"}};
        c.body = std::move(body);
        return c;
    }
    std::filesystem::path secrets_file() { return h->app().dirs().data / "secrets.json"; }

    std::shared_ptr<platform::ScriptedLegacyKeyStore> legacy =
        std::make_shared<platform::ScriptedLegacyKeyStore>();
    std::shared_ptr<SetHold> hold = std::make_shared<SetHold>();
    std::optional<test::AppHarness> h;
};

TEST_F(TokenCommands, StoreReadAndClear) {
    EXPECT_EQ(call("auth_token_set", R"({"token":"tok-1"})"), R"("stored")");
    EXPECT_EQ(call("auth_token_get"), R"({"available":true,"token":"tok-1","pending":false})");
    std::ifstream in(secrets_file());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("tok-1"), std::string::npos);
    EXPECT_EQ(call("auth_token_clear"), "true");
    EXPECT_EQ(call("auth_token_clear"), "true");
    EXPECT_EQ(call("auth_token_get"), R"({"available":true,"token":null,"pending":false})");
}

TEST_F(TokenCommands, AStoredTokenLeavesNoCopyInMemory) {
    const test::MaskedSecret token(600);
    {
        const auto answer = h->shell().send(invoke("auth_token_set", token.around(R"({"token":")", R"("})")));
        EXPECT_EQ(answer.json, R"("stored")");
        h.reset();
    }
    EXPECT_EQ(token.freed_copies_in_memory(), 0u);
}

TEST_F(TokenCommands, AReadTokenLeavesNoCopyInMemory) {
    const test::MaskedSecret token(600);
    {
        ASSERT_EQ(h->shell().send(invoke("auth_token_set", token.around(R"({"token":")", R"("})"))).json,
                  R"("stored")");
        auto answer = h->shell().send(invoke("auth_token_get"));
        std::string expected = token.around(R"({"available":true,"token":")", R"(","pending":false})");
        // Compared without printing: a failure must not write the token out.
        EXPECT_TRUE(answer.json == expected);
        EXPECT_TRUE(answer.secret);  // the shell overwrites what it sent
        core::secret_store::wipe_string(expected);
        core::secret_store::wipe_string(answer.json);
        h.reset();
    }
    EXPECT_EQ(token.freed_copies_in_memory(), 0u);
}

TEST_F(TokenCommands, AClearSentRightAfterASetEndsCleared) {
    // The set is stopped in the store while the clear is sent. A clear not kept behind it runs and
    // answers meanwhile, and the set then stores the token over it; one kept behind it cannot answer
    // before the set goes on, so the look for an early answer can only come back empty.
    hold->arm();
    auto set = h->shell().begin(invoke("auth_token_set", R"({"token":"tok-1"})"));
    ASSERT_TRUE(hold->wait_held());
    auto clear = h->shell().begin(invoke("auth_token_clear"));
    EXPECT_EQ(clear.wait(std::chrono::seconds(5)).json, R"("no answer")") << "the clear ran before the set";
    hold->release();
    EXPECT_EQ(set.wait().json, R"("stored")");
    EXPECT_EQ(clear.wait().json, "true");
    EXPECT_EQ(call("auth_token_get"), R"({"available":true,"token":null,"pending":false})");
}

TEST_F(TokenCommands, ATokenLeftByAnOlderVersionIsMovedBeforeItIsRead) {
    h.reset();
    legacy->put("com.velorn.omnidesk.auth", "session-token", "old-tok\n");
    start();
    // While the move that "secrets-start" queued still runs, the answer is "pending"; after it, the token.
    const std::string first = call("auth_token_get");
    if (first != R"({"available":true,"token":null,"pending":true})") {
        EXPECT_EQ(first, R"({"available":true,"token":"old-tok","pending":false})");
    }
    // The old copy goes only after the token is in the secret file.
    EXPECT_TRUE(legacy->wait_gone("com.velorn.omnidesk.auth", "session-token", std::chrono::seconds(20)));
    EXPECT_EQ(call("auth_token_get"), R"({"available":true,"token":"old-tok","pending":false})");
}

// The old copy could not be deleted when the token was moved; signing out deletes it, not only the
// next start.
TEST_F(TokenCommands, SigningOutDeletesACopyTheMoveLeftInTheLegacyStore) {
    h.reset();
    legacy->put("com.velorn.omnidesk.auth", "session-token", "old-tok");
    legacy->fail_remove(platform::LegacyError{platform::LegacyError::Kind::Failed, "busy"});
    start();
    // The move that "secrets-start" queued stores the token and keeps the copy it could not delete.
    const std::string moved = R"({"available":true,"token":"old-tok","pending":false})";
    std::string got;
    for (int i = 0; i < 2000 && got != moved; ++i) got = call("auth_token_get");  // "pending" while it runs
    ASSERT_EQ(got, moved);
    ASSERT_TRUE(legacy->holds("com.velorn.omnidesk.auth", "session-token"));
    legacy->fail_remove(std::nullopt);
    EXPECT_EQ(call("auth_token_clear"), "true");
    EXPECT_TRUE(legacy->wait_gone("com.velorn.omnidesk.auth", "session-token", std::chrono::seconds(10)));
    EXPECT_EQ(call("auth_token_get"), R"({"available":true,"token":null,"pending":false})");
}

TEST_F(TokenCommands, AMoveStillRunningAnswersPendingWithoutWaiting) {
    h.reset();
    legacy->hold(true);  // the job that "secrets-start" queued stays in the legacy store
    start();
    EXPECT_EQ(call("auth_token_get"), R"({"available":true,"token":null,"pending":true})");
}

TEST_F(TokenCommands, AnUnreadableSecretFileGivesTheUnavailableAnswers) {
    std::filesystem::remove(secrets_file());
    std::filesystem::create_directories(secrets_file());  // a folder where the file should be
    ASSERT_TRUE(signed_out_mark(h->app().dirs().data));
    EXPECT_EQ(call("auth_token_get"), R"({"available":false,"token":null,"pending":false})");
    EXPECT_EQ(call("auth_token_set", R"({"token":"tok"})"), R"("unavailable")");
    // No token was stored: a restart still begins signed out.
    EXPECT_TRUE(signed_out_marked(h->app().dirs().data));
    EXPECT_EQ(call("auth_token_clear"), "false");
}

// A secret file that stopped parsing is moved aside with its sealed entries; signing out deletes
// such copies too, and only them.
TEST_F(TokenCommands, SigningOutDeletesMovedAsideCopiesOfTheSecretFile) {
    namespace fs = std::filesystem;
    ASSERT_EQ(call("auth_token_set", R"({"token":"tok-1"})"), R"("stored")");
    // The start-up's move of the token may still write the file it read before the corruption.
    ASSERT_TRUE(
        h->app().states().get<secure::secrets::SecretsState>()->wait_start_settled(std::chrono::seconds(20)));
    std::ofstream(secrets_file(), std::ios::app) << "x";  // no longer JSON
    EXPECT_EQ(call("auth_token_get"), R"({"available":true,"token":null,"pending":false})");
    const fs::path data = h->app().dirs().data;
    const auto moved_aside = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(data)) {
            const std::string name = e.path().filename();
            if (name.starts_with("secrets.json.corrupt-")) names.push_back(name);
        }
        return names;
    };
    ASSERT_EQ(moved_aside().size(), 1u);
    std::ofstream(data / "secrets.json.corrupt-notes") << "the user's";
    EXPECT_EQ(call("auth_token_clear"), "true");
    EXPECT_EQ(moved_aside(), std::vector<std::string>{"secrets.json.corrupt-notes"});
}

// The previous user's LAN peers go with the sign-out (the list and its file); the next sign-in learns
// its own.
TEST_F(TokenCommands, SigningOutEmptiesTheLanAllowList) {
    // The link's known peers where the application keeps them (started with the application when it
    // starts its link, else here).
    if (!core::link::service::lan_peers()) core::link::service::link_service_start(h->app().dirs().data / "link-lan");
    auto peers = core::link::service::lan_peers();
    ASSERT_TRUE(peers);
    core::ctx::Key32 key{};
    key.fill(7);
    ASSERT_EQ(call("auth_token_set", R"({"token":"tok-1"})"), R"("stored")");
    ASSERT_TRUE(peers->touch(9, key, "Laptop", "linux"));
    const auto folder = core::link::service::link_service_state()->folder;
    ASSERT_NE(core::fs::read_file(folder / core::link::lan::k_allow_file)->find("\"9\""), std::string::npos);

    EXPECT_EQ(call("auth_token_clear"), "true");
    EXPECT_FALSE(core::link::service::lan_peer_lookup(9));
    core::link::lan::LanPeers reread;
    reread.load(folder);
    EXPECT_FALSE(reread.lookup(9)) << "the file is emptied too";
    ASSERT_TRUE(peers->touch(9, key, "Laptop", "linux"));
    EXPECT_FALSE(peers->lookup(9)) << "nothing is learnt while signed out";

    ASSERT_EQ(call("auth_token_set", R"({"token":"tok-2"})"), R"("stored")");
    ASSERT_TRUE(peers->touch(9, key, "Laptop", "linux"));
    EXPECT_TRUE(peers->lookup(9));
}

// A port tunnel to one of the signed-out account's devices: its listener and its channel go with the
// sign-out, not left for whoever signs in next.
TEST_F(TokenCommands, SigningOutRemovesThePortTunnels) {
    namespace lt = core::link::tunnel;
    namespace asio = boost::asio;
    auto state = lt::tunnel_state();
    auto listener = std::make_shared<asio::ip::tcp::acceptor>(asio::make_strand(core::ctx::tunnel_runtime_handle().io()));
    listener->open(asio::ip::tcp::v4());
    listener->bind({asio::ip::address_v4::loopback(), 0});
    listener->listen();
    auto entry = std::make_shared<lt::TunnelEntry>();
    entry->device_id = 77;
    entry->bind = "127.0.0.1";
    entry->local_port = listener->local_endpoint().port();
    entry->remote_port = 8080;
    entry->listener = listener;
    state->tunnel_insert(entry);
    auto mux = lt::stream_mux_new(1);
    ASSERT_EQ(state->dial_keep(77, 8080, mux), mux);
    ASSERT_EQ(call("auth_token_set", R"({"token":"tok-1"})"), R"("stored")");

    EXPECT_EQ(call("auth_token_clear"), "true");
    EXPECT_TRUE(lt::link_tunnels_list(*state).empty());
    EXPECT_TRUE(test::core_task::eventually([&]() -> bool { return !listener->is_open(); }));
    EXPECT_TRUE(mux->closed.load()) << "the connections through it end";
    EXPECT_FALSE(state->dial_get(77, 8080));
}

// The sync engine was given the session token by the page; it does not keep it past the sign-out.
TEST_F(TokenCommands, SigningOutWipesTheSyncEnginesCopyOfTheToken) {
    auto feature = h->app().states().get<sync::SyncFeature>();
    ASSERT_TRUE(feature);
    ASSERT_EQ(call("auth_token_set", R"({"token":"tok-1"})"), R"("stored")");
    feature->state().with([](core::sync::SyncRecord& r) {
        r.session_token.assign("tok-1");
        r.config.device_key = "device-key";
    });
    EXPECT_EQ(call("auth_token_clear"), "true");
    feature->state().with([](core::sync::SyncRecord& r) {
        EXPECT_TRUE(r.session_token.empty());
        EXPECT_EQ(r.config.device_key, "device-key") << "the device's own credentials stay";
    });
}

// What the user unlocked and the extensions' session go with the sign-out itself: neither waits for
// the page to announce that nobody is signed in.
TEST_F(TokenCommands, SigningOutLocksWhatTheUserUnlockedAndEndsTheExtensionSession) {
    auto area = h->app().states().get<core::secure::area::SecureState>();
    auto vaults = h->app().states().get<core::secure::vault::VaultState>();
    auto ext = h->app().states().get<ext::ExtState>();
    ASSERT_TRUE(area && vaults && ext);
    ASSERT_EQ(call("auth_token_set", R"({"token":"tok-1"})"), R"("stored")");
    ASSERT_EQ(call("ext_session", R"({"token":"tok-1","api":"","userId":41})"), "null");
    ASSERT_TRUE(area->install_key_if_current(core::secure::area::random_key32(), area->generation()));
    ASSERT_TRUE(vaults->create_envelope("notes", "parola-uzun", "x"));

    EXPECT_EQ(call("auth_token_clear"), "true");
    EXPECT_FALSE(area->unlocked());
    EXPECT_FALSE(vaults->key_present("notes"));
    std::lock_guard lock(ext->mutex);
    EXPECT_FALSE(ext->user_id);
    EXPECT_TRUE(ext->token.empty());
}

// A session the service ended (it refused the token) ends what runs for the user as a sign-out does:
// what they unlocked, the extensions' session, the sync engine's copy of the token and the token itself;
// a start after it begins signed out.
TEST_F(TokenCommands, ASessionTheServiceEndedEndsWhatRunsForTheUser) {
    auto area = h->app().states().get<core::secure::area::SecureState>();
    auto ext = h->app().states().get<ext::ExtState>();
    auto feature = h->app().states().get<sync::SyncFeature>();
    ASSERT_TRUE(area && ext && feature);
    ASSERT_EQ(call("auth_token_set", R"({"token":"tok-1"})"), R"("stored")");
    ASSERT_EQ(call("ext_session", R"({"token":"tok-1","api":"","userId":41})"), "null");
    ASSERT_TRUE(area->install_key_if_current(core::secure::area::random_key32(), area->generation()));
    feature->state().with([](core::sync::SyncRecord& r) { r.session_token.assign("tok-1"); });

    EXPECT_EQ(call("auth_token_clear", R"({"ended":true})"), "true");
    EXPECT_FALSE(area->unlocked());
    {
        std::lock_guard lock(ext->mutex);
        EXPECT_FALSE(ext->user_id);
    }
    feature->state().with([](core::sync::SyncRecord& r) { EXPECT_TRUE(r.session_token.empty()); });
    EXPECT_EQ(call("auth_token_get"), R"({"available":true,"token":null,"pending":false})");
    EXPECT_TRUE(std::filesystem::exists(h->app().dirs().data / "signed_out.json"));
}

// A sign-in's binding of the sync engine to the user that is still under way when the user signs out
// does not put the token back once the sign-out wiped it.
TEST_F(TokenCommands, ABindingUnderWayDuringASignOutLeavesTheSyncEngineWithoutTheToken) {
    auto feature = h->app().states().get<sync::SyncFeature>();
    ASSERT_TRUE(feature);
    ASSERT_EQ(call("auth_token_set", R"({"token":"tok-1"})"), R"("stored")");
    // A device key an earlier version left in the user folder's file: the binding moves it into the
    // secret store, where the hold stops it.
    const auto folder = feature->data_dir() / "u41";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(core::fs::write_json_pretty(folder / "config.json", nlohmann::json{{"deviceId", 5},
                                                           {"deviceKey", "legacy-key"},
                                                           {"roots", nlohmann::json::array()},
                                                           {"mirrors", nlohmann::json::array()},
                                                           {"lastSeq", 0},
                                                           {"paused", false}},
                                            core::fs::FileMode::Private));
    hold->arm();
    auto bind = h->shell().begin(
        invoke("sync_bind_user", R"({"token":"tok-1","api":"https://api.velorn.test","userId":41,"username":"ana"})"));
    ASSERT_TRUE(hold->wait_held());
    EXPECT_EQ(call("auth_token_clear"), "true");
    hold->release();
    EXPECT_EQ(bind.wait().json, "true");
    feature->state().with([](core::sync::SyncRecord& r) { EXPECT_TRUE(r.session_token.empty()); });
}

// The sign-out is kept in the data folder, so a start before the next sign-in begins signed out.
TEST_F(TokenCommands, SigningOutIsRememberedUntilTheNextSignIn) {
    const auto mark = h->app().dirs().data / "signed_out.json";
    ASSERT_EQ(call("auth_token_set", R"({"token":"tok-1"})"), R"("stored")");
    EXPECT_FALSE(std::filesystem::exists(mark));
    EXPECT_EQ(call("auth_token_clear"), "true");
    EXPECT_TRUE(std::filesystem::exists(mark));
    ASSERT_EQ(call("auth_token_set", R"({"token":"tok-2"})"), R"("stored")");
    EXPECT_FALSE(std::filesystem::exists(mark));
}

// A start begins signed out only when the mark stands and no token is stored; a mark left beside a
// stored token (an older build's, or a sign-out whose token removal failed) goes.
TEST_F(TokenCommands, AStartBeginsSignedOutOnlyWithoutAStoredToken) {
    struct Case {
        const char* what;
        bool token;
        bool signed_out;
    };
    const std::vector<Case> cases = {
        {"a mark alone", false, true},
        {"a mark beside a stored token", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        h.reset();
        start([&](secure::secrets::SecretsState& secrets, const std::filesystem::path& data) {
            if (c.token) {
                ASSERT_TRUE(secrets.entries()->set(k_token_entry, core::secret_store::SecretText(std::string("tok"))));
            }
            ASSERT_TRUE(signed_out_mark(data));
        });
        auto clip = h->app().states().get<clipsync::ClipSyncFeature>();
        ASSERT_TRUE(clip);
        EXPECT_EQ(clip->session() == nullptr, c.signed_out);
        EXPECT_EQ(signed_out_at_start(h->app()), c.signed_out);
        EXPECT_EQ(signed_out_marked(h->app().dirs().data), c.signed_out);
    }
}

TEST_F(TokenCommands, AMissingTokenIsAnArgumentError) {
    auto a = h->call("auth_token_set", R"({})");
    EXPECT_FALSE(a.resolved);
    auto b = h->call("auth_token_set", R"({"token":5})");
    EXPECT_FALSE(b.resolved);
    // Nothing was stored ("pending" may still be true while the start-up's move runs).
    EXPECT_TRUE(call("auth_token_get").starts_with(R"({"available":true,"token":null,"pending":)"));
}

}  // namespace
}  // namespace velorn::app::auth_token
