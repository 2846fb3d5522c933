// What the scenes hear from the keyboard-and-mouse controller: its hotkey information from the
// settings, the layout's numbered devices and the service's device list, and the scene a number
// hotkey picks.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/src/kvm/scenes_slots.hpp"
#include "core/src/kvm/ctl/hotkey/binds.hpp"

namespace kvm_scenes_slots_test {
namespace {

using namespace velorn;
namespace sc = app::link::media::scenes;
using nlohmann::json;

TEST(KvmScenesSlots, HotkeyInfoListsTheNumberedDevicesOfTheLayout) {
    core::kvm::session::Settings settings;
    settings.enabled = true;
    settings.hotkeys.order = "Ctrl+Alt";
    settings.hotkeys.back = "Ctrl+Alt+0";
    settings.hotkeys.devices = {{"12", "Ctrl+Alt+K"}, {"13", "  "}, {"14", " Ctrl+Alt+L "}};
    const std::vector<json> devices = {
        {{"deviceId", 11}, {"name", "this one"}},
        {{"deviceId", 12.0}, {"name", "a fraction never matches"}},
        {{"deviceId", 12}, {"name", "desk"}},
        {{"deviceId", 12}, {"name", "a second record"}},
        {{"deviceId", 13}, {"name", 7}},  // a name that is no text reads as empty
        json::array(),
    };
    // The layout's order, as the controller keeps it; this computer's own place is numbered too.
    const std::vector<core::kvm::ctl::hotkey::NumberSlot> numbers = {{12, false}, {11, true}, {13, true}, {14, false}};
    const auto info = app::kvm::kvm_scenes_hotkey_info(settings, numbers, devices, 11);
    EXPECT_EQ(info.order, "Ctrl+Alt");
    EXPECT_EQ(info.back, "Ctrl+Alt+0");
    EXPECT_TRUE(info.enabled);
    ASSERT_EQ(info.numbers.size(), 4u);
    EXPECT_EQ(sc::kvm_hotkey_binds_json(info.numbers).dump(),
              R"([{"n":1,"deviceId":12,"name":"desk","presence":"adjacent","hotkey":"Ctrl+Alt+K"},)"
              R"({"n":2,"deviceId":11,"name":"this one","presence":"self"},)"
              R"({"n":3,"deviceId":13,"name":"","presence":"remote"},)"
              R"({"n":4,"deviceId":14,"name":"","presence":"adjacent","hotkey":" Ctrl+Alt+L "}])");
}

TEST(KvmScenesSlots, TheNumbersAreTheFirstNinePlacedDevicesInLayoutOrder) {
    nlohmann::ordered_json layout = {{"devices", nlohmann::ordered_json::object()}};
    for (int i = 0; i < 12; ++i)
        layout["devices"][std::to_string(100 + i)] = {{"x", (11 - i) * 100}, {"y", 0}, {"w", 100}, {"h", 100}};
    layout["devices"]["x7"] = {{"x", -500}, {"y", 0}, {"w", 100}, {"h", 100}};  // no integer id: no number
    layout["devices"]["200"] = {{"x", 0}, {"y", 0}, {"w", 100}, {"h", 100}, {"presence", "remote"}};
    const auto slots = core::kvm::ctl::hotkey::kvm_number_slots(nlohmann::ordered_json{{"version", 3}, {"layout", layout}});
    ASSERT_EQ(slots.size(), 9u);
    EXPECT_EQ(slots[0], (core::kvm::ctl::hotkey::NumberSlot{111, false}));  // left first, then the lower id
    EXPECT_EQ(slots[1], (core::kvm::ctl::hotkey::NumberSlot{200, true}));
    EXPECT_EQ(slots[8].device, 104);
    EXPECT_TRUE(core::kvm::ctl::hotkey::kvm_number_slots(std::nullopt).empty());
    EXPECT_TRUE(core::kvm::ctl::hotkey::kvm_number_slots(nlohmann::ordered_json::array()).empty());
}

TEST(KvmScenesSlots, NumberHotkeyPicksTheSceneWithThatChord) {
    // The device side of a number hotkey is the controller's (tests/kvm/ctl/hotkey_binds_test.cpp).
    const std::vector<core::kvm::ctl::SceneKey> scenes = {{1, "Ctrl+Alt+Shift+1"}, {4, "alt + ctrl + 2"}};
    struct Case {
        std::uint8_t n;
        std::optional<std::uint32_t> scene;
    };
    for (const Case& c : {Case{2, 4}, Case{1, std::nullopt}, Case{3, std::nullopt}})
        EXPECT_EQ(core::kvm::ctl::hotkey::kvm_scene_for_number(scenes, "Ctrl+Alt", c.n), c.scene) << int(c.n);
    // Without scenes that show screens (an empty list) the number always means the device.
    EXPECT_EQ(core::kvm::ctl::hotkey::kvm_scene_for_number({}, "Ctrl+Alt", 2), std::nullopt);
    EXPECT_EQ(core::kvm::ctl::hotkey::kvm_scene_for_number(scenes, "  Ctrl+Alt ", 2), std::optional<std::uint32_t>(4));
    EXPECT_EQ(core::kvm::ctl::hotkey::kvm_scene_for_number(scenes, " ", 2), std::nullopt);
}

TEST(KvmScenesSlots, TheDeviceASceneShowsIsThatOfItsFirstScreen) {
    sc::ScenesConfig config;
    config.scenes = {
        {1, "none", "", false, {}},
        {2, "two", "", false, {{"m1", 40, "0"}, {"m2", 41, "1"}}},
        {2, "same id again", "", false, {{"m1", 50, "0"}}},
    };
    EXPECT_EQ(app::kvm::kvm_scene_first_device(config, 2), std::optional<std::int64_t>(40));
    EXPECT_EQ(app::kvm::kvm_scene_first_device(config, 1), std::nullopt);  // shows no device
    EXPECT_EQ(app::kvm::kvm_scene_first_device(config, 9), std::nullopt);  // no such scene
    EXPECT_EQ(app::kvm::kvm_scene_first_device(sc::ScenesConfig{}, 2), std::nullopt);
}

}  // namespace
}  // namespace kvm_scenes_slots_test
