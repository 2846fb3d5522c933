// The KVM commands through the dispatcher of a real application core: window checks, the settings
// round trip with the fields the page may not set, the audit rows, signals, the permission set and
// the relaunch that leaves a clean exit behind.

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <thread>
#include <nlohmann/json.hpp>

#include "app/src/kvm/kvm_state.hpp"
#include "app/src/kvm/peer_key_checks.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/exit_marker.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/kvm/session/audit_log.hpp"
#include "core/src/kvm/session/settings.hpp"
#include "tests/support/app_harness.hpp"

namespace kvm_commands_test {
namespace {

using namespace velorn;
using nlohmann::json;

std::shared_ptr<app::kvm::KvmShared> kvm_of(test::AppHarness& h) {
    return h.app().states().get<app::kvm::KvmShared>();
}

std::string error_of(const test::CallAnswer& a) {
    if (a.resolved) return "<resolved " + a.json + ">";
    auto j = json::parse(a.json, nullptr, false);
    if (j.is_string()) return j.get<std::string>();
    if (j.is_object() && j.contains("code")) return j["code"].get<std::string>();
    return a.json;
}

TEST(KvmCommands, OnlyTheMainWindowIsServed) {
    test::AppHarness h;
    const struct {
        const char* command;
        const char* body;
    } cases[] = {
        {"kvm_settings_get", "{}"},
        {"kvm_settings_set", R"({"settings": {"mode": "lan"}})"},
        {"kvm_audit", "{}"},
        {"kvm_devices", "{}"},
        {"kvm_status", "{}"},
        {"kvm_enable", R"({"on": true})"},
        {"kvm_wayland_test", R"({"on": true})"},
        {"kvm_wayland_grant", R"({"kind": "x"})"},
        {"kvm_portal_fix", "{}"},
        {"kvm_signal_in", R"({"kind": "KvmSessionRequest", "payload": {}})"},
        {"kvm_relaunch", "{}"},
        {"kvm_open_permission_pane", R"({"kind": "x"})"},
        {"kvm_request_permission", R"({"kind": "x"})"},
        {"kvm_permissions", "{}"},
    };
    for (const auto& c : cases) {
        const auto answer = h.call(c.command, c.body, "helper");
        EXPECT_FALSE(answer.resolved) << c.command;
        EXPECT_EQ(error_of(answer), "forbidden") << c.command;
    }
    EXPECT_FALSE(h.shell().restarted());
    EXPECT_EQ(kvm_of(h)->settings().mode, "auto");
}

TEST(KvmCommands, SettingsRoundTripKeepsWhatThePageMayNotSet) {
    test::AppHarness h;
    auto get = h.call("kvm_settings_get");
    ASSERT_TRUE(get.resolved) << get.json;
    EXPECT_EQ(json::parse(get.json), json::parse(core::kvm::session::kvm_settings_json(core::kvm::session::Settings{})));

    const auto set = h.call("kvm_settings_set", R"({"settings": {"enabled": true, "controllable": true,
        "published": true, "enableAck": true, "mode": "turbo", "clipMaxKiB": 9999, "unknown": [1],
        "hotkeys": {"back": "Ctrl+Alt+Shift+9", "devices": {"42": "Ctrl+Alt+4"}}}})");
    ASSERT_TRUE(set.resolved) << set.json;
    const json stored = json::parse(set.json);
    EXPECT_EQ(stored["enabled"], false);
    EXPECT_EQ(stored["controllable"], false);
    EXPECT_EQ(stored["published"], false);
    EXPECT_EQ(stored["enableAck"], false);
    EXPECT_EQ(stored["mode"], "auto");
    EXPECT_EQ(stored["clipMaxKiB"], 1024);
    EXPECT_EQ(stored["hotkeys"]["devices"]["42"], "Ctrl+Alt+4");
    auto file = core::fs::read_file(kvm_of(h)->dir() / "kvm.json");
    ASSERT_TRUE(file);
    EXPECT_EQ(json::parse(*file), stored);
    EXPECT_EQ(json::parse(h.call("kvm_settings_get").json), stored);
}

TEST(KvmCommands, TurningTheSecureAreaLockOffAsksFirst) {
    test::AppHarness h;
    const std::string off = R"({"settings": {"lockSecureOnControl": false, "mode": "lan"}})";
    // Cancelled: the lock stays on, every other change is stored, nothing is audited.
    auto declined = h.call("kvm_settings_set", off);
    ASSERT_TRUE(declined.resolved) << declined.json;
    EXPECT_EQ(json::parse(declined.json)["lockSecureOnControl"], true);
    EXPECT_EQ(json::parse(declined.json)["mode"], "lan");
    EXPECT_TRUE(core::kvm::session::kvm_audit_latest(kvm_of(h)->dir(), std::nullopt).empty());
    // Confirmed: stored off, one audit row.
    h.shell().answer_dialogs_with("ok");
    auto confirmed = h.call("kvm_settings_set", off);
    ASSERT_TRUE(confirmed.resolved) << confirmed.json;
    EXPECT_EQ(json::parse(confirmed.json)["lockSecureOnControl"], false);
    const auto rows = core::kvm::session::kvm_audit_latest(kvm_of(h)->dir(), std::nullopt);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].event, "lock_secure_off");
    EXPECT_EQ(rows[0].role, "target");
    EXPECT_EQ(rows[0].reason, "native");
    // Already off: no question.
    auto again = h.call("kvm_settings_set", off);
    ASSERT_TRUE(again.resolved);
    EXPECT_EQ(json::parse(again.json)["lockSecureOnControl"], false);
}

TEST(KvmCommands, EnableAsksTheFirstTimeAndStatusFollows) {
    test::AppHarness h;
    auto status = h.call("kvm_status");
    ASSERT_TRUE(status.resolved) << status.json;
    const json initial = json::parse(status.json);
    EXPECT_EQ(initial["platform"], "linux");
    EXPECT_EQ(initial["state"], "off");
    EXPECT_EQ(initial["enabled"], false);
    EXPECT_EQ(initial["emergencyKeys"], "Ctrl+Alt+Shift+F12");
    EXPECT_TRUE(status.json.starts_with(R"({"supported":false,"platform":"linux",)")) << status.json;

    // Declined: nothing changes.
    auto declined = h.call("kvm_enable", R"({"on": true})");
    ASSERT_TRUE(declined.resolved) << declined.json;
    EXPECT_EQ(json::parse(declined.json)["enabled"], false);
    EXPECT_FALSE(kvm_of(h)->settings().enable_ack);
    EXPECT_FALSE(std::filesystem::exists(kvm_of(h)->dir() / "kvm.json"));

    h.shell().answer_dialogs_with("ok");
    auto confirmed = h.call("kvm_enable", R"({"on": true})");
    ASSERT_TRUE(confirmed.resolved) << confirmed.json;
    EXPECT_EQ(json::parse(confirmed.json)["enabled"], true);
    EXPECT_TRUE(kvm_of(h)->settings().enable_ack);
    EXPECT_EQ(core::kvm::session::kvm_settings_read(kvm_of(h)->dir()).settings.enabled, true);
    const auto rows = core::kvm::session::kvm_audit_latest(kvm_of(h)->dir(), std::nullopt);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].event, "enable_ack");

    // Off and on again: no second question (the dialog queue is empty, which would answer cancel).
    ASSERT_TRUE(h.call("kvm_enable", R"({"on": false})").resolved);
    auto again = h.call("kvm_enable", R"({"on": true})");
    EXPECT_EQ(json::parse(again.json)["enabled"], true);
    EXPECT_FALSE(h.call("kvm_enable", R"({"on": "yes"})").resolved);

    // A running controller answers with its own snapshot.
    kvm_of(h)->set_hooks({{}, {}, [](std::chrono::milliseconds) { return std::optional<std::string>(R"({"state":"armed"})"); }});
    EXPECT_EQ(h.call("kvm_status").json, R"({"state":"armed"})");
}

TEST(KvmCommands, WaylandCommandsAnswerNotWayland) {
    test::AppHarness h;
    EXPECT_EQ(error_of(h.call("kvm_wayland_test", R"({"on": true})")), "not_wayland");
    EXPECT_EQ(error_of(h.call("kvm_wayland_grant", R"({"kind": "x"})")), "not_wayland");
    EXPECT_EQ(error_of(h.call("kvm_portal_fix")), "not_wayland");
    EXPECT_NE(error_of(h.call("kvm_wayland_test")), "not_wayland");  // the argument is read first
}

TEST(KvmCommands, ABadHotkeyOrRecordStoresNothing) {
    test::AppHarness h;
    const char* bodies[] = {
        R"({"settings": {"hotkeys": {"back": "Ctrl+Alt+Banana"}}})",
        R"({"settings": {"hotkeys": {"devices": {"1": "Ctrl++1"}}}})",
        R"({"settings": {"hotkeys": {"order": "Ctrl+Q"}}})",
        R"({"settings": {"edgeDelayMs": -1}})",
        R"({"settings": {"clipboard": null}})",
        R"({"settings": [true, true, "lan", false, 1, 2, 3, true, 64, true, {}, {}, false, false, false, 0]})",
        R"({"settings": 5})",
        R"({})",
    };
    for (const char* body : bodies) {
        const auto answer = h.call("kvm_settings_set", body);
        EXPECT_FALSE(answer.resolved) << body;
    }
    EXPECT_FALSE(std::filesystem::exists(kvm_of(h)->dir() / "kvm.json"));
    EXPECT_EQ(kvm_of(h)->settings(), core::kvm::session::Settings{});
}

// A refused change answers the code of the first hotkey that fails, in the order back, devices by
// key, then the order chord with its nine digits; nothing is stored either way.
TEST(KvmCommands, ARefusedHotkeyAnswersItsOwnCode) {
    test::AppHarness h;
    const struct {
        const char* hotkeys;
        const char* code;
    } cases[] = {
        {R"({"back": "Ctrl+Alt+Shift+F12"})", "reserved_hotkey:emergency"},
        {R"({"back": "ctrl+alt+delete", "devices": {"1": "Ctrl+Alt+Shift+F12"}})", "reserved_hotkey:ctrl_alt_del"},
        {R"({"devices": {"2": "Ctrl+Alt+F3", "1": "Ctrl+Alt+Backspace"}})", "reserved_hotkey:x_zap"},
        {R"({"devices": {"7": "Ctrl+Alt+Shift+7"}, "order": "Ctrl+Shift+Meta"})", "reserved_hotkey:mac_screenshot"},
        {R"({"order": "Alt"})", "bad_hotkey"},
        {R"({"back": "Ctrl+Alt+Banana", "order": "Ctrl+Shift+Meta"})", "bad_hotkey"},
        {R"({"devices": {"3": "Ctrl+Alt+T"}})", "reserved_hotkey:gnome_terminal"},
    };
    for (const auto& c : cases) {
        const std::string body = std::string(R"({"settings": {"hotkeys": )") + c.hotkeys + "}}";
        EXPECT_EQ(error_of(h.call("kvm_settings_set", body)), c.code) << c.hotkeys;
    }
    EXPECT_FALSE(std::filesystem::exists(kvm_of(h)->dir() / "kvm.json"));
    EXPECT_EQ(kvm_of(h)->settings(), core::kvm::session::Settings{});
    // A chord whose every digit passes is stored.
    const auto stored = h.call("kvm_settings_set", R"({"settings": {"hotkeys": {"order": "Ctrl+Alt"}}})");
    ASSERT_TRUE(stored.resolved) << stored.json;
    EXPECT_EQ(json::parse(stored.json)["hotkeys"]["order"], "Ctrl+Alt");
}

TEST(KvmCommands, AnUnwritableSettingsFileRefusesTheChange) {
    test::AppHarness h;
    h.shell().answer_dialogs_with("ok");
    const auto first = h.call("kvm_settings_set", R"({"settings": {"mode": "lan"}})");
    ASSERT_TRUE(first.resolved) << first.json;
    const core::kvm::session::Settings before = kvm_of(h)->settings();
    // A folder where kvm.json belongs: the rename over it fails, even for root.
    const auto file = kvm_of(h)->dir() / "kvm.json";
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    const auto answer = h.call("kvm_settings_set", R"({"settings": {"mode": "relay", "lockSecureOnControl": false}})");
    EXPECT_EQ(error_of(answer), "io_error");
    EXPECT_EQ(kvm_of(h)->settings(), before);
    EXPECT_EQ(json::parse(h.call("kvm_settings_get").json)["mode"], "lan");
    // Sharing turned on, confirmed: refused the same way, and asked again next time.
    h.shell().answer_dialogs_with("ok");
    EXPECT_EQ(error_of(h.call("kvm_enable", R"({"on": true})")), "io_error");
    EXPECT_EQ(kvm_of(h)->settings(), before);
    EXPECT_TRUE(core::kvm::session::kvm_audit_latest(kvm_of(h)->dir(), std::nullopt).empty());
}

TEST(KvmCommands, AuditNewestFirstWithinTheLimit) {
    test::AppHarness h;
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(core::kvm::session::kvm_audit_append(kvm_of(h)->dir(), core::kvm::session::AuditRow{i, "e", "", 0, "", "", 0, "relay"}));
    const auto all = h.call("kvm_audit");
    ASSERT_TRUE(all.resolved) << all.json;
    const json rows = json::parse(all.json);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["at"], 3);
    const auto one = h.call("kvm_audit", R"({"limit": 1})");
    ASSERT_TRUE(one.resolved);
    EXPECT_EQ(json::parse(one.json).size(), 1u);
}

TEST(KvmCommands, SignalsReachTheControllerHook) {
    test::AppHarness h;
    // No controller yet: the signal has nowhere to go.
    EXPECT_EQ(error_of(h.call("kvm_signal_in", R"({"kind": "KvmSessionRequest", "payload": {}})")), "closed");
    std::vector<std::pair<std::string, json>> seen;
    kvm_of(h)->set_hooks({[&](std::string kind, const json& payload) {
                              seen.emplace_back(std::move(kind), payload);
                              return true;
                          },
                          {}});
    const struct {
        const char* kind;
        bool posted;
    } cases[] = {{"KvmSessionRequest", true}, {"KvmWhatever", true}, {"kvmSessionRequest", false},
                 {"Kv", false},                {"__clip_sent", false}, {"", false}};
    for (const auto& c : cases) {
        const auto answer = h.call("kvm_signal_in", json{{"kind", c.kind}, {"payload", {{"sessionId", "ab"}}}}.dump());
        EXPECT_EQ(answer.resolved, c.posted) << c.kind;
        if (!c.posted) {
            EXPECT_EQ(error_of(answer), "bad_kind") << c.kind;
        }
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].second["sessionId"], "ab");
    EXPECT_FALSE(h.call("kvm_signal_in", R"({"kind": "KvmX"})").resolved);  // payload is required
}

TEST(KvmCommands, PermissionSetOnLinux) {
    test::AppHarness h;
    const auto perms = h.call("kvm_permissions");
    ASSERT_TRUE(perms.resolved);
    EXPECT_EQ(perms.json, R"({"macAccessibility":null,"macInputMonitoring":null,"restartNeeded":null})");
    EXPECT_EQ(error_of(h.call("kvm_open_permission_pane", R"({"kind": "accessibility"})")), "fix_unavailable");
    EXPECT_TRUE(h.call("kvm_request_permission", R"({"kind": "accessibility"})").resolved);
    EXPECT_FALSE(h.call("kvm_open_permission_pane", "{}").resolved);
}

TEST(KvmCommands, RelaunchLeavesACleanExitBehind) {
    test::AppHarness h;
    const auto marker = h.app().dirs().runtime / app::lib::k_exit_marker_name;
    ASSERT_FALSE(std::filesystem::exists(marker));
    // A sync command: the restart is asked for before the call returns, and the page gets no answer
    // (the process is replaced), so nothing is waited for.
    shell::InvokeCall c;
    c.command = "kvm_relaunch";
    c.window_label = "main";
    c.page_url = "velorn-app://localhost/index.html";
    c.headers = {{"origin", "velorn-app://localhost"}};
    c.body = "{}";
    const auto sent = h.shell().begin(std::move(c));
    EXPECT_TRUE(h.shell().restarted());
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_FALSE(sent.answered());
}

TEST(KvmState, SettingsChangedTogetherLeaveTheFileAsTheLastChange) {
    test::AppHarness h;
    auto kvm = h.app().states().get<app::kvm::KvmShared>();
    ASSERT_TRUE(kvm);
    // The page's settings, the switch and the grants' controllable at once: the file ends as memory.
    constexpr int k_rounds = 16;
    std::latch start(3);
    std::thread page([&] {
        start.arrive_and_wait();
        for (int i = 0; i < k_rounds; ++i) {
            core::kvm::session::Settings s = kvm->settings();
            s.corner_dead_px = static_cast<std::uint32_t>(i);
            (void)kvm->store_settings_from_page(s);
        }
    });
    std::thread toggle([&] {
        start.arrive_and_wait();
        for (int i = 0; i < k_rounds; ++i) (void)kvm->set_enabled(i % 2 == 0, false);
    });
    std::thread grants([&] {
        start.arrive_and_wait();
        for (int i = 0; i < k_rounds; ++i) (void)kvm->set_controllable(i % 2 == 1);
    });
    for (auto* t : {&page, &toggle, &grants}) t->join();
    const auto read = core::kvm::session::kvm_settings_read(kvm->dir());
    EXPECT_EQ(read.state, core::kvm::session::SettingsFileState::Loaded);
    EXPECT_EQ(read.settings, kvm->settings());
}

TEST(KvmState, LoadsTheFilesOnceAndHandsThePreviousRunOut) {
    test::TempDir dir;
    std::ofstream(dir / "kvm_live.json") << R"(["s-1", "s-2"])";
    std::ofstream(dir / "kvm.json") << R"({"enabled": true})";
    auto kvm = app::kvm::kvm_shared_load(dir.path());
    EXPECT_TRUE(kvm->settings().enabled);
    EXPECT_EQ(kvm->live().ids(), (std::vector<std::string>{"s-1", "s-2"}));
    EXPECT_EQ(kvm->take_previous_live(), (std::vector<std::string>{"s-1", "s-2"}));
    EXPECT_TRUE(kvm->take_previous_live().empty());
}

}  // namespace
}  // namespace kvm_commands_test

namespace kvm_peer_key_checks_test {
namespace {

using namespace velorn;
using core::kvm::session::KeyState;

core::ctx::Key32 filled(std::uint8_t b) {
    core::ctx::Key32 k{};
    k.fill(b);
    return k;
}

TEST(KvmPeerKeyChecks, FirstUseAndChangedKeys) {
    test::AppHarness h;
    auto kvm = h.app().states().get<app::kvm::KvmShared>();
    ASSERT_TRUE(kvm);
    EXPECT_EQ(app::kvm::kvm_peer_keys_load(h.app(), 42, filled(1)), KeyState::Unknown);
    app::kvm::kvm_peer_key_forget(h.app(), 42, filled(1));
    EXPECT_EQ(app::kvm::kvm_peer_keys_load(h.app(), 42, filled(1)), KeyState::Same);
    // A different key is not pinned on first use, and not under the same grant version.
    app::kvm::kvm_peer_key_forget(h.app(), 42, filled(2));
    EXPECT_EQ(app::kvm::kvm_peer_keys_load(h.app(), 42, filled(2)), KeyState::Different);
    EXPECT_EQ(app::kvm::kvm_peer_key_pin_check(*kvm, 42, "desk", filled(2), 0), KeyState::Different);
    EXPECT_TRUE(core::kvm::session::kvm_audit_latest(kvm->dir(), std::nullopt).empty());
    // Granted again: re-pinned, saved and audited.
    EXPECT_EQ(app::kvm::kvm_peer_key_pin_check(*kvm, 42, "desk", filled(2), 4), KeyState::Same);
    EXPECT_EQ(core::kvm::session::kvm_peer_keys_read(kvm->dir()).check(42, filled(2)), KeyState::Same);
    const auto rows = core::kvm::session::kvm_audit_latest(kvm->dir(), std::nullopt);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].event, "key_repinned");
    EXPECT_EQ(rows[0].reason, "regranted");
    EXPECT_EQ(rows[0].device_id, 42);
}

TEST(KvmPeerKeyChecks, PinsMadeTogetherAllReachTheFile) {
    test::AppHarness h;
    auto kvm = h.app().states().get<app::kvm::KvmShared>();
    ASSERT_TRUE(kvm);
    // Threads pin a device each at once; no save may land after a newer one.
    constexpr int k_threads = 32;
    std::latch start(k_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            (void)app::kvm::kvm_peer_key_pin_check(*kvm, 100 + t, "", filled(1), 0);
        });
    }
    for (auto& t : threads) t.join();
    const auto stored = core::kvm::session::kvm_peer_keys_read(kvm->dir());
    for (int d = 100; d < 100 + k_threads; ++d) EXPECT_EQ(stored.check(d, filled(1)), KeyState::Same) << d;
}

TEST(KvmPeerKeyChecks, BeforeKvmStartsTheFileIsRead) {
    test::AppHarness::Options o;
    o.run_setup = false;
    test::AppHarness h(o);
    EXPECT_EQ(app::kvm::kvm_peer_keys_load(h.app(), 7, filled(1)), KeyState::Unknown);
    app::kvm::kvm_peer_key_forget(h.app(), 7, filled(1));  // KVM not started: nothing pinned
    EXPECT_FALSE(std::filesystem::exists(h.app().dirs().data / "kvm_peer_keys.json"));
    core::kvm::session::PeerKeys keys;
    keys.pin(7, filled(1));
    ASSERT_TRUE(core::kvm::session::kvm_peer_keys_save(h.app().dirs().data, keys));
    EXPECT_EQ(app::kvm::kvm_peer_keys_load(h.app(), 7, filled(1)), KeyState::Same);
}

}  // namespace
}  // namespace kvm_peer_key_checks_test
