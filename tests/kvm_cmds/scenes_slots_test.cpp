// What the scenes hear from the keyboard-and-mouse controller: its hotkey information from the
// settings and the service's device list, and the scene a number hotkey picks.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/src/kvm/scenes_slots.hpp"
#include "core/src/kvm_ctl/hotkey_binds.hpp"

namespace kvm_scenes_slots_test {
namespace {

using namespace velorn;
namespace sc = app::link::media::scenes;
using nlohmann::json;

TEST(KvmScenesSlots, HotkeyInfoListsTheOtherDevicesInOrderAtMostNine) {
    core::kvm::Settings settings;
    settings.enabled = true;
    settings.hotkeys.order = "Ctrl+Alt";
    settings.hotkeys.back = "Ctrl+Alt+0";
    settings.hotkeys.devices = {{"12", "Ctrl+Alt+K"}, {"13", ""}};
    std::vector<json> devices = {
        {{"deviceId", 11}, {"name", "this one"}, {"online", true}},
        {{"deviceId", 12}, {"name", "desk"}, {"online", true}},
        {{"deviceId", "13"}, {"name", "a text id"}},  // no integer id: left out
        {{"deviceId", 13}, {"name", 7}},              // a name that is no text reads as empty
        json::array(),
    };
    for (int i = 0; i < 12; ++i) devices.push_back({{"deviceId", 100 + i}, {"name", "n"}});
    const auto info = app::kvm::kvm_scenes_hotkey_info(settings, devices, 11);
    EXPECT_EQ(info.order, "Ctrl+Alt");
    EXPECT_EQ(info.back, "Ctrl+Alt+0");
    EXPECT_TRUE(info.enabled);
    ASSERT_EQ(info.numbers.size(), 9u);
    EXPECT_EQ(info.numbers[0].n, 1);
    EXPECT_EQ(info.numbers[0].device_id, 12);
    EXPECT_EQ(info.numbers[0].presence, "online");
    EXPECT_EQ(info.numbers[0].hotkey, std::optional<std::string>("Ctrl+Alt+K"));
    EXPECT_EQ(info.numbers[1].device_id, 13);
    EXPECT_EQ(info.numbers[1].name, "");
    EXPECT_EQ(info.numbers[1].presence, "offline");
    EXPECT_EQ(info.numbers[1].hotkey, std::nullopt) << "an empty hotkey is none";
    EXPECT_EQ(info.numbers[8].n, 9);
    EXPECT_EQ(info.numbers[8].device_id, 106);
    EXPECT_EQ(sc::kvm_hotkey_binds_json(info.numbers)[0].dump(),
              R"({"n":1,"deviceId":12,"name":"desk","presence":"online","hotkey":"Ctrl+Alt+K"})");
}

TEST(KvmScenesSlots, NumberHotkeyPicksTheSceneWithThatChord) {
    // The device side of a number hotkey is the controller's (tests/kvm_ctl/hotkey_binds_test.cpp).
    const std::vector<core::kvm_ctl::SceneKey> scenes = {{1, "Ctrl+Alt+Shift+1"}, {4, "alt + ctrl + 2"}};
    struct Case {
        std::uint8_t n;
        std::optional<std::uint32_t> scene;
    };
    for (const Case& c : {Case{2, 4}, Case{1, std::nullopt}, Case{3, std::nullopt}})
        EXPECT_EQ(core::kvm_ctl::kvm_scene_for_number(scenes, "Ctrl+Alt", c.n), c.scene) << int(c.n);
    // Without scenes that show screens (an empty list) the number always means the device.
    EXPECT_EQ(core::kvm_ctl::kvm_scene_for_number({}, "Ctrl+Alt", 2), std::nullopt);
    EXPECT_EQ(core::kvm_ctl::kvm_scene_for_number(scenes, "  Ctrl+Alt ", 2), std::optional<std::uint32_t>(4));
    EXPECT_EQ(core::kvm_ctl::kvm_scene_for_number(scenes, " ", 2), std::nullopt);
}

}  // namespace
}  // namespace kvm_scenes_slots_test
