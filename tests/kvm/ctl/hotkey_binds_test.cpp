// The capture's hotkey bindings: what the settings and the scenes bind, what the router posts for
// them, and what the controller does with a number or scene hotkey.

#include <gtest/gtest.h>

#include "core/src/kvm/ctl/hotkey/binds.hpp"
#include "core/src/kvm/ctl/router.hpp"
#include "tests/support/ctl_fixture.hpp"

namespace velorn::core::kvm::ctl::hotkey {
namespace hotkey_binds_test {

using namespace std::chrono_literals;
using testing::CtlFixture;

constexpr std::uint16_t k_ctrl = 224, k_shift = 225, k_alt = 226;
constexpr std::uint16_t k_key_k = 0x0E, k_key_0 = 0x27, k_key_1 = 0x1E, k_f5 = 0x3E;
constexpr std::uint16_t k_digit(int n) { return static_cast<std::uint16_t>(k_key_1 + n - 1); }

HotkeyBinding bind(std::uint16_t usage, std::uint8_t mods, std::optional<std::int64_t> device,
                   HotkeyKind kind = HotkeyKind::device, std::uint32_t arg = 0, bool driving_only = false) {
    return {usage, mods, device, kind, arg, driving_only};
}

TEST(KvmHotkeyBinds, SettingsAndScenesBindOnlyUsableChordsEachOnce) {
    kvm::session::Hotkeys keys;  // back Ctrl+Alt+Shift+0, order Ctrl+Alt+Shift
    keys.devices = {
        // The map's key order: "+8" comes first and keeps the chord; "007" (device 7) gets nothing.
        {"007", "Ctrl+Alt+Shift+K"},
        {"+8", "shift+ctrl+alt+k"},
        {"9x", "Ctrl+Alt+Shift+L"},    // no device id
        {"10", "Ctrl+Alt+Delete"},     // kept by the desktop
        {"11", "Ctrl+K"},              // a letter needs three modifiers
        {"12", "   "},                 // no hotkey
        {"99999999999999999999", "Ctrl+Alt+Shift+M"},  // beyond 64 bits
        {"-3", "Ctrl+Alt+Shift+N"},
    };
    const std::vector<SceneKey> scenes = {
        {5, "Ctrl+Alt+Shift+K"},   // a device hotkey already has it
        {6, "Ctrl+Alt+Shift+3"},   // the number chord 3: the scene owns it
        {7, "ctrl + alt + shift + f5"},
        {8, "Ctrl+Alt+Shift+F12"},  // the emergency chord is never bound
        {9, "Ctrl+Alt+F3"},         // a terminal switch
        {10, "bogus"},
    };
    std::vector<HotkeyBinding> want = {bind(k_key_0, 7, std::nullopt), bind(k_key_k, 7, 8),
                                       bind(0x11, 7, -3)};
    for (int n = 1; n <= 9; ++n) want.push_back(bind(k_digit(n), 7, std::nullopt, HotkeyKind::number, n, n == 3));
    want.push_back(bind(k_f5, 7, std::nullopt, HotkeyKind::scene, 7, true));
    EXPECT_EQ(kvm_hotkey_binds_build(keys, scenes), want);

    // The desktop's shortcuts take the scene chords while the keyboard is here, so they are not grabbed.
    const auto grabs = kvm_hotkey_grabs(want);
    ASSERT_EQ(grabs.size(), 1U + 3U + 8U);
    EXPECT_EQ(grabs.front(), (std::pair<std::uint16_t, std::uint8_t>{69, 7}));
    EXPECT_EQ(std::ranges::count(grabs, std::pair<std::uint16_t, std::uint8_t>{k_digit(3), 7}), 0);
    EXPECT_EQ(std::ranges::count(grabs, std::pair<std::uint16_t, std::uint8_t>{k_f5, 7}), 0);
}

TEST(KvmHotkeyBinds, TheOrderChordBindsTheDigitsOnlyWhenItIsMadeOfModifiers) {
    struct Case {
        const char* order;
        std::uint8_t mods;  // 0: no digit bound
    } cases[] = {{" ctrl + ALT ", 3}, {"", 0}, {"   ", 0}, {"Ctrl++Alt", 0}, {"Ctrl+A", 0}, {"Alt+Shift", 6}};
    for (const auto& c : cases) {
        kvm::session::Hotkeys keys;
        keys.back = "";
        keys.order = c.order;
        const auto binds = kvm_hotkey_binds_build(keys, {});
        if (c.mods == 0) {
            EXPECT_TRUE(binds.empty()) << c.order;
            continue;
        }
        ASSERT_EQ(binds.size(), 9U) << c.order;
        EXPECT_EQ(binds[1], bind(k_digit(2), c.mods, std::nullopt, HotkeyKind::number, 2)) << c.order;
    }
    // Shift+Meta with 3, 4 or 5 is a screenshot key of another desktop: those digits stay unbound.
    kvm::session::Hotkeys keys;
    keys.back = "";
    keys.order = "Shift+Meta";
    std::vector<std::uint32_t> digits;
    for (const auto& b : kvm_hotkey_binds_build(keys, {})) digits.push_back(b.arg);
    EXPECT_EQ(digits, (std::vector<std::uint32_t>{1, 2, 6, 7, 8, 9}));
}

// The controller with device 2 and 3 placed right of this computer (1) and a session with each.
struct NumberRig {
    CtlFixture f;
    NumberRig() {
        nlohmann::ordered_json doc = {{"version", 1},
                                      {"layout",
                                       {{"devices",
                                         {{"3", {{"x", 200}, {"y", 0}, {"w", 100}, {"h", 100}}},
                                          {"1", {{"x", 0}, {"y", 0}, {"w", 100}, {"h", 100}}},
                                          {"2", {{"x", 100}, {"y", 0}, {"w", 100}, {"h", 100}}}}}}}};
        f.ctl->handle(ev::LayoutChanged{doc});
        f.open("two", 2, false);
        f.open("three", 3, false);
    }
    // Presses the settings' order chord with digit n through the router.
    void press(int n) {
        CaptureRouter router(f.shared, [this](KvmEvent e) { return f.ctl->handle(std::move(e)); }, f.clock);
        for (auto k : {k_ctrl, k_alt, k_shift}) router.key(k, true);
        router.key(k_digit(n), true);
        router.key(k_digit(n), false);
        for (auto k : {k_ctrl, k_alt, k_shift}) router.key(k, false);
    }
};

TEST(KvmHotkeyBinds, NumberKeysPickTheDevicesInLayoutOrder) {
    NumberRig rig;
    rig.f.ctl->settings_apply();
    // The scenes read the same order.
    EXPECT_EQ(rig.f.shared->numbers, (std::vector<NumberSlot>{{1, false}, {2, false}, {3, false}}));
    rig.f.ctl->mark_user_stopped(3, false);  // a stop a moment ago: the number is an explicit switch
    rig.press(3);
    ASSERT_TRUE(rig.f.ctl->target());
    EXPECT_EQ(rig.f.ctl->target()->device, 3);
    rig.press(2);
    EXPECT_EQ(rig.f.ctl->target()->device, 2);
    rig.press(1);  // this computer's own place
    EXPECT_FALSE(rig.f.ctl->target());
    rig.press(4);
    EXPECT_FALSE(rig.f.ctl->target());
    ASSERT_FALSE(rig.f.events_named("kvm:notice").empty());
    EXPECT_EQ(rig.f.events_named("kvm:notice").back().payload, (nlohmann::json{{"code", "no_device_at"}, {"n", 4}}));
    // A number from a viewer window takes the same road.
    rig.f.ctl->handle(ev::NumberHotkey{0});
    EXPECT_EQ(rig.f.events_named("kvm:notice").back().payload, (nlohmann::json{{"code", "no_device_at"}, {"n", 0}}));
    // A placed device without a session: a refusal of the switch is shown; else it connects, to enter
    // the device once its session is up.
    rig.f.ctl->end_control("three", false, 0, "user", false, false);
    EXPECT_TRUE(rig.f.events_named("kvm:error").empty());
    rig.f.identity_error = "keystore_locked";
    rig.press(3);
    EXPECT_FALSE(rig.f.ctl->target());
    ASSERT_EQ(rig.f.events_named("kvm:error").size(), 1U);
    EXPECT_EQ(rig.f.events_named("kvm:error").back().payload["code"], "keystore_locked");
    rig.f.identity_error.reset();
    rig.press(3);
    ASSERT_EQ(rig.f.connect_tasks.size(), 1U);
    EXPECT_EQ(rig.f.connect_tasks[0].device, 3);
    EXPECT_TRUE(rig.f.connect_tasks[0].enter_when_ready);
}

TEST(KvmHotkeyBinds, ASceneOwningTheChordWinsAndSharingOffDoesNothingElse) {
    NumberRig rig;
    rig.f.scenes = {{4, "Ctrl+Alt+Shift+2"}};
    rig.f.ctl->settings_apply();
    rig.press(2);  // here the scene's own desktop shortcut has the chord
    EXPECT_TRUE(rig.f.scenes_applied.empty());
    ASSERT_FALSE(rig.f.ctl->enter_remote(3, kvm::input::k_side_none, 0, std::nullopt));
    rig.press(2);  // while driving the capture has it
    EXPECT_EQ(rig.f.scenes_applied, (std::vector<std::uint32_t>{4}));
    EXPECT_FALSE(rig.f.ctl->target());
    rig.f.shared->settings.enabled = false;
    const auto notices = rig.f.events_named("kvm:notice").size();
    rig.f.ctl->handle(ev::NumberHotkey{3});
    rig.f.ctl->handle(ev::NumberHotkey{7});
    EXPECT_FALSE(rig.f.ctl->target());
    EXPECT_EQ(rig.f.events_named("kvm:notice").size(), notices);
    rig.f.ctl->handle(ev::NumberHotkey{2});  // the scene still
    EXPECT_EQ(rig.f.scenes_applied, (std::vector<std::uint32_t>{4, 4}));
}

TEST(KvmHotkeyBinds, ASceneChordFiresOnlyWhileDrivingAndLeavesThePeerFirst) {
    NumberRig rig;
    rig.f.scenes = {{9, "Ctrl+Alt+Shift+F5"}};
    rig.f.ctl->settings_apply();
    CaptureRouter router(rig.f.shared, [&](KvmEvent e) { return rig.f.ctl->handle(std::move(e)); }, rig.f.clock);
    const auto chord = [&] {
        for (auto k : {k_ctrl, k_alt, k_shift}) router.key(k, true);
        const bool consumed = router.key(k_f5, true);
        router.key(k_f5, false);
        for (auto k : {k_ctrl, k_alt, k_shift}) router.key(k, false);
        return consumed;
    };
    EXPECT_FALSE(chord());  // here the scenes' own shortcut has it
    EXPECT_TRUE(rig.f.scenes_applied.empty());
    ASSERT_FALSE(rig.f.ctl->enter_remote(2, kvm::input::k_side_none, 0, std::nullopt));
    EXPECT_TRUE(chord());
    EXPECT_EQ(rig.f.scenes_applied, (std::vector<std::uint32_t>{9}));
    EXPECT_FALSE(rig.f.ctl->target());
    EXPECT_EQ(rig.f.sent("two").back(), kvm::input::InputMsg(kvm::input::ReleaseAll{2}));
}

TEST(KvmHotkeyBinds, HotkeysDoNothingWhileAPeerDrivesThisComputer) {
    NumberRig rig;
    rig.f.scenes = {{4, "Ctrl+Alt+Shift+2"}};
    rig.f.open("in", 5, true);
    rig.f.ctl->handle(ev::NumberHotkey{2});
    rig.f.ctl->handle(ev::NumberHotkey{3});
    rig.f.ctl->handle(ev::SceneHotkey{4});
    EXPECT_TRUE(rig.f.scenes_applied.empty());
    EXPECT_FALSE(rig.f.ctl->target());
    EXPECT_TRUE(rig.f.events_named("kvm:notice").empty());
}

TEST(KvmHotkeyBinds, BindingsAndGrabsFollowAnEditAndADeletedSceneOrDevice) {
    CtlFixture f;
    f.scenes = {{4, "Ctrl+Alt+Shift+F5"}};
    f.shared->settings.hotkeys.devices = {{"7", "Ctrl+Alt+Shift+K"}};
    f.ctl->settings_apply();
    const auto bound = f.shared->route.state.bindings;
    EXPECT_EQ(bound.back(), bind(k_f5, 7, std::nullopt, HotkeyKind::scene, 4, true));
    ASSERT_EQ(f.capture->grab_sets.size(), 1U);
    EXPECT_EQ(f.capture->grab_sets.back(), kvm_hotkey_grabs(bound));
    f.ctl->reconcile();  // unchanged: nothing new for the capture
    EXPECT_EQ(f.capture->grab_sets.size(), 1U);
    f.scenes.clear();
    f.shared->settings.hotkeys.devices.clear();
    f.ctl->reconcile();
    const auto& now = f.shared->route.state.bindings;
    ASSERT_EQ(f.capture->grab_sets.size(), 2U);
    EXPECT_EQ(f.capture->grab_sets.back(), kvm_hotkey_grabs(now));
    EXPECT_EQ(std::ranges::count(f.capture->grab_sets.back(), std::pair<std::uint16_t, std::uint8_t>{k_key_k, 7}), 0);
    EXPECT_EQ(now.size(), bound.size() - 2);
    EXPECT_TRUE(std::ranges::none_of(now, [](const HotkeyBinding& b) {
        return b.kind == HotkeyKind::scene || b.device == std::optional<std::int64_t>(7);
    }));
    // A hotkey posted for a scene deleted meanwhile goes to the scenes, which find nothing to apply.
    f.ctl->handle(ev::SceneHotkey{4});
    EXPECT_EQ(f.scenes_applied, (std::vector<std::uint32_t>{4}));
}

}  // namespace hotkey_binds_test
}  // namespace velorn::core::kvm::ctl::hotkey
