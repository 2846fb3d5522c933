// The device key lives in the secret store, never in config.json.

#include "core/src/sync/device_key_store.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/sync/config_store.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::sync {
namespace {

namespace stdfs = std::filesystem;

nlohmann::json file_json(const stdfs::path& folder) {
    return nlohmann::json::parse(fs::read_file(folder / k_config_file).value());
}

TEST(SyncDeviceKeyStore, SavedKeyGoesToTheStoreAndTheFileHasNone) {
    velorn::test::TempDir dir;
    const stdfs::path folder = dir / "u7";
    auto entries = std::make_shared<secret_store::MemorySecretEntries>();
    SecretDeviceKeyStore keys(entries);
    SyncConfig c;
    c.device_id = 12;
    c.device_key = "device-secret";
    ASSERT_TRUE(save_sync_config_keyed(folder, c, nullptr, &keys));

    EXPECT_TRUE(file_json(folder)["deviceKey"].is_null());
    EXPECT_EQ(fs::read_file(folder / k_config_file)->find("device-secret"), std::string::npos);
    EXPECT_EQ(entries->get("sync.deviceKey.u7").value()->view(), "device-secret");
    EXPECT_EQ(load_sync_config_keyed(folder, nullptr, &keys).device_key, "device-secret");

    // Unlinking (no key) removes the entry.
    c.device_key.reset();
    ASSERT_TRUE(save_sync_config_keyed(folder, c, nullptr, &keys));
    EXPECT_FALSE(entries->get("sync.deviceKey.u7").value());
}

TEST(SyncDeviceKeyStore, ClearKeyOfAnEarlierVersionIsMovedOnceAndTheFileRewritten) {
    velorn::test::TempDir dir;
    const stdfs::path folder = dir / "u7";
    stdfs::create_directories(folder);
    nlohmann::ordered_json old = {{"deviceId", 12},
                                  {"deviceKey", "clear-key"},
                                  {"roots", nlohmann::json::array()},
                                  {"mirrors", nlohmann::json::array()},
                                  {"lastSeq", 5},
                                  {"paused", false}};
    ASSERT_TRUE(
        core::fs::core_write_file_atomic(folder / k_config_file, old.dump(2), core::fs::FileMode::Private));

    auto entries = std::make_shared<secret_store::MemorySecretEntries>();
    SecretDeviceKeyStore keys(entries);
    const SyncConfig loaded = load_sync_config_keyed(folder, nullptr, &keys);
    EXPECT_EQ(loaded.device_key, "clear-key");
    EXPECT_EQ(loaded.last_seq, 5);
    EXPECT_EQ(entries->get("sync.deviceKey.u7").value()->view(), "clear-key");
    EXPECT_EQ(fs::read_file(folder / k_config_file)->find("clear-key"), std::string::npos);
    EXPECT_EQ(file_json(folder)["deviceId"], 12);

    // Later loads read it from the store.
    SecretDeviceKeyStore fresh(entries);
    EXPECT_EQ(load_sync_config_keyed(folder, nullptr, &fresh).device_key, "clear-key");
}

// A store that refuses every write.
class BrokenEntries final : public secret_store::SecretEntries {
  public:
    Result<std::optional<secret_store::SecretText>> get(std::string_view) override { return std::nullopt; }
    Result<> set(std::string_view, const secret_store::SecretText&) override {
        return fail("io", "read-only");
    }
    Result<> remove(std::string_view) override { return fail("io", "read-only"); }
};

TEST(SyncDeviceKeyStore, ClearKeyStaysWhereItWasWhenTheStoreRefusesIt) {
    velorn::test::TempDir dir;
    const stdfs::path folder = dir / "u7";
    stdfs::create_directories(folder);
    nlohmann::ordered_json old = {{"deviceId", 12},
                                  {"deviceKey", "clear-key"},
                                  {"roots", nlohmann::json::array()},
                                  {"mirrors", nlohmann::json::array()},
                                  {"lastSeq", 0},
                                  {"paused", false}};
    ASSERT_TRUE(
        core::fs::core_write_file_atomic(folder / k_config_file, old.dump(2), core::fs::FileMode::Private));
    SecretDeviceKeyStore keys(std::make_shared<BrokenEntries>());
    // Not lost: the key is used and stays in the file until the store takes it.
    EXPECT_EQ(load_sync_config_keyed(folder, nullptr, &keys).device_key, "clear-key");
    EXPECT_EQ(file_json(folder)["deviceKey"], "clear-key");
}

}  // namespace
}  // namespace velorn::core::sync
