#include "core/src/kvm/ctl/hotkey/binds.hpp"

#include <algorithm>
#include <optional>

#include "core/src/kvm/ctl/layout.hpp"
#include "core/src/kvm/ctl/router.hpp"
#include "core/src/kvm/hotkeys/hotkeys.hpp"

namespace velorn::core::kvm::ctl::hotkey {
namespace {

namespace hk = core::kvm::hotkeys;

std::string binds_trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// A text that parses and that the hotkey check accepts; none for a blank or refused one.
std::optional<hk::ParsedHotkey> binds_usable(const std::string& text) {
    if (!hk::hotkey_is_reserved(text)) return std::nullopt;
    return hk::hotkey_parse(text);
}

// The order chord with the digit n; empty for a blank chord or one with an empty part. A chord
// with a key of its own never parses with a digit added (two keys).
std::string binds_number_chord(const std::string& order, std::uint8_t n) {
    const std::string chord = binds_trim(order);
    if (chord.empty()) return {};
    for (std::size_t start = 0;;) {
        const std::size_t plus = chord.find('+', start);
        if (binds_trim(chord.substr(start, plus == std::string::npos ? std::string::npos : plus - start)).empty())
            return {};
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    return chord + "+" + std::to_string(n);
}

}  // namespace

std::vector<HotkeyBinding> kvm_hotkey_binds_build(const kvm::session::Hotkeys& hotkeys, const std::vector<SceneKey>& scenes) {
    std::vector<HotkeyBinding> out;
    const auto add = [&](const hk::ParsedHotkey& key, HotkeyBinding b) {
        const bool taken = std::ranges::any_of(
            out, [&](const HotkeyBinding& o) { return o.usage == key.usage && o.mods == key.mods; });
        if (taken) return;
        b.usage = key.usage;
        b.mods = key.mods;
        out.push_back(b);
    };
    std::vector<hk::ParsedHotkey> scene_keys;
    for (const auto& s : scenes) {
        if (const auto key = binds_usable(s.hotkey)) scene_keys.push_back(*key);
    }
    if (const auto key = binds_usable(hotkeys.back)) add(*key, {});
    for (const auto& [id_text, text] : hotkeys.devices) {
        const auto device = kvm_layout_parse_id(id_text);
        const auto key = binds_usable(text);
        if (device && key) add(*key, {.device = *device});
    }
    for (std::uint8_t n = 1; n <= 9; ++n) {
        const auto key = binds_usable(binds_number_chord(hotkeys.order, n));
        if (!key) continue;
        const bool scene_owns = std::ranges::find(scene_keys, *key) != scene_keys.end();
        add(*key, {.kind = HotkeyKind::number, .arg = n, .driving_only = scene_owns});
    }
    for (const auto& s : scenes) {
        if (const auto key = binds_usable(s.hotkey)) add(*key, {.kind = HotkeyKind::scene, .arg = s.id, .driving_only = true});
    }
    return out;
}

std::vector<std::pair<std::uint16_t, std::uint8_t>> kvm_hotkey_grabs(const std::vector<HotkeyBinding>& bindings) {
    std::vector<std::pair<std::uint16_t, std::uint8_t>> out{{k_usage_f12, 7}};
    for (const auto& b : bindings) {
        if (!b.driving_only) out.emplace_back(b.usage, b.mods);
    }
    return out;
}

std::vector<NumberSlot> kvm_number_slots(const std::optional<nlohmann::ordered_json>& layout_doc) {
    std::vector<NumberSlot> out;
    if (!layout_doc || !layout_doc->is_object()) return out;
    const auto member = layout_doc->find("layout");
    if (member == layout_doc->end()) return out;
    const LayoutTable table = kvm_layout_json_read(*member);
    for (const std::int64_t device : kvm_layout_device_order(table)) {
        if (out.size() == 9) break;
        const DeviceLayout* entry = kvm_layout_find(table, device);
        out.push_back({device, entry && entry->remote});
    }
    return out;
}

std::optional<std::uint32_t> kvm_scene_for_number(const std::vector<SceneKey>& scenes, const std::string& order,
                                                  std::uint8_t n) {
    const std::string chord = binds_trim(order);
    if (chord.empty()) return std::nullopt;
    const auto wanted = hk::hotkey_parse(chord + "+" + std::to_string(n));
    if (!wanted) return std::nullopt;
    for (const auto& s : scenes) {
        if (hk::hotkey_parse(s.hotkey) == wanted) return s.id;
    }
    return std::nullopt;
}

}  // namespace velorn::core::kvm::ctl::hotkey
