#include "core/src/kvm/hotkeys/hotkeys.hpp"

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/src/base/ascii.hpp"

namespace velorn::core::kvm::hotkeys {
namespace {

std::string_view hk_trim(std::string_view s) {
    constexpr std::string_view k_blank = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(k_blank);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(k_blank) - first + 1);
}

std::optional<std::uint8_t> modifier_bit(const std::string& word) {
    if (word == "ctrl" || word == "control") return k_mod_ctrl;
    if (word == "alt" || word == "opt" || word == "option") return k_mod_alt;
    if (word == "shift") return k_mod_shift;
    if (word == "meta" || word == "super" || word == "win" || word == "cmd" || word == "command") return k_mod_meta;
    return std::nullopt;
}

std::optional<std::uint16_t> key_usage(const std::string& name) {
    if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') return static_cast<std::uint16_t>(0x04 + (name[0] - 'a'));
    if (name.size() == 1 && name[0] >= '1' && name[0] <= '9') return static_cast<std::uint16_t>(0x1E + (name[0] - '1'));
    if (name == "0") return 0x27;
    if (name.size() >= 2 && name[0] == 'f') {
        int n = 0;
        for (std::size_t i = 1; i < name.size(); ++i) {
            if (name[i] < '0' || name[i] > '9') return std::nullopt;
            n = n * 10 + (name[i] - '0');
            if (n > 24) return std::nullopt;
        }
        if (n < 1) return std::nullopt;
        return static_cast<std::uint16_t>(n <= 12 ? 0x3A + (n - 1) : 0x68 + (n - 13));
    }
    struct Named {
        std::string_view name;
        std::uint16_t usage;
    };
    static constexpr std::array<Named, 16> k_names{{{"enter", 0x28},
                                                    {"return", 0x28},
                                                    {"esc", 0x29},
                                                    {"escape", 0x29},
                                                    {"backspace", 0x2A},
                                                    {"tab", 0x2B},
                                                    {"space", 0x2C},
                                                    {"insert", 0x49},
                                                    {"home", 0x4A},
                                                    {"pageup", 0x4B},
                                                    {"delete", 0x4C},
                                                    {"end", 0x4D},
                                                    {"pagedown", 0x4E},
                                                    {"right", 0x4F},
                                                    {"left", 0x50},
                                                    {"down", 0x51}}};
    for (const auto& n : k_names)
        if (n.name == name) return n.usage;
    if (name == "up") return 0x52;
    return std::nullopt;
}

enum class Kind : std::uint8_t { Single, Range, Modifiers };
enum class Match : std::uint8_t { Exact, Includes };
struct Reserved {
    std::string_view id;
    Kind kind;
    std::uint16_t first, last;
    Match match;
    std::uint8_t mods;
};

constexpr std::uint8_t C = k_mod_ctrl, A = k_mod_alt, S = k_mod_shift, M = k_mod_meta;
constexpr std::uint16_t k_print_screen = 0x46;

// Every desktop's rows apply on every platform, in this order.
constexpr std::array<Reserved, 28> k_reserved{{
    {"logind_sak", Kind::Single, 0x29, 0x29, Match::Exact, C | A | S},
    {"ctrl_alt_del", Kind::Single, 0x4C, 0x4C, Match::Exact, C | A},
    {"x_zap", Kind::Single, 0x2A, 0x2A, Match::Exact, C | A},
    {"vt_switch", Kind::Range, 0x3A, 0x45, Match::Exact, C | A},
    {"sysrq", Kind::Modifiers, k_print_screen, k_print_screen, Match::Includes, A},
    {"kde_kill_window", Kind::Single, 0x29, 0x29, Match::Exact, C | A},
    {"kde_logout", Kind::Single, 0x4C, 0x4C, Match::Exact, C | A | S},
    {"kde_power", Kind::Single, 0x4B, 0x4B, Match::Exact, C | A | S},
    {"kde_power", Kind::Single, 0x4E, 0x4E, Match::Exact, C | A | S},
    {"kde_capture_escape", Kind::Single, 0x29, 0x29, Match::Exact, S | M},
    {"kde_compositing", Kind::Single, 0x45, 0x45, Match::Exact, A | S},
    {"lock", Kind::Single, 0x0F, 0x0F, Match::Exact, M},
    {"gnome_panels", Kind::Single, 0x2B, 0x2B, Match::Exact, C | A},
    {"gnome_panels", Kind::Single, 0x2B, 0x2B, Match::Exact, C | A | S},
    {"gnome_workspace", Kind::Range, 0x4F, 0x52, Match::Exact, C | A | S},
    {"gnome_workspace", Kind::Range, 0x4F, 0x52, Match::Exact, C | A},
    {"gnome_terminal", Kind::Single, 0x17, 0x17, Match::Exact, C | A},
    {"win_taskmgr", Kind::Single, 0x29, 0x29, Match::Exact, C | S},
    {"win_gpu_reset", Kind::Single, 0x05, 0x05, Match::Exact, C | S | M},
    {"win_office", Kind::Modifiers, 0, 0, Match::Exact, C | A | S | M},
    {"mac_force_quit", Kind::Single, 0x29, 0x29, Match::Exact, A | M},
    {"mac_force_quit", Kind::Single, 0x29, 0x29, Match::Exact, A | S | M},
    {"mac_lock", Kind::Single, 0x14, 0x14, Match::Exact, C | M},
    {"mac_logout", Kind::Single, 0x14, 0x14, Match::Exact, S | M},
    {"mac_logout", Kind::Single, 0x14, 0x14, Match::Exact, A | S | M},
    {"mac_screenshot", Kind::Range, 0x20, 0x22, Match::Exact, S | M},
    {"mac_screenshot", Kind::Range, 0x20, 0x22, Match::Exact, C | S | M},
    {"mac_emoji", Kind::Single, 0x2C, 0x2C, Match::Exact, C | M},
}};

bool row_matches(const Reserved& r, const ParsedHotkey& k) {
    const bool mods_ok = r.match == Match::Exact ? k.mods == r.mods : (k.mods & r.mods) == r.mods;
    if (!mods_ok) return false;
    switch (r.kind) {
        case Kind::Single: return k.usage == r.first;
        case Kind::Range: return k.usage >= r.first && k.usage <= r.last;
        case Kind::Modifiers: return r.id == "sysrq" ? k.usage == k_print_screen : true;
    }
    return false;
}

int bit_count(std::uint8_t v) {
    int n = 0;
    for (; v; v &= static_cast<std::uint8_t>(v - 1)) ++n;
    return n;
}

std::mutex g_binds_mutex;
std::optional<std::vector<ShortcutBind>> g_binds;

}  // namespace

std::optional<ParsedHotkey> hotkey_parse(std::string_view text) {
    ParsedHotkey out;
    bool have_key = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t plus = text.find('+', start);
        const std::size_t end = plus == std::string_view::npos ? text.size() : plus;
        const std::string part = ascii_lower(hk_trim(text.substr(start, end - start)));
        start = end + 1;
        if (!part.empty()) {
            if (auto bit = modifier_bit(part)) {
                out.mods |= *bit;
            } else {
                auto usage = key_usage(part);
                if (!usage || have_key) return std::nullopt;
                out.usage = *usage;
                have_key = true;
            }
        }
        if (plus == std::string_view::npos) break;
    }
    if (!have_key || out.mods == 0) return std::nullopt;
    return out;
}

std::expected<void, std::string> hotkey_is_reserved(std::string_view text) {
    const std::string_view trimmed = hk_trim(text);
    if (trimmed.empty()) return {};
    const auto k = hotkey_parse(trimmed);
    if (!k) return std::unexpected(std::string("bad_hotkey"));
    if (k->usage == 0x45 && k->mods == (C | A | S)) return std::unexpected(std::string("reserved_hotkey:emergency"));
    for (const auto& row : k_reserved)
        if (row_matches(row, *k)) return std::unexpected("reserved_hotkey:" + std::string(row.id));
    const int mods = bit_count(k->mods);
    if (mods < 2) return std::unexpected(std::string("bad_hotkey"));
    switch (k->usage) {
        case 0x29: case 0x4C: case 0x2A: case 0x2B: case 0x28: case 0x2C:
            return std::unexpected(std::string("bad_hotkey"));
        default: break;
    }
    const bool function_key = (k->usage >= 0x3A && k->usage <= 0x45) || (k->usage >= 0x68 && k->usage <= 0x73);
    const bool digit = k->usage >= 0x1E && k->usage <= 0x27;
    if (function_key || digit) return {};
    if (mods == 2) return std::unexpected(std::string("bad_hotkey"));
    return {};
}

std::optional<std::vector<ShortcutBind>> shortcut_binds_current() {
    std::lock_guard lock(g_binds_mutex);
    return g_binds;
}

void shortcut_binds_set(std::optional<std::vector<ShortcutBind>> binds) {
    std::lock_guard lock(g_binds_mutex);
    g_binds = std::move(binds);
}

nlohmann::ordered_json shortcut_binds_json(const std::optional<std::vector<ShortcutBind>>& binds) {
    if (!binds) return nullptr;
    auto out = nlohmann::ordered_json::array();
    for (const auto& b : *binds)
        out.push_back({{"scene", b.scene}, {"hotkey", b.hotkey}, {"assigned", b.assigned}, {"ok", b.ok}});
    return out;
}

}  // namespace velorn::core::kvm::hotkeys
