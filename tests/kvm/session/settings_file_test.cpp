// kvm.json: defaults, the strict reading rules, the clamps of the validation, the writer's key order,
// and an unreadable file kept aside before a save replaces it.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/src/fs/state_file.hpp"
#include "core/src/kvm/session/settings.hpp"
#include "tests/support/pipe_wait.hpp"
#include "tests/support/temp_home.hpp"

namespace kvm_settings_file_test {
namespace {

using namespace velorn::core::kvm::session;

void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

TEST(KvmSettingsFile, AbsentFileGivesTheDefaults) {
    velorn::test::TempDir dir;
    const SettingsRead read = kvm_settings_read(dir.path());
    EXPECT_EQ(read.state, SettingsFileState::Missing);
    const Settings& s = read.settings;
    EXPECT_FALSE(s.enabled);
    EXPECT_FALSE(s.controllable);
    EXPECT_EQ(s.mode, "auto");
    EXPECT_TRUE(s.edge_switch);
    EXPECT_EQ(s.edge_delay_ms, 0u);
    EXPECT_EQ(s.corner_dead_px, 20u);
    EXPECT_EQ(s.idle_release_min, 15u);
    EXPECT_TRUE(s.clipboard);
    EXPECT_EQ(s.clip_max_kib, 256u);
    EXPECT_TRUE(s.lock_secure_on_control);
    EXPECT_EQ(s.hotkeys.back, "Ctrl+Alt+Shift+0");
    EXPECT_EQ(s.hotkeys.order, "Ctrl+Alt+Shift");
    EXPECT_TRUE(s.hotkeys.devices.empty());
    EXPECT_TRUE(s.swap_cmd_ctrl.empty());
    EXPECT_FALSE(s.linux_uinput || s.published || s.enable_ack);
    EXPECT_FALSE(std::filesystem::exists(dir / "kvm.json"));
}

// Each text breaks one reading rule: the whole file is unreadable, `enabled` included.
TEST(KvmSettingsFile, HostileFilesAreUnreadableAsAWhole) {
    const char* cases[] = {
        R"({"enabled": true, "enabled": true})",
        R"({"enabled": true, "hotkeys": {"back": "", "back": ""}})",
        R"({"enabled": true, "swapCmdCtrl": {"1": true, "1": false}})",
        R"({"enabled": true, "x": {"a": 1, "a": 2}})",
        R"({"enabled": true, "edgeDelayMs": -1})",
        R"({"enabled": true, "edgeDelayMs": 1.5})",
        R"({"enabled": true, "edgeDelayMs": 1.0})",
        R"({"enabled": true, "edgeDelayMs": 4294967296})",
        R"({"enabled": true, "edgeDelayMs": 1e3})",
        R"({"enabled": true, "edgeDelayMs": "10"})",
        R"({"enabled": true, "clipboard": null})",
        R"({"enabled": true, "mode": 1})",
        R"({"enabled": true,})",
        R"({"enabled": true} x)",
        R"({"enabled": true}{})",
        R"({"enabled": true, "hotkeys": {"devices": {"1": 5}}})",
        R"({"enabled": true, "hotkeys": null})",
        R"({"enabled": true, "swapCmdCtrl": {"1": "yes"}})",
        R"({"enabled": 1})",
        R"([true, false, "auto", true, 0, 20, 15, true, 256, true, {}, {}, false, false, false, 1])",
        "\"enabled\"",
        "",
        "\xff\xfe{}",
    };
    velorn::test::TempDir dir;
    for (const char* text : cases) {
        write_text(dir / "kvm.json", text);
        const SettingsRead read = kvm_settings_read(dir.path());
        EXPECT_EQ(read.state, SettingsFileState::Unreadable) << text;
        EXPECT_EQ(read.settings, Settings{}) << text;
    }
}

TEST(KvmSettingsFile, ReadsKnownKeysInAnyOrderAndSkipsOthers) {
    velorn::test::TempDir dir;
    write_text(dir / "kvm.json",
               R"({"future": {"deep": [null, {"k": 1}]}, "hotkeys": {"order": "ctrl+ALT"}, "enabled": true,
                   "swapCmdCtrl": {"42": true}, "edgeDelayMs": 4294967295})");
    const SettingsRead read = kvm_settings_read(dir.path());
    ASSERT_EQ(read.state, SettingsFileState::Loaded);
    EXPECT_TRUE(read.settings.enabled);
    EXPECT_EQ(read.settings.hotkeys.order, "ctrl+ALT");
    EXPECT_EQ(read.settings.hotkeys.back, "Ctrl+Alt+Shift+0");
    EXPECT_EQ(read.settings.swap_cmd_ctrl.at("42"), true);
    EXPECT_EQ(read.settings.edge_delay_ms, 2000u);  // read, then clamped
    EXPECT_FALSE(read.settings.controllable);
}

TEST(KvmSettingsFile, ReadsThePositionalForm) {
    auto parsed = kvm_settings_parse(R"([true, true, "lan", false, 100])");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->enabled && parsed->controllable);
    EXPECT_EQ(parsed->mode, "lan");
    EXPECT_FALSE(parsed->edge_switch);
    EXPECT_EQ(parsed->edge_delay_ms, 100u);
    EXPECT_EQ(parsed->corner_dead_px, 20u);
}

TEST(KvmSettingsValidate, ClampsAndResets) {
    const struct {
        const char* json;
        std::uint32_t delay, corner, idle, clip;
        const char* mode;
    } cases[] = {
        {R"({"edgeDelayMs":5000,"cornerDeadPx":401,"idleReleaseMin":0,"clipMaxKiB":10})", 2000, 400, 5, 64, "auto"},
        {R"({"idleReleaseMin":90,"clipMaxKiB":4096})", 0, 20, 60, 1024, "auto"},
        {R"({"edgeDelayMs":2000,"cornerDeadPx":400,"idleReleaseMin":5,"clipMaxKiB":64})", 2000, 400, 5, 64, "auto"},
        {R"({"idleReleaseMin":60,"clipMaxKiB":1024,"mode":"relay"})", 0, 20, 60, 1024, "relay"},
        {R"({"mode":"LAN"})", 0, 20, 15, 256, "auto"},
        {R"({"mode":"lan "})", 0, 20, 15, 256, "auto"},
    };
    for (const auto& c : cases) {
        auto parsed = kvm_settings_parse(c.json);
        ASSERT_TRUE(parsed) << c.json;
        const Settings s = kvm_settings_validate(*parsed);
        EXPECT_EQ(s.edge_delay_ms, c.delay) << c.json;
        EXPECT_EQ(s.corner_dead_px, c.corner) << c.json;
        EXPECT_EQ(s.idle_release_min, c.idle) << c.json;
        EXPECT_EQ(s.clip_max_kib, c.clip) << c.json;
        EXPECT_EQ(s.mode, c.mode) << c.json;
    }
}

TEST(KvmSettingsValidate, Hotkeys) {
    Settings s;
    s.hotkeys.back = "";
    s.hotkeys.order = "";
    s.hotkeys.devices = {{std::string(20, '1'), "Ctrl+Alt+1"},
                         {std::string(21, '2'), "Ctrl+Alt+2"},
                         {"3", "Ctrl" + std::string(59, ' ') + "+A"},  // 65 bytes, else valid
                         {"4", "Ctrl+Alt+Banana"},
                         {"5", "Ctrl++5"},
                         {"6", "Shift+F07"}};
    Settings v = kvm_settings_validate(s);
    EXPECT_EQ(v.hotkeys.back, "");
    EXPECT_EQ(v.hotkeys.order, "");
    EXPECT_EQ(v.hotkeys.devices, (std::map<std::string, std::string>{{std::string(20, '1'), "Ctrl+Alt+1"},
                                                                     {"6", "Shift+F07"}}));

    const struct {
        const char* order;
        const char* expect;
    } orders[] = {
        {"Ctrl+Alt+Shift", "Ctrl+Alt+Shift"}, {"cTRL + sHiFt", "cTRL + sHiFt"}, {"Ctrl+A", "Ctrl+Alt+Shift"},
        {"Ctrl++Alt", "Ctrl+Alt+Shift"},      {"+Ctrl", "Ctrl+Alt+Shift"},      {"Ctrl+", "Ctrl+Alt+Shift"},
        {"   ", "   "},
    };
    for (const auto& o : orders) {
        Settings t;
        t.hotkeys.order = o.order;
        EXPECT_EQ(kvm_settings_validate(t).hotkeys.order, o.expect) << o.order;
    }
    Settings long_order;
    long_order.hotkeys.order = "Ctrl+Ctrl+Ctrl+Ctrl+Ctrl+Ctrl+Ctrl+Ctrl+Ctrl+Ctrl";  // 49 bytes
    EXPECT_EQ(kvm_settings_validate(long_order).hotkeys.order, "Ctrl+Alt+Shift");
    Settings long_back;
    long_back.hotkeys.back = "Ctrl+" + std::string(60, ' ') + "A";  // 66 bytes
    EXPECT_EQ(kvm_settings_validate(long_back).hotkeys.back, "Ctrl+Alt+Shift+0");
}

// However many device hotkeys a file or a page brings, a bounded number is kept: the first in id order.
TEST(KvmSettingsValidate, DeviceHotkeysAreCapped) {
    Settings s;
    for (int i = 0; i < 300; ++i) s.hotkeys.devices[std::to_string(1000 + i)] = "Ctrl+Alt+1";
    const Settings v = kvm_settings_validate(s);
    ASSERT_EQ(v.hotkeys.devices.size(), 256u);
    EXPECT_EQ(v.hotkeys.devices.begin()->first, "1000");
    EXPECT_EQ(v.hotkeys.devices.rbegin()->first, "1255");
}

TEST(KvmSettingsFile, WritesInFieldOrderAndReadsBack) {
    velorn::test::TempDir dir;
    Settings s;
    s.enabled = true;
    s.hotkeys.devices["7"] = "Ctrl+Alt+7";
    s.swap_cmd_ctrl["7"] = true;
    ASSERT_TRUE(kvm_settings_save(dir.path(), s));
    auto text = velorn::core::fs::read_file(dir / "kvm.json");
    ASSERT_TRUE(text);
    const auto doc = nlohmann::ordered_json::parse(*text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "controllable", "mode", "edgeSwitch", "edgeDelayMs",
                                              "cornerDeadPx", "idleReleaseMin", "clipboard", "clipMaxKiB",
                                              "lockSecureOnControl", "hotkeys", "swapCmdCtrl", "linuxUinput",
                                              "published", "enableAck"}));
    std::vector<std::string> hotkey_keys;
    for (const auto& [k, v] : doc["hotkeys"].items()) hotkey_keys.push_back(k);
    EXPECT_EQ(hotkey_keys, (std::vector<std::string>{"back", "devices", "order"}));
    EXPECT_NE(text->find("\n  \"controllable\""), std::string::npos);  // two-space indentation
    EXPECT_EQ(kvm_settings_read(dir.path()).settings, s);
}

// What another program puts under the name is neither waited on nor read without end: a pipe gives
// the defaults and a save replaces it; a file past the bound is unreadable and a save keeps it aside.
TEST(KvmSettingsFile, APipeOrAnOversizedFileGivesTheDefaults) {
    velorn::test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "kvm.json").c_str(), 0600), 0);
    SettingsRead read;
    EXPECT_TRUE(velorn::test::ends_without_a_writer(dir / "kvm.json", [&] { read = kvm_settings_read(dir.path()); }));
    EXPECT_EQ(read.state, SettingsFileState::Unreadable);
    EXPECT_EQ(read.settings, Settings{});
    Settings s;
    s.controllable = true;
    velorn::Result<> saved;
    EXPECT_TRUE(velorn::test::ends_without_a_writer(dir / "kvm.json", [&] { saved = kvm_settings_save(dir.path(), s); }));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(kvm_settings_read(dir.path()).settings.controllable);
    EXPECT_FALSE(std::filesystem::exists(dir / "kvm.json.corrupt-1"));

    const std::string head = R"({"enabled": true, "x": ")";
    write_text(dir / "kvm.json", head + std::string(k_settings_file_max_bytes - head.size() - 2, 'x') + "\"}");
    EXPECT_EQ(kvm_settings_read(dir.path()).state, SettingsFileState::Loaded) << "a file of the bound is read";
    write_text(dir / "kvm.json", head + std::string(k_settings_file_max_bytes - head.size() - 1, 'x') + "\"}");
    read = kvm_settings_read(dir.path());
    EXPECT_EQ(read.state, SettingsFileState::Unreadable);
    EXPECT_FALSE(read.settings.enabled);
    ASSERT_TRUE(kvm_settings_save(dir.path(), s));
    EXPECT_TRUE(std::filesystem::exists(dir / "kvm.json.corrupt-1"));
}

TEST(KvmSettingsFile, AnUnreadableFileIsKeptAsideBeforeASave) {
    velorn::test::TempDir dir;
    write_text(dir / "kvm.json", R"({"enabled": true, "enabled": false})");
    write_text(dir / "kvm.json.corrupt-1", "older");
    // Reading alone writes nothing and keeps nothing aside.
    EXPECT_EQ(kvm_settings_read(dir.path()).state, SettingsFileState::Unreadable);
    EXPECT_FALSE(std::filesystem::exists(dir / "kvm.json.corrupt-2"));

    Settings s;
    s.controllable = true;
    ASSERT_TRUE(kvm_settings_save(dir.path(), s));
    EXPECT_EQ(*velorn::core::fs::read_file(dir / "kvm.json.corrupt-2"), R"({"enabled": true, "enabled": false})");
    EXPECT_EQ(*velorn::core::fs::read_file(dir / "kvm.json.corrupt-1"), "older");
    EXPECT_TRUE(kvm_settings_read(dir.path()).settings.controllable);
    // A readable file is simply replaced.
    ASSERT_TRUE(kvm_settings_save(dir.path(), Settings{}));
    EXPECT_FALSE(std::filesystem::exists(dir / "kvm.json.corrupt-3"));
}

}  // namespace
}  // namespace kvm_settings_file_test
