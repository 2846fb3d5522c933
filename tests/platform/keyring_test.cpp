#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <filesystem>

#include "core/src/secret_store/file.hpp"
#include "platform/fake/fixed_user_key_store.hpp"
#include "platform/linux/keys/fallback_user_key_store.hpp"
#include "platform/linux/keys/keyring_user_key_store.hpp"
#include "platform/linux/keys/sealed_secret_protect.hpp"
#include "tests/platform/session_bus.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::platform {
namespace {

class Keyring : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& bus = test::private_session_bus();
        if (!bus.up || !bus.keyring) GTEST_SKIP() << "no keyring: " << bus.why_not;
        clear();
    }
    void TearDown() override { clear(); }

    // The item the store keeps, found by the same attributes.
    static const SecretSchema* schema() {
        static const SecretSchema s = [] {
            SecretSchema v{};
            v.name = "com.velorn.omnidesk.UserKey";
            v.flags = SECRET_SCHEMA_NONE;
            v.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
            return v;
        }();
        return &s;
    }
    static void clear() {
        secret_password_clear_sync(schema(), nullptr, nullptr, "purpose", "user-key", nullptr);
    }
};

TEST_F(Keyring, KeyIsMadeOnceAndFoundAgain) {
    auto first = KeyringUserKeyStore().load_or_create();
    ASSERT_TRUE(first) << first.error().text();
    auto again = KeyringUserKeyStore().load_or_create();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *first);
}

TEST_F(Keyring, SealsUnderTheKeyringKeyWithoutAKeyFile) {
    test::TempDir temp;
    const auto file = temp.path() / "config" / "user.key";
    KeyringUserKeyStore keyring;

    std::vector<std::uint8_t> sealed;
    {
        FallbackUserKeyStore keys(keyring, file);
        SealedSecretProtect protect(keys);
        const std::vector<std::uint8_t> plain = {'t', 'o', 'k', 'e', 'n'};
        auto s = protect.protect(plain);
        ASSERT_TRUE(s) << s.error().text();
        sealed = *s;
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    FallbackUserKeyStore keys(keyring, file);
    SealedSecretProtect protect(keys);
    auto opened = protect.unprotect(sealed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, (std::vector<std::uint8_t>{'t', 'o', 'k', 'e', 'n'}));
}

TEST_F(Keyring, ATokenSealedBeforeARunWithoutTheKeyringStillOpens) {
    test::TempDir temp;
    const auto file = temp.path() / "config" / "user.key";
    KeyringUserKeyStore keyring;
    const std::vector<std::uint8_t> token = {'t', 'o', 'k', 'e', 'n'};
    std::vector<std::uint8_t> sealed;
    {
        FallbackUserKeyStore keys(keyring, file);
        auto s = SealedSecretProtect(keys).protect(token);
        ASSERT_TRUE(s) << s.error().text();
        sealed = *s;
    }
    {
        // A run where no Secret Service answered: the key file is made.
        FixedUserKeyStore none;
        none.fail_with(Error{"unavailable", "keyring: no session bus", {}, 0});
        FallbackUserKeyStore keys(none, file);
        ASSERT_TRUE(SealedSecretProtect(keys).protect(token));
        ASSERT_TRUE(std::filesystem::exists(file));
    }
    FallbackUserKeyStore keys(keyring, file);
    auto opened = SealedSecretProtect(keys).unprotect(sealed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, token);
}

TEST_F(Keyring, ATokenStoredInARunWithoutTheKeyringMovesOntoItsKey) {
    using core::secret_store::SecretFileStore;
    using core::secret_store::SecretText;
    test::TempDir temp;
    const auto file = temp.path() / "config" / "user.key";
    const auto secrets = temp.path() / "data" / "secrets.json";
    {
        FixedUserKeyStore none;
        none.fail_with(Error{"unavailable", "keyring: no session bus", {}, 0});
        FallbackUserKeyStore keys(none, file);
        ASSERT_TRUE(SecretFileStore(std::make_shared<SealedSecretProtect>(keys)).set(secrets, "auth", SecretText("tok")));
        ASSERT_TRUE(std::filesystem::exists(file));
    }
    KeyringUserKeyStore keyring;
    {
        FallbackUserKeyStore keys(keyring, file);
        auto moved = SecretFileStore(std::make_shared<SealedSecretProtect>(keys)).move_to_current_key(secrets);
        ASSERT_TRUE(moved) << moved.error().text();
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    FallbackUserKeyStore keys(keyring, file);
    auto got = SecretFileStore(std::make_shared<SealedSecretProtect>(keys)).get(secrets, "auth");
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->view(), "tok");
}

TEST(KeyringErrors, ByCause) {
    struct Row {
        GQuark domain;
        int code;
        const char* is;
    };
    const Row rows[] = {
        {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, "unavailable"},
        {G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER, "unavailable"},
        {SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "keyring_locked"},
        {G_IO_ERROR, G_IO_ERROR_CANCELLED, "keyring_locked"},
        {G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "keyring_refused"},
        {G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, "keyring_refused"},
        {SECRET_ERROR, SECRET_ERROR_PROTOCOL, "keyring_refused"},
        {G_IO_ERROR, G_IO_ERROR_FAILED, "keyring_refused"},
    };
    for (const auto& r : rows) EXPECT_EQ(keyring_error(r.domain, r.code, "x").code, r.is) << r.domain << " " << r.code;
}

TEST_F(Keyring, AnItemOfTheWrongSizeIsRefusedAndKept) {
    const char short_key[16] = {};
    SecretValue* value = secret_value_new(short_key, sizeof short_key, "application/octet-stream");
    GError* error = nullptr;
    secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, "velorn user key", value, nullptr,
                                      &error, "purpose", "user-key", nullptr);
    ASSERT_EQ(error, nullptr) << error->message;
    secret_value_unref(value);

    auto key = KeyringUserKeyStore().load_or_create();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code, "keyring_key_invalid");

    SecretValue* kept =
        secret_password_lookup_binary_sync(schema(), nullptr, nullptr, "purpose", "user-key", nullptr);
    ASSERT_NE(kept, nullptr);
    gsize size = 0;
    secret_value_get(kept, &size);
    EXPECT_EQ(size, sizeof short_key);
    secret_value_unref(kept);
}

}  // namespace
}  // namespace velorn::platform
