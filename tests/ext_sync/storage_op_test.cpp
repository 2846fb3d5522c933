#include <gtest/gtest.h>

#include "app/src/ext/secure_session/storage_op.hpp"
#include "core/src/secure/area/primitives.hpp"

namespace velorn::test_ext_sync {
namespace storage_op_test {

using namespace velorn::app::ext::secure_session;
using OJson = nlohmann::ordered_json;

TEST(SecureStorageOp, SessionOwnerAndLock) {
    core::secure::area::SecureState state;
    auto r = secure_storage_op(state, "acme.notes", "storage.get", OJson{{"key", "a"}});
    EXPECT_EQ(r.error().message, "Güvenli oturum kapalı");

    const auto g = state.generation();
    ASSERT_TRUE(state.install_key_if_current(core::secure::area::random_key32(), g));
    state.set_session(std::make_shared<ExtSecureSession>("acme.notes", state.generation()));
    ASSERT_TRUE(secure_storage_op(state, "acme.notes", "storage.set",
                                  OJson{{"key", "a"}, {"value", 1}, {"ifVersion", 0}}));
    auto other = secure_storage_op(state, "acme.other", "storage.get", OJson{{"key", "a"}});
    EXPECT_EQ(other.error().message, "Bu oturum başka bir uygulamaya ait");
    EXPECT_EQ((*secure_storage_op(state, "acme.notes", "storage.get", OJson{{"key", "a"}}))["value"], 1);

    // A session opened under an older key generation is over.
    state.set_session(std::make_shared<ExtSecureSession>("acme.notes", state.generation() + 1));
    auto stale = secure_storage_op(state, "acme.notes", "storage.get", OJson{{"key", "a"}});
    EXPECT_EQ(stale.error().code, "secure_locked");
    EXPECT_EQ(stale.error().message, "Güvenli Alan kilitlendi; oturum kapandı");
    EXPECT_EQ(secure_storage_op(state, "acme.notes", "storage.get", OJson{{"key", "a"}}).error().message,
              "Güvenli oturum kapalı");

    state.set_session(std::make_shared<ExtSecureSession>("acme.notes", state.generation()));
    state.lock_now();
    auto locked = secure_storage_op(state, "acme.notes", "storage.get", OJson{{"key", "a"}});
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().code, "secure_locked");
    // The lock ended the session: unlocking again does not bring it back.
    ASSERT_TRUE(state.install_key_if_current(core::secure::area::random_key32(), state.generation()));
    EXPECT_EQ(secure_storage_op(state, "acme.notes", "storage.get", OJson{{"key", "a"}}).error().message,
              "Güvenli oturum kapalı");
}

}  // namespace storage_op_test
}  // namespace velorn::test_ext_sync
