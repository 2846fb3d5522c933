#pragma once
// Hotkey texts ("Ctrl+Alt+Shift+K"): parsing into a keyboard usage and modifier bits, and the check
// that a text may be used: it parses, is not the emergency chord, is no shortcut a desktop keeps for
// itself, and has a shape unlikely to clash with typing. Also the shortcut-binds record of the scenes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velorn::core::kvm::hotkeys {

inline constexpr std::uint8_t k_mod_ctrl = 1, k_mod_alt = 2, k_mod_shift = 4, k_mod_meta = 8;

struct ParsedHotkey {
    std::uint16_t usage = 0;  // USB HID keyboard usage
    std::uint8_t mods = 0;
    bool operator==(const ParsedHotkey&) const = default;
};

std::optional<ParsedHotkey> hotkey_parse(std::string_view text);

// Accepted (also a blank text: no hotkey), or "bad_hotkey", "reserved_hotkey:emergency",
// "reserved_hotkey:<id>".
std::expected<void, std::string> hotkey_is_reserved(std::string_view text);

struct ShortcutBind {
    std::uint32_t scene = 0;
    std::string hotkey;
    std::string assigned;
    bool ok = false;
};
// The process's binds, or none (nothing fills them yet).
std::optional<std::vector<ShortcutBind>> shortcut_binds_current();
void shortcut_binds_set(std::optional<std::vector<ShortcutBind>> binds);
// null, or [{"scene", "hotkey", "assigned", "ok"}].
nlohmann::ordered_json shortcut_binds_json(const std::optional<std::vector<ShortcutBind>>& binds);

}  // namespace velorn::core::kvm::hotkeys
