#include <gtest/gtest.h>

#include <future>

#include "app/src/ext/bridge/dispatch.hpp"
#include "app/src/ext/bridge/frames.hpp"
#include "app/src/ext/devices/devices_state.hpp"
#include "app/src/ext/devices/shortcut_grammar.hpp"
#include "app/src/ext/devices/shortcuts.hpp"
#include "platform/fake/fake_global_shortcuts.hpp"
#include "platform/fake/gated_screen_saver.hpp"
#include "platform/linux/input/x11_global_shortcuts.hpp"
#include "tests/support/bridge_fixture.hpp"

namespace velorn::test_ext_bridge {
namespace shortcuts_test {

using namespace std::chrono_literals;

TEST(ShortcutGrammar, NormalFormsAndRefusals) {
    struct Case {
        std::string in, out;
    };
    const std::string invalid = "bad_request";
    for (const auto& c : std::vector<Case>{
             {"ctrl+shift+k", "Ctrl+Shift+K"},
             {"  Shift + Ctrl + K ", "Ctrl+Shift+K"},
             {"CmdOrCtrl+Shift+KeyK", "Ctrl+Shift+K"},
             {"Ctrl+Alt+Shift+F11", "Ctrl+Alt+Shift+F11"},
             {"Alt+Shift+F13", "Alt+Shift+F13"},
             {"Ctrl+Alt+Shift+K", "Ctrl+Alt+Shift+K"},
             {"option+shift+ctrl+ctrl+z", "Ctrl+Alt+Shift+Z"},
         })
        EXPECT_EQ(app::ext::shortcut_normalize(c.in).value_or("?"), c.out) << c.in;
    for (const std::string& bad : std::vector<std::string>{"Ctrl+Shift+F05", "Ctrl+Shift+F25", "Ctrl++K", "K+Ctrl", "Ctrl+Shift", "",
                                  "Ctrl+Shift+Hyper", std::string(65, 'K')}) {
        auto r = app::ext::shortcut_normalize(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().code, "bad_request") << bad;
        EXPECT_EQ(r.error().message, "geçersiz kısayol: " + bad + " (ör. \"CmdOrCtrl+Shift+K\")");
    }
    struct Refusal {
        std::string in, message;
    };
    for (const auto& r : std::vector<Refusal>{
             {"Ctrl+Shift+Space", "Ctrl+Shift+Space sistem kısayoluyla çakışıyor: yalnız harf (A–Z) ya da F1–F24 tuşu"},
             {"Ctrl+Shift+NumLock", "Ctrl+Shift+NumLock sistem kısayoluyla çakışıyor: sistem tuşu"},
             {"Super+Shift+K", "Shift+Super+K sistem kısayoluyla çakışıyor: Windows/Super tuşlu kısayollar sisteme ayrılmış"},
             {"Cmd+Shift+K", "Shift+Super+K sistem kısayoluyla çakışıyor: Windows/Super tuşlu kısayollar sisteme ayrılmış"},
             {"Shift+K", "Shift+K sistem kısayoluyla çakışıyor: en az iki değiştirici gerekli (ör. Ctrl+Shift+K, Ctrl+Alt+Shift+F9)"},
             {"Ctrl+K", "Ctrl+K sistem kısayoluyla çakışıyor: en az iki değiştirici gerekli (ör. Ctrl+Shift+K, Ctrl+Alt+Shift+F9)"},
             {"Ctrl+Alt+Shift+F12", "Ctrl+Alt+Shift+F12 sistem kısayoluyla çakışıyor: klavye & fare paylaşımı acil durdurma akoru"},
             {"Ctrl+Alt+K", "Ctrl+Alt+K sistem kısayoluyla çakışıyor: Ctrl+Alt+harf Windows'ta AltGr ile yazılan karakterlerle çakışır (@, €, { …)"},
             {"Ctrl+Alt+F5", "Ctrl+Alt+F5 sistem kısayoluyla çakışıyor: oturum / masaüstü / sanal konsol"},
             {"Alt+Shift+F4", "Alt+Shift+F4 sistem kısayoluyla çakışıyor: pencere menüsü / kapatma"},
             {"Ctrl+Shift+V", "Ctrl+Shift+V sistem kısayoluyla çakışıyor: düzenleme / tarayıcı kısayolu (kopyala, yapıştır, sekme, pencere …)"},
         }) {
        auto res = app::ext::shortcut_normalize(r.in);
        ASSERT_FALSE(res) << r.in;
        EXPECT_EQ(res.error().code, "shortcut_reserved") << r.in;
        EXPECT_EQ(res.error().message, r.message);
    }
}

// "acme.keys" holds global shortcuts and the wake lock, "acme.keys2" global shortcuts.
class Shortcuts : public BridgeTest {
  protected:
    platform::FakeGlobalShortcuts* keys = nullptr;
    platform::GatedScreenSaver* screen = nullptr;  // answers at once
    bool facility_fails = false;
    std::string key;

    void SetUp() override {
        extra_before_setup = [this](app::lib::App& app) {
            auto saver = std::make_unique<platform::GatedScreenSaver>(false);
            screen = saver.get();
            app.states().manage(std::make_shared<app::ext::DevicesState>(
                [this]() -> std::expected<std::unique_ptr<platform::GlobalShortcuts>, std::string> {
                    if (facility_fails) return std::unexpected("ekran yok");
                    auto fake = std::make_unique<platform::FakeGlobalShortcuts>();
                    keys = fake.get();
                    return std::unique_ptr<platform::GlobalShortcuts>(std::move(fake));
                },
                std::make_unique<app::ext::ScreenHold>(std::move(saver), "test")));
        };
        BridgeTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        publish(bridge_manifest("acme.keys", OJson::array({permission_item("shortcuts", "global"),
                                                            permission_item("wakeLock", true)})));
        publish(bridge_manifest("acme.keys2", OJson::array({permission_item("shortcuts", "global")})));
        OJson installs = OJson::array();
        installs.push_back({{"id", "acme.keys"}, {"version", "1.0.0"}, {"grants", {{"shortcuts.global", true}, {"wakeLock", true}}}});
        installs.push_back({{"id", "acme.keys2"}, {"version", "1.0.0"}, {"grants", {{"shortcuts.global", true}}}});
        installs.push_back({{"id", "acme.plain"}, {"version", "1.0.0"}});
        ASSERT_TRUE(service().call("POST", "/__test/ext/state",
                                   OJson{{"installs", installs}, {"blocklist", {{"items", OJson::array()}}}}.dump()));
        ASSERT_TRUE(call("ext_refresh").resolved);
        key = frame_key("acme.keys");
    }
    std::string reg(const std::string& ext_id, const std::string& accel, const std::string& owner) {
        return ext_call(ext_id, "shortcuts.register", OJson{{"accelerator", accel}}, OJson{{"owner", owner}}).json;
    }
    std::size_t changed() { return harness->shell().emitted_named("ext:shortcuts-changed").size(); }
};

TEST_F(Shortcuts, OwnersTheTableAndTheFacility) {
    EXPECT_EQ(reg("acme.keys", "ctrl+shift+k", key), R"({"accelerator":"Ctrl+Shift+K"})");
    EXPECT_TRUE(keys->registered("Ctrl+Shift+K"));
    EXPECT_EQ(changed(), 1u);
    // A second owner of the same extension joins the entry; nothing is announced.
    const std::string key2 = frame_key("acme.keys");
    EXPECT_EQ(reg("acme.keys", "Shift+Ctrl+K", key2), R"({"accelerator":"Ctrl+Shift+K"})");
    EXPECT_EQ(changed(), 1u);
    // Another extension may not have it.
    EXPECT_EQ(reg("acme.keys2", "Ctrl+Shift+K", frame_key("acme.keys2")),
              R"j({"code":"shortcut_taken","message":"Ctrl+Shift+K başka bir uygulamada kayıtlı"})j");
    // A combination another program holds.
    keys->hold_elsewhere("Ctrl+Shift+J");
    EXPECT_EQ(reg("acme.keys", "Ctrl+Shift+J", key),
              R"j({"code":"shortcut_taken","message":"Ctrl+Shift+J kaydedilemedi (başka bir uygulama kullanıyor olabilir): BadAccess (tuş başka bir istemcide)"})j");
    EXPECT_EQ(reg("acme.plain", "Ctrl+Shift+K", frame_key("acme.plain")),
              R"j({"code":"permission_required","message":"Bu işlem için shortcuts.global izni gerekli","permission":"shortcuts.global"})j");
    EXPECT_EQ(reg("acme.keys", "Ctrl+Shift+V", key),
              R"j({"code":"shortcut_reserved","message":"Ctrl+Shift+V sistem kısayoluyla çakışıyor: düzenleme / tarayıcı kısayolu (kopyala, yapıştır, sekme, pencere …)"})j");

    // Pressing: the main window and the extension's own window hear it; releasing says nothing.
    ASSERT_TRUE(keys->key("Ctrl+Shift+K", true));
    ASSERT_TRUE(keys->key("Ctrl+Shift+K", false));
    const auto pressed = harness->shell().emitted_named("ext:shortcut");
    ASSERT_EQ(pressed.size(), 1u);  // the extension's own window is not open
    EXPECT_EQ(pressed[0].payload, R"({"extId":"acme.keys","accelerator":"Ctrl+Shift+K"})");
    EXPECT_EQ(pressed[0].target.value, "main");

    // One owner lets go: the combination stays; the second: it goes, announced once.
    EXPECT_EQ(ext_call("acme.keys", "shortcuts.unregister", OJson{{"accelerator", "ctrl+shift+k"}}, OJson{{"owner", key}}).json,
              "null");
    EXPECT_TRUE(keys->registered("Ctrl+Shift+K"));
    EXPECT_EQ(changed(), 1u);
    EXPECT_EQ(ext_call("acme.keys", "shortcuts.unregister", OJson{{"accelerator", "Ctrl+Shift+K"}}, OJson{{"owner", key2}}).json,
              "null");
    EXPECT_FALSE(keys->registered("Ctrl+Shift+K"));
    EXPECT_EQ(changed(), 2u);
    EXPECT_EQ(ext_call("acme.keys", "shortcuts.unregister", OJson{{"accelerator", "nonsense"}}).json, "null");

    // Twenty combinations per extension; the 21st new one is refused, another owner of a held one is not.
    const std::string letters = "ABCDEFGHIJKLMOQRSUXY";
    for (char c : letters) ASSERT_EQ(reg("acme.keys", std::string("Ctrl+Alt+Shift+") + c, key).find("accelerator"), 2u) << c;
    EXPECT_EQ(reg("acme.keys", "Ctrl+Alt+Shift+F1", key), R"j({"code":"too_many","message":"En çok 20 kısayol"})j");
    EXPECT_EQ(reg("acme.keys", "Ctrl+Alt+Shift+A", key2), R"({"accelerator":"Ctrl+Alt+Shift+A"})");
    EXPECT_EQ(ext_call("acme.keys", "shortcuts.list", nullptr).json.substr(0, 39), R"(["Ctrl+Alt+Shift+A","Ctrl+Alt+Shift+B",)");
    EXPECT_EQ(call("ext_shortcuts_list", OJson{{"extId", "acme.keys2"}}).json, "[]");

    // ext_shortcuts_release: not from another extension's window; by owner; by accelerator for all owners.
    EXPECT_EQ(call("ext_shortcuts_release", OJson{{"extId", "acme.keys"}, {"owner", key}}, "pip-acme_keys2").json, "null");
    EXPECT_EQ(OJson::parse(call("ext_shortcuts_list", OJson{{"extId", "acme.keys"}}).json).size(), 20u);
    EXPECT_EQ(call("ext_shortcuts_release", OJson{{"extId", "acme.keys"}, {"owner", key}}).json, "null");
    EXPECT_EQ(call("ext_shortcuts_list", OJson{{"extId", "acme.keys"}}).json, R"(["Ctrl+Alt+Shift+A"])");
    EXPECT_EQ(call("ext_shortcuts_release", OJson{{"extId", "acme.keys"}, {"accelerator", "Ctrl+Alt+Shift+A"}}).json, "null");
    EXPECT_EQ(call("ext_shortcuts_list", OJson{{"extId", "acme.keys"}}).json, "[]");

    // A press after the permission went: every entry of the extension is withdrawn, one event each.
    ASSERT_EQ(reg("acme.keys", "Ctrl+Shift+F2", key), R"({"accelerator":"Ctrl+Shift+F2"})");
    ASSERT_EQ(reg("acme.keys", "Ctrl+Shift+F3", frame_key("acme.keys")), R"({"accelerator":"Ctrl+Shift+F3"})");
    {
        std::lock_guard lock(state->mutex);
        state->registry.at("acme.keys").grants["shortcuts.global"] = false;
    }
    harness->shell().clear_events();
    ASSERT_TRUE(keys->key("Ctrl+Shift+F2", true));
    EXPECT_TRUE(harness->shell().emitted_named("ext:shortcut").empty());
    EXPECT_EQ(changed(), 2u);
    EXPECT_FALSE(keys->registered("Ctrl+Shift+F3"));
}

TEST_F(Shortcuts, HiddenFramesClosedWindowsAndWakeLocks) {
    // Registered by a page frame and by the background script; the frame hidden gives up its own.
    ASSERT_EQ(reg("acme.keys", "Ctrl+Shift+L", key), R"({"accelerator":"Ctrl+Shift+L"})");
    auto bg = app::ext::ext_background_call(harness->app(), "acme.keys", "shortcuts.register",
                                            OJson{{"accelerator", "Ctrl+Shift+M"}, {"__owner", "x"}})
                  .join();
    ASSERT_TRUE(bg);
    EXPECT_EQ(app::ext::bridge_envelope(*bg), R"({"ok":true,"result":{"accelerator":"Ctrl+Shift+M"}})");
    // The screen stays on from the first record to the last one's going.
    EXPECT_EQ(call("ext_wake_lock", OJson{{"extId", "acme.keys"}, {"key", key}, {"on", true}, {"native", false}}).json, "\"web\"");
    EXPECT_EQ(screen->wait_calls(1), (std::vector<std::string>{"inhibit 1"}));
    EXPECT_EQ(call("ext_wake_lock", OJson{{"extId", "acme.keys"}, {"key", key}, {"on", true}, {"native", false}}).json, "\"web\"");
    EXPECT_EQ(call("ext_frame_visible", OJson{{"extId", "acme.keys"}, {"key", key}, {"visible", false}}).json, "true");
    EXPECT_EQ(screen->wait_calls(2), (std::vector<std::string>{"inhibit 1", "uninhibit 1"}));
    // The background's registration is not the frame's: it stays.
    EXPECT_EQ(call("ext_shortcuts_list", OJson{{"extId", "acme.keys"}}).json, R"(["Ctrl+Shift+M"])");
    // The wake lock of the hidden frame is gone: native is possible again.
    EXPECT_EQ(call("ext_wake_lock", OJson{{"extId", "acme.keys"}, {"key", key}, {"on", false}, {"native", true}}).json,
              "\"native\"");
    // A native lock alone is refused and leaves nothing behind (the screen never follows its record:
    // it is added and taken back in one step).
    const std::string shown = frame_key("acme.keys");
    EXPECT_EQ(call("ext_wake_lock", OJson{{"extId", "acme.keys"}, {"key", shown}, {"on", true}, {"native", true}}).json,
              R"j({"code":"unsupported","message":"Bu cihazda ekran açık tutulamıyor"})j");
    EXPECT_EQ(call("ext_wake_lock", OJson{{"extId", "acme.keys"}, {"key", shown}, {"on", false}, {"native", true}}).json,
              "\"native\"");
    // Refusals: another window, no permission, not installed, not a visible page.
    EXPECT_EQ(call("ext_wake_lock", OJson{{"extId", "acme.keys"}, {"key", shown}, {"on", true}, {"native", false}}, "pip-x").json,
              R"j({"code":"forbidden","message":"yalnız ana pencere"})j");
    EXPECT_EQ(call("ext_wake_lock", OJson{{"extId", "acme.keys2"}, {"key", shown}, {"on", true}, {"native", false}}).json,
              R"j({"code":"permission_required","message":"Bu işlem için wakeLock izni gerekli","permission":"wakeLock"})j");
    EXPECT_EQ(call("ext_wake_lock", OJson{{"extId", "acme.none"}, {"key", shown}, {"on", true}, {"native", false}}).json,
              R"j({"code":"not_installed","message":"Uzantı kurulu değil"})j");
    EXPECT_EQ(OJson::parse(call("ext_wake_lock", OJson{{"extId", "acme.keys"}, {"key", key}, {"on", true}, {"native", false}}).json)["code"],
              "ui_only");

    // The window goes: its frames, their shortcuts and wake locks with it.
    ASSERT_EQ(reg("acme.keys", "Ctrl+Shift+O", shown), R"({"accelerator":"Ctrl+Shift+O"})");
    EXPECT_EQ(call("ext_wake_lock", OJson{{"extId", "acme.keys"}, {"key", shown}, {"on", true}, {"native", false}}).json, "\"web\"");
    EXPECT_EQ(screen->wait_calls(3).back(), "inhibit 2");
    app::ext::ext_frames_window_gone(harness->app(), "main");
    EXPECT_EQ(call("ext_shortcuts_list", OJson{{"extId", "acme.keys"}}).json, R"(["Ctrl+Shift+M"])");
    EXPECT_FALSE(keys->registered("Ctrl+Shift+O"));
    auto devices = harness->app().states().get<app::ext::DevicesState>();
    {
        std::lock_guard lock(devices->wake_locks.mutex);
        EXPECT_TRUE(devices->wake_locks.list.empty());
    }
    ASSERT_EQ(screen->wait_calls(4).back(), "uninhibit 2");
    // The exit's step lets go of the screen, and records a page adds afterwards keep nothing on.
    EXPECT_EQ(call("ext_wake_lock", OJson{{"extId", "acme.keys"}, {"key", frame_key("acme.keys")}, {"on", true}, {"native", false}}).json,
              "\"web\"");
    EXPECT_EQ(screen->wait_calls(5).back(), "inhibit 3");
    app::ext::wake_locks_end(*devices);
    EXPECT_EQ(call("ext_wake_lock", OJson{{"extId", "acme.keys"}, {"key", frame_key("acme.keys")}, {"on", true}, {"native", false}}).json,
              "\"web\"");
    EXPECT_EQ(screen->calls(),
              (std::vector<std::string>{"inhibit 1", "uninhibit 1", "inhibit 2", "uninhibit 2", "inhibit 3", "uninhibit 3"}));
}

TEST_F(Shortcuts, AFacilityThatCannotBeInstalledIsRememberedAsUnsupported) {
    facility_fails = true;
    const std::string refused = R"j({"code":"unsupported","message":"Bu masaüstünde genel kısayol desteklenmiyor"})j";
    EXPECT_EQ(reg("acme.keys", "Ctrl+Shift+K", key), refused);
    facility_fails = false;
    EXPECT_EQ(reg("acme.keys", "Ctrl+Shift+K", key), refused);
    EXPECT_EQ(ext_call("acme.keys", "shortcuts.list", nullptr).json, "[]");
    // A hidden copy may not register at all.
    {
        std::lock_guard lock(state->mutex);
        state->registry.at("acme.keys2").copy_of = "acme.keys";
    }
    auto copy = app::ext::ext_background_call(harness->app(), "acme.keys2", "shortcuts.register",
                                              OJson{{"accelerator", "Ctrl+Shift+K"}})
                    .join();
    ASSERT_TRUE(copy);
    EXPECT_EQ(app::ext::bridge_envelope(*copy),
              R"j({"ok":false,"error":{"code":"forbidden","message":"Gizli kopya kısayol kaydedemez"}})j");
}

// The X11 facility on the test display: keys typed with xdotool, with Num Lock and Caps Lock on, and a
// combination another X client grabbed first.
TEST(X11Shortcuts, GrabsPressesAndCombinationsHeldElsewhere) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "xdotool missing";
    auto facility = platform::X11GlobalShortcuts::open();
    ASSERT_TRUE(facility) << facility.error();
    std::mutex m;
    std::condition_variable cv;
    int presses = 0;
    ASSERT_TRUE((*facility)->register_shortcut("Ctrl+Alt+Shift+Q", [&](bool pressed) {
        std::lock_guard lock(m);
        if (pressed) ++presses;
        cv.notify_all();
    }));
    const auto wait_for = [&](int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, [&] { return presses >= n; });
    };
    ASSERT_EQ(std::system("xdotool key ctrl+alt+shift+q"), 0);
    ASSERT_TRUE(wait_for(1)) << "no press within 10 s";
    // With Num Lock and Caps Lock on, the same combination still arrives.
    ASSERT_EQ(std::system("xdotool key Num_Lock Caps_Lock key ctrl+alt+shift+q key Num_Lock Caps_Lock"), 0);
    ASSERT_TRUE(wait_for(2)) << "the combination was lost with the lock keys on";

    // A second registration of a held combination is refused: the presses stay with the first handler.
    auto again = (*facility)->register_shortcut("Ctrl+Alt+Shift+Q", [&](bool pressed) {
        std::lock_guard lock(m);
        if (pressed) presses += 100;
        cv.notify_all();
    });
    ASSERT_FALSE(again);
    ASSERT_EQ(std::system("xdotool key ctrl+alt+shift+q"), 0);
    ASSERT_TRUE(wait_for(3));
    EXPECT_EQ(presses, 3);

    // A second X client holds Ctrl+Alt+Shift+W first.
    {
        auto other = platform::X11GlobalShortcuts::open();
        ASSERT_TRUE(other);
        ASSERT_TRUE((*other)->register_shortcut("Ctrl+Alt+Shift+W", [](bool) {}));
        auto taken = (*facility)->register_shortcut("Ctrl+Alt+Shift+W", [](bool) {});
        ASSERT_FALSE(taken);
        EXPECT_NE(taken.error().find("BadAccess"), std::string::npos) << taken.error();
    }
    // Once that client is gone, the combination is free.
    EXPECT_TRUE((*facility)->register_shortcut("Ctrl+Alt+Shift+W", [](bool) {}));

    (*facility)->unregister_shortcut("Ctrl+Alt+Shift+Q");
    ASSERT_EQ(std::system("xdotool key ctrl+alt+shift+q"), 0);
    // Nothing arrives for a combination given up: a registered one typed after it proves the order.
    ASSERT_TRUE((*facility)->register_shortcut("Ctrl+Alt+Shift+E", [&](bool pressed) {
        std::lock_guard lock(m);
        if (pressed) presses += 10;
        cv.notify_all();
    }));
    ASSERT_EQ(std::system("xdotool key ctrl+alt+shift+e"), 0);
    ASSERT_TRUE(wait_for(13));
    EXPECT_EQ(presses, 13);
}

}  // namespace shortcuts_test
}  // namespace velorn::test_ext_bridge
