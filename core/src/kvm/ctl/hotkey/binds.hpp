#pragma once
// The capture's hotkey bindings, built from the hotkey settings and the scenes' hotkeys: "back", each
// device's own hotkey, the order chord with the digits 1 to 9, and the scene hotkeys. Only a text
// the hotkey check accepts is bound, and one chord is bound once (the first of that list wins).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/kvm/session/settings.hpp"
#include "core/src/kvm/ctl/route_state.hpp"

namespace velorn::core::kvm::ctl::hotkey {

// Scene chords fire only while a peer is driven: here the scenes' own desktop shortcuts take them,
// and the number chord a scene owns is left to that shortcut likewise.
std::vector<HotkeyBinding> kvm_hotkey_binds_build(const kvm::session::Hotkeys& hotkeys, const std::vector<SceneKey>& scenes);

// The chords the capture takes from every application: the emergency chord, then every binding that
// fires with the keyboard here.
std::vector<std::pair<std::uint16_t, std::uint8_t>> kvm_hotkey_grabs(const std::vector<HotkeyBinding>& bindings);

// The device a number chord picks: the placed devices in layout order, the first nine; `remote`
// when the layout reaches the device by viewing its screens.
struct NumberSlot {
    std::int64_t device = 0;
    bool remote = false;
    bool operator==(const NumberSlot&) const = default;
};
// From the layout document's "layout" member; none without a document or that member.
std::vector<NumberSlot> kvm_number_slots(const std::optional<nlohmann::ordered_json>& layout_doc);

// The scene whose hotkey is the order chord with "+n" (both parsed and compared by key and
// modifiers); none for a blank or unusable chord, or when no scene is listed.
std::optional<std::uint32_t> kvm_scene_for_number(const std::vector<SceneKey>& scenes, const std::string& order,
                                                  std::uint8_t n);

}  // namespace velorn::core::kvm::ctl::hotkey
