// This device's identity key as the core asks the application for it: loads run on their own worker,
// every wait is bounded, and a key store that never answers hangs nothing (not the caller, not the
// core runtime, not the application's stop).

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/src/lib/app.hpp"
#include "app/src/link/identity_keys.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/kvm/session/identity_key.hpp"
#include "core/src/link/connect/connect_env.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/core_task.hpp"

namespace identity_keys_test {
namespace {

using namespace velorn;
using app::link::DeviceIdentityKeys;
using namespace std::chrono_literals;

// A loader that blocks until released, then answers with a key made from the device id.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> loads{0};

    DeviceIdentityKeys::Loader loader() {
        return [this](std::int64_t id) -> Result<core::kvm::session::KvmIdentity> {
            ++loads;
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return open; });
            core::kvm::session::KvmIdentity k;
            k.secret = core::secret_store::Key32(std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(id)));
            k.public_key = core::secure::area::x25519_public(k.secret).array();
            k.origin = "new";
            return k;
        };
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

TEST(IdentityKeys, AWaitIsBoundedAndTheLoadGoesOnForTheNextCaller) {
    Gate gate;
    auto keys = DeviceIdentityKeys::start({gate.loader(), 50ms, 2s});
    auto first = keys->secret(5);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, "keystore_locked");
    EXPECT_FALSE(keys->public_key(5));
    // A second caller joins the same load rather than starting another.
    EXPECT_FALSE(keys->secret(5));
    EXPECT_EQ(gate.loads.load(), 1);

    gate.release();
    ASSERT_TRUE(test::core_task::eventually([&] { return keys->public_key(5).has_value(); }));
    auto later = keys->secret(5);
    ASSERT_TRUE(later);
    EXPECT_EQ((*later)[0], 5);
    EXPECT_EQ(gate.loads.load(), 1);
}

TEST(IdentityKeys, AFailedLoadIsReportedAndAskedAgainNextTime) {
    std::atomic<int> calls{0};
    auto keys = DeviceIdentityKeys::start(
        {[&](std::int64_t) -> Result<core::kvm::session::KvmIdentity> {
             return ++calls == 1 ? Result<core::kvm::session::KvmIdentity>(fail("keystore_unavailable"))
                                 : Result<core::kvm::session::KvmIdentity>(fail("keystore_locked"));
         },
         5s, 2s});
    EXPECT_EQ(keys->secret(1).error().code, "keystore_unavailable");
    EXPECT_EQ(keys->secret(1).error().code, "keystore_locked");
    EXPECT_EQ(calls.load(), 2);
}

TEST(IdentityKeys, StopDoesNotWaitForAKeyStoreThatNeverAnswers) {
    auto gate = std::make_shared<Gate>();  // outlives the abandoned load
    auto keys = DeviceIdentityKeys::start({gate->loader(), 20ms, 100ms});
    keys->warm(3);
    ASSERT_TRUE(test::core_task::eventually([&] { return gate->loads.load() == 1; }));
    keys->stop();  // returns although the load still runs
    EXPECT_EQ(keys->secret(3).error().code, "keystore_unavailable");
    keys->stop();
    gate->release();
    keys.reset();
}

// A quit while the key store holds a load (its prompt unanswered): the stop, however long its bound,
// returns while the load is still held, and a caller waiting on the key is let go with it.
TEST(IdentityKeys, StopReturnsAtOnceWhileALoadIsHeld) {
    auto gate = std::make_shared<Gate>();  // outlives the abandoned load
    auto keys = DeviceIdentityKeys::start({gate->loader(), 1h, 1h});
    std::promise<std::string> waited;
    auto waited_code = waited.get_future();
    std::thread caller([&] { waited.set_value(keys->secret(3).error().code); });
    ASSERT_TRUE(test::core_task::eventually([&] { return gate->loads.load() == 1; }));
    keys->stop();
    EXPECT_EQ(gate->loads.load(), 1);
    EXPECT_EQ(waited_code.get(), "keystore_unavailable");
    caller.join();
    gate->release();
    keys.reset();
}

// The application as it runs under `dbus-run-session` with no keyring started (scripts/test): a
// Secret Service may be started on demand and then wait on a prompt nobody answers. The core's
// identity request still ends, off the runtime's threads, and the runtime keeps serving meanwhile.
TEST(IdentityKeys, TheApplicationsKeyRequestEndsWhateverTheKeyStoreDoes) {
    test::AppHarness h;
    auto sync = h.app().states().get<app::sync::SyncFeature>();
    ASSERT_TRUE(sync);
    sync->state().with([](core::sync::SyncRecord& r) { r.config.device_id = 77; });

    auto env = core::link::connect::connect_env_default();
    auto request = core::ctx::core_spawn(core::link::connect::identity_off_runtime(env, 77));
    // While the request waits on the key store, the runtime runs other work.
    auto other = core::ctx::core_spawn([]() -> boost::asio::awaitable<int> { co_return 1; }());
    ASSERT_TRUE(test::core_task::eventually([&] { return other.is_ready(); }, 5s));
    // Its wait is on the application's clock, moved on here.
    ASSERT_TRUE(test::core_task::eventually(
        [&] {
            h.clock().advance(500ms);
            return request.is_ready();
        },
        30s))
        << "the key request hung";
    auto outcome = request.join();
    ASSERT_TRUE(outcome);
    if (*outcome) {
        auto again = core::ctx::core_host()->env_kvm_identity_key(77);
        ASSERT_TRUE(again);
        EXPECT_EQ(core::secure::area::x25519_public(core::secret_store::Key32(*again)).array(), (*outcome)->second);
        EXPECT_EQ(core::ctx::core_host()->env_kvm_key(), (*outcome)->second);
    } else {
        const std::string code = outcome->error().code;
        EXPECT_TRUE(code == "keystore_locked" || code == "keystore_unavailable") << outcome->error().text();
    }
    h.application().stop();  // ends although a key store call may still wait
}

}  // namespace
}  // namespace identity_keys_test
