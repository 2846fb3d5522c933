// The device key in the running application: kept in the application's secret store, and moved there
// from the legacy key store where an older version left it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "app/src/secure/secrets/secrets_state.hpp"
#include "core/src/secret_store/file.hpp"
#include "core/src/secure/area/device_record.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/text_codec.hpp"
#include "core/src/sync/state.hpp"
#include "platform/fake/fixed_user_key_store.hpp"
#include "platform/fake/scripted_legacy_key_store.hpp"
#include "tests/support/app_harness.hpp"

namespace velorn::test::secure_app {
namespace {

namespace cs = core::secure::area;

class SecureDeviceKeyStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(h.app().states().manage(app::secure::secrets::SecretsState::create(
            {.data_dir = h.app().dirs().data,
             .config_dir = h.app().dirs().config,
             .protect = std::make_shared<platform::FixedKeySecretProtect>(),
             .legacy = legacy})));
        ASSERT_TRUE(h.application().setup());
        sync_as_device(h, 42);
    }
    nlohmann::json public_key() {
        auto a = h.call("secure_device_public_key", "{}");
        EXPECT_TRUE(a.resolved) << a.json;
        return nlohmann::json::parse(a.json);
    }
    std::string secrets_text() {
        std::ifstream in(h.app().dirs().data / "secrets.json");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::shared_ptr<platform::ScriptedLegacyKeyStore> legacy =
        std::make_shared<platform::ScriptedLegacyKeyStore>();
    AppHarness h{AppHarness::Options{.run_setup = false}};
};

TEST_F(SecureDeviceKeyStore, AKeyLeftInTheLegacyStoreIsMovedAndUsed) {
    const cs::DeviceRecord old{cs::random_key32(), std::nullopt};
    const std::string value = cs::device_record_value(old);
    legacy->put("com.velorn.omnidesk.secure", "device-42", value);

    const auto shown = public_key();
    EXPECT_EQ(shown["publicKey"], cs::b64_encode(cs::x25519_public(old.secret).view()));
    EXPECT_EQ(public_key(), shown);
    EXPECT_FALSE(legacy->holds("com.velorn.omnidesk.secure", "device-42"));
    const std::string file = secrets_text();
    EXPECT_NE(file.find("secure/device-42"), std::string::npos);
    EXPECT_EQ(file.find(value), std::string::npos);
}

TEST_F(SecureDeviceKeyStore, ANewKeyIsKeptUntilForgotten) {
    const auto first = public_key();
    EXPECT_EQ(public_key(), first);
    EXPECT_NE(secrets_text().find("secure/device-42"), std::string::npos);
    EXPECT_TRUE(h.call("secure_forget_device", "{}").resolved);
    EXPECT_NE(public_key()["publicKey"], first["publicKey"]);
}

// A copy the move could not delete from the legacy store goes when the key is forgotten, not at the
// next start: a forgotten key is left nowhere.
TEST_F(SecureDeviceKeyStore, ForgettingTheKeyDeletesACopyTheMoveLeftBehind) {
    const cs::DeviceRecord old{cs::random_key32(), std::nullopt};
    legacy->put("com.velorn.omnidesk.secure", "device-42", cs::device_record_value(old));
    legacy->fail_remove(platform::LegacyError{platform::LegacyError::Kind::Failed, "busy"});
    EXPECT_EQ(public_key()["publicKey"], cs::b64_encode(cs::x25519_public(old.secret).view()));
    ASSERT_TRUE(legacy->holds("com.velorn.omnidesk.secure", "device-42"));
    legacy->fail_remove(std::nullopt);
    EXPECT_TRUE(h.call("secure_forget_device", "{}").resolved);
    EXPECT_TRUE(legacy->wait_gone("com.velorn.omnidesk.secure", "device-42", std::chrono::seconds(10)));
    EXPECT_NE(public_key()["publicKey"], cs::b64_encode(cs::x25519_public(old.secret).view()));
}

TEST_F(SecureDeviceKeyStore, AKeyThatDoesNotOpenIsReportedAndKept) {
    // Sealed under another user key (the keyring's, while a key file stands in for it).
    std::array<std::uint8_t, platform::UserKey::k_size> other{};
    other.fill(9);
    platform::FixedUserKeyStore other_keys{platform::UserKey(other)};
    core::secret_store::SecretFileStore other_store(std::make_shared<platform::SealedSecretProtect>(other_keys));
    const cs::DeviceRecord kept{cs::random_key32(), std::nullopt};
    ASSERT_TRUE(other_store.set(h.app().dirs().data / "secrets.json", "secure/device-42",
                                core::secret_store::SecretText(cs::device_record_value(kept))));
    const auto entry = [this] { return nlohmann::json::parse(secrets_text())["entries"]["secure/device-42"]; };
    const auto before = entry();

    const auto a = h.call("secure_device_public_key", "{}");
    EXPECT_FALSE(a.resolved) << a.json;
    EXPECT_EQ(entry(), before);
}

}  // namespace
}  // namespace velorn::test::secure_app
