// An exit never waits on the keyring: what waits there for the user's key (a prompt nobody answers)
// ends at its owner's stop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/src/link/identity_keys.hpp"
#include "app/src/secure/secrets/secrets_state.hpp"
#include "core/src/secret_store/file.hpp"
#include "platform/fake/fixed_user_key_store.hpp"
#include "platform/linux/keys/keyring_legacy_key_store.hpp"
#include "platform/linux/keys/keyring_call_limit.hpp"
#include "tests/platform/session_bus.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::platform {
namespace {

using namespace std::chrono_literals;

// Holds the keyring thread with a call of its own (a prompt nobody answers) until released.
class KeyringHeld {
  public:
    KeyringHeld() {
        m_thread = std::thread([this] {
            (void)keyring_call_bounded(
                [this](GCancellable*) {
                    std::unique_lock lock(m_mutex);
                    m_busy = true;
                    m_changed.notify_all();
                    m_changed.wait(lock, [&] { return m_release; });
                },
                std::chrono::minutes(5));
        });
        std::unique_lock lock(m_mutex);
        m_up = m_changed.wait_for(lock, 30s, [&] { return m_busy; });
    }
    ~KeyringHeld() { release(); }
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_release = true;
            m_changed.notify_all();
        }
        if (m_thread.joinable()) m_thread.join();
    }
    bool up() const { return m_up; }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_busy = false, m_release = false, m_up = false;
    std::thread m_thread;
};

class KeyringStop : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto& bus = test::private_session_bus();
        if (!bus.up || !bus.keyring) GTEST_SKIP() << "no keyring: " << bus.why_not;
        // A value sealed under another key: the start-up move asks for the keyring's key.
        ASSERT_TRUE(core::secret_store::SecretFileStore(std::make_shared<FixedKeySecretProtect>())
                        .set(secrets_file(), "auth", core::secret_store::SecretText("tok")));
    }
    std::filesystem::path secrets_file() const { return m_data.path() / core::secret_store::k_secrets_file_name; }
    std::shared_ptr<app::secure::secrets::SecretsState> state() {
        return app::secure::secrets::SecretsState::create(
            {.data_dir = m_data.path(), .config_dir = m_config.path()});
    }

    test::TempDir m_data, m_config;
};

// The start-up thread waiting on the keyring for the user's key: stop returns without that wait.
TEST_F(KeyringStop, TheStartUpWaitForTheUserKeyEndsAtStop) {
    KeyringHeld held;
    ASSERT_TRUE(held.up());
    auto secrets = state();
    secrets->warm_session_token();
    ASSERT_TRUE(keyring_wait_queued(1, 30s));  // the key's load waits behind the held call
    auto stopped = std::async(std::launch::async, [&] { secrets->stop(); });
    EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready);
    held.release();
}

// The device identity key's load waiting on the keyring for the user's key: the keys' stop ends it,
// rather than leaving it to wait out its minute after the exit began.
TEST_F(KeyringStop, TheIdentityKeyLoadsWaitForTheUserKeyEndsAtStop) {
    KeyringHeld held;
    ASSERT_TRUE(held.up());
    auto secrets = state();
    auto load_ended = std::make_shared<std::promise<void>>();
    auto ended = load_ended->get_future();
    app::link::DeviceIdentityKeys::Options options;
    options.load = [secrets, load_ended, file = secrets_file()](std::int64_t) -> Result<core::kvm::session::KvmIdentity> {
        (void)secrets->store().get(file, "auth");  // opening it asks for the user's key
        load_ended->set_value();
        return fail("keystore_locked");
    };
    options.stop_wait = 20s;
    options.cancel_load = [secrets] { secrets->cancel_key_waits(); };
    auto keys = app::link::DeviceIdentityKeys::start(std::move(options));
    keys->warm(1);
    ASSERT_TRUE(keyring_wait_queued(1, 30s));
    keys->stop();
    EXPECT_EQ(ended.wait_for(20s), std::future_status::ready);
    held.release();
}

// The legacy store's probe takes its turn on the keyring thread, as every other keyring call does (the
// service object libsecret shares belongs to that thread), and so ends at the store's cancel too.
TEST_F(KeyringStop, TheLegacyProbeRunsOnTheKeyringThread) {
    KeyringLegacyKeyStore store;
    {
        KeyringHeld held;
        ASSERT_TRUE(held.up());
        auto probed = std::async(std::launch::async, [&] { return store.probe(); });
        EXPECT_TRUE(keyring_wait_queued(1, 30s));  // waits behind the held call
        held.release();
        EXPECT_EQ(probed.get().state, LegacyProbeState::Available);
    }
    store.cancel();
    EXPECT_EQ(store.probe().state, LegacyProbeState::Failed);
}

}  // namespace
}  // namespace velorn::platform
