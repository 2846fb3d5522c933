#include "core/src/kvm/session/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <expected>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"
#include "core/src/fs/regular_file.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::core::kvm::session {
namespace {

using ojson = nlohmann::ordered_json;

struct Unreadable {
    std::string why;
};

std::string_view settings_trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string settings_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool read_bool(const ojson& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}

bool read_u32(const ojson& v, std::uint32_t& out) {
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return false;
    const auto n = v.get<std::uint64_t>();
    if (n > 0xFFFF'FFFFull) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
}

bool read_string(const ojson& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

template <class T, class F>
bool read_map(const ojson& v, std::map<std::string, T>& out, F each) {
    if (!v.is_object()) return false;
    out.clear();
    for (const auto& [k, item] : v.items()) {
        T value{};
        if (!each(item, value)) return false;
        out[k] = std::move(value);
    }
    return true;
}

// One reader per field, in file order; each says false on a value of the wrong type.
using FieldReader = std::function<bool(const ojson&, Settings&)>;
using HotkeyReader = std::function<bool(const ojson&, Hotkeys&)>;

bool read_record(const ojson& v, auto& out, const auto& fields) {
    if (v.is_array()) {
        if (v.size() > fields.size()) return false;
        for (std::size_t i = 0; i < v.size(); ++i)
            if (!fields[i].second(v[i], out)) return false;
        return true;
    }
    if (!v.is_object()) return false;
    for (const auto& [k, item] : v.items()) {
        auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == k; });
        if (it != fields.end() && !it->second(item, out)) return false;
    }
    return true;
}

const std::vector<std::pair<std::string_view, HotkeyReader>>& hotkey_fields() {
    static const std::vector<std::pair<std::string_view, HotkeyReader>> fields = {
        {"back", [](const ojson& v, Hotkeys& h) { return read_string(v, h.back); }},
        {"devices", [](const ojson& v, Hotkeys& h) { return read_map(v, h.devices, read_string); }},
        {"order", [](const ojson& v, Hotkeys& h) { return read_string(v, h.order); }},
    };
    return fields;
}

const std::vector<std::pair<std::string_view, FieldReader>>& settings_fields() {
    static const std::vector<std::pair<std::string_view, FieldReader>> fields = {
        {"enabled", [](const ojson& v, Settings& s) { return read_bool(v, s.enabled); }},
        {"controllable", [](const ojson& v, Settings& s) { return read_bool(v, s.controllable); }},
        {"mode", [](const ojson& v, Settings& s) { return read_string(v, s.mode); }},
        {"edgeSwitch", [](const ojson& v, Settings& s) { return read_bool(v, s.edge_switch); }},
        {"edgeDelayMs", [](const ojson& v, Settings& s) { return read_u32(v, s.edge_delay_ms); }},
        {"cornerDeadPx", [](const ojson& v, Settings& s) { return read_u32(v, s.corner_dead_px); }},
        {"idleReleaseMin", [](const ojson& v, Settings& s) { return read_u32(v, s.idle_release_min); }},
        {"clipboard", [](const ojson& v, Settings& s) { return read_bool(v, s.clipboard); }},
        {"clipMaxKiB", [](const ojson& v, Settings& s) { return read_u32(v, s.clip_max_kib); }},
        {"lockSecureOnControl", [](const ojson& v, Settings& s) { return read_bool(v, s.lock_secure_on_control); }},
        {"hotkeys",
         [](const ojson& v, Settings& s) {
             Hotkeys h;
             if (!read_record(v, h, hotkey_fields())) return false;
             s.hotkeys = std::move(h);
             return true;
         }},
        {"swapCmdCtrl", [](const ojson& v, Settings& s) { return read_map(v, s.swap_cmd_ctrl, read_bool); }},
        {"linuxUinput", [](const ojson& v, Settings& s) { return read_bool(v, s.linux_uinput); }},
        {"published", [](const ojson& v, Settings& s) { return read_bool(v, s.published); }},
        {"enableAck", [](const ojson& v, Settings& s) { return read_bool(v, s.enable_ack); }},
    };
    return fields;
}

// Modifier words and key names of a hotkey text.
bool is_modifier_word(std::string_view w) {
    static constexpr std::string_view words[] = {"alt",  "opt",   "win",   "cmd",    "ctrl",    "meta",
                                                 "shift", "super", "option", "control", "command"};
    const std::string lower = settings_lower(w);
    return std::find(std::begin(words), std::end(words), lower) != std::end(words);
}

bool is_key_name(std::string_view w) {
    const std::string k = settings_lower(w);
    if (k.size() == 1 && ((k[0] >= 'a' && k[0] <= 'z') || (k[0] >= '0' && k[0] <= '9'))) return true;
    static constexpr std::string_view names[] = {"enter", "return", "esc",    "escape", "backspace", "tab",
                                                 "space", "insert", "home",   "pageup", "delete",    "end",
                                                 "pagedown", "right", "left", "down",   "up"};
    if (std::find(std::begin(names), std::end(names), k) != std::end(names)) return true;
    if (k.size() >= 2 && k[0] == 'f' && std::all_of(k.begin() + 1, k.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::string_view digits(k);
        digits.remove_prefix(1);
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        if (digits.size() > 2) return false;
        const int n = std::stoi(std::string(digits));
        return n >= 1 && n <= 24;
    }
    return false;
}

bool hotkey_parses(std::string_view text) {
    text = settings_trim(text);
    if (text.empty()) return true;
    bool key_seen = false;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = text.find('+', start);
        const std::string_view part = settings_trim(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
        if (part.empty()) return false;
        if (!is_modifier_word(part)) {
            if (key_seen || !is_key_name(part)) return false;
            key_seen = true;
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    return key_seen;
}

HotkeyVerdict default_hotkey_check(std::string_view text) {
    if (hotkey_parses(text)) return {};
    return std::unexpected(std::string("bad_hotkey"));
}

std::mutex g_hotkey_check_mutex;
HotkeyCheck& hotkey_check_slot() {
    static HotkeyCheck check = default_hotkey_check;
    return check;
}

}  // namespace

Result<Settings> kvm_settings_parse(std::string_view text) {
    auto parsed = parse_ordered_json(text, DuplicateKeys::Refuse);
    if (!parsed) return fail("unreadable", parsed.error().code);
    Settings s;
    if (!read_record(*parsed, s, settings_fields())) return fail("unreadable", "wrong_type");
    return s;
}

namespace {

enum class SettingsText { Missing, NotRegular, Unreadable };

// kvm.json as text: only a regular file (a pipe under its name is not waited on) of at most
// `k_settings_file_max_bytes`; a larger one is unreadable.
std::expected<std::string, SettingsText> settings_file_text(const std::filesystem::path& path) {
    auto text = fs::read_regular_file(path, k_settings_file_max_bytes);
    if (text) return std::move(*text);
    if (text.error().too_large) return std::unexpected(SettingsText::Unreadable);
    if (text.error().open.not_regular()) return std::unexpected(SettingsText::NotRegular);
    if (text.error().open.os_errno == ENOENT) return std::unexpected(SettingsText::Missing);
    return std::unexpected(SettingsText::Unreadable);
}

}  // namespace

SettingsRead kvm_settings_read(const std::filesystem::path& dir) {
    SettingsRead out;
    auto text = settings_file_text(dir / k_settings_file);
    if (!text) {
        if (text.error() != SettingsText::Missing) out.state = SettingsFileState::Unreadable;
        return out;
    }
    auto parsed = kvm_settings_parse(*text);
    if (!parsed) {
        out.state = SettingsFileState::Unreadable;
        return out;
    }
    out.state = SettingsFileState::Loaded;
    out.settings = kvm_settings_validate(std::move(*parsed));
    return out;
}

void kvm_hotkey_check_install(HotkeyCheck check) {
    std::lock_guard lock(g_hotkey_check_mutex);
    hotkey_check_slot() = check ? std::move(check) : HotkeyCheck(default_hotkey_check);
}

HotkeyVerdict kvm_hotkey_check(std::string_view text) {
    HotkeyCheck check;
    {
        std::lock_guard lock(g_hotkey_check_mutex);
        check = hotkey_check_slot();
    }
    return check(text);
}

HotkeyVerdict kvm_modifier_chord_check(std::string_view chord) {
    const std::string_view trimmed = settings_trim(chord);
    if (trimmed.empty()) return {};
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = trimmed.find('+', start);
        const std::string_view part =
            settings_trim(trimmed.substr(start, plus == std::string_view::npos ? trimmed.npos : plus - start));
        if (part.empty() || !is_modifier_word(part)) return std::unexpected(std::string("bad_hotkey"));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    for (char d = '1'; d <= '9'; ++d)
        if (auto verdict = kvm_hotkey_check(std::string(trimmed) + "+" + d); !verdict) return verdict;
    return {};
}

HotkeyVerdict kvm_hotkeys_check(const Hotkeys& h) {
    const auto bad = [] { return HotkeyVerdict(std::unexpected(std::string("bad_hotkey"))); };
    if (h.back.size() > 64) return bad();
    if (auto verdict = kvm_hotkey_check(h.back); !verdict) return verdict;
    if (h.devices.size() > k_device_hotkeys_max) return bad();
    for (const auto& [id, key] : h.devices) {
        if (id.size() > 20 || key.size() > 64) return bad();
        if (auto verdict = kvm_hotkey_check(key); !verdict) return verdict;
    }
    if (h.order.size() > 48) return bad();
    return kvm_modifier_chord_check(h.order);
}

Settings kvm_settings_validate(Settings s) {
    if (s.mode != "auto" && s.mode != "lan" && s.mode != "relay") s.mode = "auto";
    s.edge_delay_ms = std::min<std::uint32_t>(s.edge_delay_ms, 2000);
    s.corner_dead_px = std::min<std::uint32_t>(s.corner_dead_px, 400);
    s.idle_release_min = std::clamp<std::uint32_t>(s.idle_release_min, 5, 60);
    s.clip_max_kib = std::clamp<std::uint32_t>(s.clip_max_kib, 64, 1024);
    std::erase_if(s.hotkeys.devices, [](const auto& entry) {
        return entry.first.size() > 20 || entry.second.size() > 64 || !kvm_hotkey_check(entry.second);
    });
    if (s.hotkeys.devices.size() > k_device_hotkeys_max)
        s.hotkeys.devices.erase(std::next(s.hotkeys.devices.begin(), k_device_hotkeys_max), s.hotkeys.devices.end());
    if (s.hotkeys.back.size() > 64 || !kvm_hotkey_check(s.hotkeys.back)) s.hotkeys.back = Hotkeys{}.back;
    if (s.hotkeys.order.size() > 48 || !kvm_modifier_chord_check(s.hotkeys.order)) s.hotkeys.order = Hotkeys{}.order;
    return s;
}

std::string kvm_settings_json(const Settings& s) {
    ojson devices = ojson::object();
    for (const auto& [k, v] : s.hotkeys.devices) devices[k] = v;
    ojson swaps = ojson::object();
    for (const auto& [k, v] : s.swap_cmd_ctrl) swaps[k] = v;
    ojson out = ojson::object();
    out["enabled"] = s.enabled;
    out["controllable"] = s.controllable;
    out["mode"] = s.mode;
    out["edgeSwitch"] = s.edge_switch;
    out["edgeDelayMs"] = s.edge_delay_ms;
    out["cornerDeadPx"] = s.corner_dead_px;
    out["idleReleaseMin"] = s.idle_release_min;
    out["clipboard"] = s.clipboard;
    out["clipMaxKiB"] = s.clip_max_kib;
    out["lockSecureOnControl"] = s.lock_secure_on_control;
    out["hotkeys"] = ojson{{"back", s.hotkeys.back}, {"devices", devices}, {"order", s.hotkeys.order}};
    out["swapCmdCtrl"] = swaps;
    out["linuxUinput"] = s.linux_uinput;
    out["published"] = s.published;
    out["enableAck"] = s.enable_ack;
    return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<> kvm_settings_save(const std::filesystem::path& dir, const Settings& s) {
    const auto path = dir / k_settings_file;
    const auto text = settings_file_text(path);
    // What does not read as settings is kept aside; a pipe or the like is only replaced.
    if (text ? !kvm_settings_parse(*text) : text.error() == SettingsText::Unreadable) {
        auto moved = fs::move_aside_corrupt(path);
        if (!moved) return fail(moved.error());
    }
    return fs::core_write_file_atomic(path, kvm_settings_json(s));
}

}  // namespace velorn::core::kvm::session
