#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/src/secret_store/gate.hpp"
#include "platform/linux/keys/fallback_user_key_store.hpp"
#include "platform/linux/keys/keyring_call_limit.hpp"
#include "platform/linux/keys/keyring_legacy_key_store.hpp"
#include "platform/linux/keys/keyring_user_key_store.hpp"
#include "platform/linux/keys/sealed_secret_protect.hpp"
#include "tests/platform/session_bus.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::platform {
namespace {

using namespace std::chrono_literals;

// A secret as an older version would have left it in the keyring.
const SecretSchema* older_schema() {
    static const SecretSchema s = [] {
        SecretSchema v{};
        v.name = "org.example.older";
        v.flags = SECRET_SCHEMA_NONE;
        v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return &s;
}

class LegacyKeyring : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto& bus = test::private_session_bus();
        if (!bus.up || !bus.keyring) GTEST_SKIP() << "no keyring: " << bus.why_not;
    }
    static bool put(const char* service, const char* user, const char* value) {
        return secret_password_store_sync(older_schema(), SECRET_COLLECTION_DEFAULT, "older", value, nullptr,
                                          nullptr, "service", service, "username", user, nullptr);
    }
};

TEST_F(LegacyKeyring, ReadsAndDeletesAnOlderItem) {
    KeyringLegacyKeyStore store;
    EXPECT_EQ(store.probe().state, LegacyProbeState::Available);
    ASSERT_TRUE(put("svc.test", "alice", "s3cret"));
    auto got = store.get("svc.test", "alice");
    ASSERT_EQ(got.index(), 0u) << std::get<LegacyError>(got).debug_form();
    ASSERT_TRUE(std::get<0>(got).has_value());
    EXPECT_EQ(std::string(std::get<0>(got)->begin(), std::get<0>(got)->end()), "s3cret");

    ASSERT_EQ(store.remove("svc.test", "alice").index(), 0u);
    auto again = store.get("svc.test", "alice");
    ASSERT_EQ(again.index(), 0u);
    EXPECT_FALSE(std::get<0>(again).has_value());
    EXPECT_EQ(store.remove("svc.test", "alice").index(), 0u);  // nothing there: still done
}

// The whole path a user meets: the session token left in the keyring by an older version moves into
// secrets.json, sealed under the user's key that the keyring keeps.
TEST_F(LegacyKeyring, TheSessionTokenMovesIntoTheSecretFile) {
    test::TempDir temp;
    const auto data = temp.path() / "data";
    auto locator = core::secret_store::session_token_locator();
    ASSERT_TRUE(put(locator.service.c_str(), locator.user.c_str(), "tok-from-keyring"));

    KeyringUserKeyStore keyring;
    FallbackUserKeyStore keys(keyring, temp.path() / "config" / "user.key");
    auto store =
        std::make_shared<core::secret_store::SecretFileStore>(std::make_shared<SealedSecretProtect>(keys));
    auto gate = core::secret_store::SecretGate::start(
        {.store = store, .legacy = std::make_shared<KeyringLegacyKeyStore>()});
    EXPECT_EQ(gate->secret_read(data, locator, 8s), core::secret_store::MigrationStatus::Ready);

    auto token = store->get(data / "secrets.json", "auth");
    ASSERT_TRUE(token) << token.error().text();
    ASSERT_TRUE(token->has_value());
    EXPECT_EQ((*token)->view(), "tok-from-keyring");
    EXPECT_EQ(store->migration_state(data / "secrets.json", "auth").value(),
              core::secret_store::MigrationState::Done);
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "config" / "user.key"));
    auto left = KeyringLegacyKeyStore().get(locator.service, locator.user);
    ASSERT_EQ(left.index(), 0u);
    EXPECT_FALSE(std::get<0>(left).has_value());
}

// A read and a removal waiting behind another call on the keyring thread (a prompt nobody answers) end
// at the store's cancel, as locked, without waiting for the call ahead of them: an exit never waits on
// them.
TEST(LegacyKeyringCancel, CallsQueuedBehindAnotherEndAtTheCancel) {
    std::mutex m;
    std::condition_variable cv;
    bool busy = false, release = false;
    std::thread ahead([&] {
        (void)keyring_call_bounded(
            [&](GCancellable*) {
                std::unique_lock lock(m);
                busy = true;
                cv.notify_all();
                cv.wait(lock, [&] { return release; });
            },
            std::chrono::minutes(5));
    });
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return busy; }));
    }
    KeyringLegacyKeyStore store;
    auto read = std::async(std::launch::async, [&] { return store.get("svc.test", "alice"); });
    auto removal = std::async(std::launch::async, [&] { return store.remove("svc.test", "alice"); });
    store.cancel();
    // Before the call ahead ends: a wait here means they stayed queued behind it.
    const bool ended = read.wait_for(20s) == std::future_status::ready &&
                       removal.wait_for(20s) == std::future_status::ready;
    {
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    }
    ahead.join();
    EXPECT_TRUE(ended);
    const auto got = read.get();
    ASSERT_EQ(got.index(), 1u);
    EXPECT_EQ(std::get<LegacyError>(got).kind, LegacyError::Kind::Locked);
    const auto removed = removal.get();
    ASSERT_EQ(removed.index(), 1u);
    EXPECT_EQ(std::get<LegacyError>(removed).kind, LegacyError::Kind::Locked);
}

}  // namespace
}  // namespace velorn::platform
