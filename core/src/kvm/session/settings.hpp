#pragma once
// The KVM settings of this device, kept in "kvm.json" in the KVM data folder. The reader is strict:
// malformed JSON, a key given twice anywhere, a value of the wrong type (null included), a number out
// of its field's range or trailing data make the whole file unreadable, and the defaults stand in.
// Unknown keys are skipped. A positional array (values in field order) is read too; never written.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::core::kvm::session {

struct Hotkeys {
    std::string back = "Ctrl+Alt+Shift+0";
    std::map<std::string, std::string> devices;  // device id as text -> hotkey
    std::string order = "Ctrl+Alt+Shift";
    bool operator==(const Hotkeys&) const = default;
};

struct Settings {
    bool enabled = false;
    bool controllable = false;
    std::string mode = "auto";
    bool edge_switch = true;
    std::uint32_t edge_delay_ms = 0;
    std::uint32_t corner_dead_px = 20;
    std::uint32_t idle_release_min = 15;
    bool clipboard = true;
    std::uint32_t clip_max_kib = 256;
    bool lock_secure_on_control = true;
    Hotkeys hotkeys;
    std::map<std::string, bool> swap_cmd_ctrl;
    bool linux_uinput = false;
    bool published = false;
    bool enable_ack = false;
    bool operator==(const Settings&) const = default;
};

inline constexpr std::string_view k_settings_file = "kvm.json";
// kvm.json is read up to this size; a larger file is unreadable.
inline constexpr std::size_t k_settings_file_max_bytes = std::size_t{1} << 20;

// Parses the text of kvm.json; "unreadable" (detail: why) on any break of the reading rules.
Result<Settings> kvm_settings_parse(std::string_view text);

enum class SettingsFileState { Missing, Loaded, Unreadable };
struct SettingsRead {
    Settings settings;  // validated; defaults unless Loaded
    SettingsFileState state = SettingsFileState::Missing;
};
// Reads and validates kvm.json from `dir`; never fails and writes nothing.
SettingsRead kvm_settings_read(const std::filesystem::path& dir);

// Whether a hotkey text may be used (an empty or blank text means "no hotkey" and passes); a refusal
// is its code: "bad_hotkey", "reserved_hotkey:emergency" or "reserved_hotkey:<id>". The default check
// parses modifier words and one key name; the input feature installs its full check.
using HotkeyVerdict = std::expected<void, std::string>;
using HotkeyCheck = std::function<HotkeyVerdict(std::string_view)>;
void kvm_hotkey_check_install(HotkeyCheck check);
HotkeyVerdict kvm_hotkey_check(std::string_view text);
// Empty after trimming, or "+"-separated modifier names ("bad_hotkey" otherwise), each chord+"+"+digit
// (1-9) passing the check; the first digit's refusal otherwise.
HotkeyVerdict kvm_modifier_chord_check(std::string_view chord);
// The first refusal among new hotkeys: the back hotkey, each device hotkey in key order, then the
// order chord. A text past its length bound, or more device hotkeys than are kept, is "bad_hotkey".
HotkeyVerdict kvm_hotkeys_check(const Hotkeys& h);

// Device hotkey entries kept at most (far more than devices a user links); those past it, in id order,
// are dropped.
inline constexpr std::size_t k_device_hotkeys_max = 256;

// Replaces out-of-range values: unknown mode -> "auto", numbers clamped, bad hotkeys dropped or reset.
Settings kvm_settings_validate(Settings s);

// The settings as JSON text in field order (two-space indentation): the file form and the reply.
std::string kvm_settings_json(const Settings& s);

// Writes kvm.json atomically. An existing file the reader finds unreadable is first kept as
// "kvm.json.corrupt-N", so a save never destroys what could not be read.
Result<> kvm_settings_save(const std::filesystem::path& dir, const Settings& s);

}  // namespace velorn::core::kvm::session
