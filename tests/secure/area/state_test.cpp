// The master-key slot, its generation and the lock.

#include <gtest/gtest.h>

#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/secure_state.hpp"

namespace velorn::core::secure::area {
namespace {

struct Session final : SecureSession {
    explicit Session(bool& ended) : m_ended(ended) {}
    ~Session() override { m_ended = true; }
    void discard() override { m_ended = true; }
    bool& m_ended;
};

TEST(SecureState, LockBumpsGenerationAndEmptiesEverySlot) {
    SecureState s;
    EXPECT_EQ(s.master_key().error().text(), "locked");
    EXPECT_EQ(s.server_config().error().text(), "not_ready");
    const auto g0 = s.generation();
    const Key32 key = random_key32();
    ASSERT_TRUE(s.install_key_if_current(key, g0));
    ASSERT_TRUE(s.set_pending_setup({random_key32(), random_key32()}, g0));
    ASSERT_TRUE(s.set_pending_verify({random_key32(), random_key32()}, g0));
    bool ended = false;
    s.set_session(std::make_shared<Session>(ended));
    EXPECT_EQ(*s.master_key(), key);
    EXPECT_TRUE(s.key_if_current(g0));

    s.lock_now();
    s.lock_now();
    EXPECT_EQ(s.generation(), g0 + 2);
    EXPECT_EQ(s.master_key().error().text(), "locked");
    EXPECT_FALSE(s.take_pending_setup());
    EXPECT_FALSE(s.verify_pending());
    // The session's contents are gone; the session stays in its slot so that its next use reports the lock.
    EXPECT_TRUE(ended);
    EXPECT_TRUE(s.session());

    // An unlock that read the generation before the lock does not install its key.
    EXPECT_EQ(s.install_key_if_current(random_key32(), g0).error().text(), "locked");
    EXPECT_FALSE(s.unlocked());
    EXPECT_EQ(s.set_pending_setup({std::nullopt, random_key32()}, g0).error().text(), "locked");
    ASSERT_TRUE(s.install_key_if_current(key, s.generation()));
    EXPECT_EQ(s.key_if_current(g0).error().text(), "locked");  // unlocked again, but a lock came between
    EXPECT_TRUE(s.key_if_current(s.generation()));
}

TEST(SecureState, ASetUpTakenAcrossALockInstallsNothing) {
    SecureState s;
    ASSERT_TRUE(s.set_pending_setup({std::nullopt, random_key32()}, s.generation()));
    // The lock lands after the set-up was taken and before its key is installed.
    auto setup = s.take_pending_setup();
    ASSERT_TRUE(setup);
    s.lock_now();
    EXPECT_EQ(s.install_key_if_current(setup->master, setup->generation).error().text(), "locked");
    EXPECT_FALSE(s.unlocked());
}

TEST(SecureState, ALockRaisesTheSignalOfEveryHoldBeforeIt) {
    SecureState s;
    EXPECT_EQ(s.hold_key().error().text(), "locked");
    ASSERT_TRUE(s.install_key_if_current(random_key32(), s.generation()));
    auto first = s.hold_key();
    auto second = s.hold_key();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->on_lock->load());
    s.lock_now();
    EXPECT_TRUE(first->on_lock->load());
    EXPECT_TRUE(second->on_lock->load());
    ASSERT_TRUE(s.install_key_if_current(random_key32(), s.generation()));
    auto after = s.hold_key();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->on_lock->load());
    EXPECT_EQ(after->generation, s.generation());
}

TEST(SecureState, KeyIfCurrentNeedsAKey) {
    SecureState s;
    EXPECT_EQ(s.key_if_current(s.generation()).error().text(), "locked");
}

}  // namespace
}  // namespace velorn::core::secure::area
