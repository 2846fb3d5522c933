#pragma once
// The state of one link feature on a device (`Cap`), the fix the user can take and the reason, with
// their JSON writers. The capability registry (reading, comparing, publishing) builds on these.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velorn::core::link::caps_registry {

// The 23 link features, in their fixed order.
enum class CapKey : std::uint8_t {
    TransportRtc, TransportLanBulk, TransportLanDirect, InputControl, InputControlled, ClipText,
    ClipFilesSource, ClipFilesPaste, ClipDragDrop, AudioSend, AudioMuteLocal, AudioPlay, AudioDuckSelf,
    ScreenSend, ScreenBorderless, ScreenView, MicSend, MicVirtual, DriveShare, DriveBrowse, DriveMount,
    UsbIpExport, UsbIpImport,
};

inline constexpr std::array<std::string_view, 23> k_cap_key_names = {
    "transport_rtc", "transport_lan_bulk", "transport_lan_direct", "input_control", "input_controlled",
    "clip_text", "clip_files_source", "clip_files_paste", "clip_drag_drop", "audio_send", "audio_mute_local",
    "audio_play", "audio_duck_self", "screen_send", "screen_borderless", "screen_view", "mic_send",
    "mic_virtual", "drive_share", "drive_browse", "drive_mount", "usb_ip_export", "usb_ip_import",
};

constexpr std::string_view cap_key_name(CapKey k) { return k_cap_key_names[static_cast<std::size_t>(k)]; }

using StringMap = std::map<std::string, std::string>;  // written in key order

struct Reason {
    std::string code;
    StringMap params;
    bool operator==(const Reason&) const = default;
};

struct Fix {
    enum class Kind : std::uint8_t {
        RequestPermission, OpenSettings, RestartPortal, InstallPackage, UpdateOs, UpdateApp, InstallComponent, Docs,
    };
    Kind kind = Kind::UpdateApp;
    std::string value;  // the one string of the kinds that carry one (permission, target, name, min, id, url)
    bool operator==(const Fix&) const = default;
};

struct CapSupported {
    StringMap detail;
    bool operator==(const CapSupported&) const = default;
};
struct CapNeedsPermission {
    Reason reason;
    Fix fix;
    bool operator==(const CapNeedsPermission&) const = default;
};
struct CapUnsupported {
    Reason reason;
    std::optional<Fix> fix;
    bool operator==(const CapUnsupported&) const = default;
};
struct CapDisabled {
    enum class By : std::uint8_t { User, Policy };
    By by = By::User;
    bool operator==(const CapDisabled&) const = default;
};
struct CapChecking {
    bool operator==(const CapChecking&) const = default;
};

using Cap = std::variant<CapSupported, CapNeedsPermission, CapUnsupported, CapDisabled, CapChecking>;

// Only the features that have an entry, in CapKey order.
using CapsMap = std::map<CapKey, Cap>;

// {"state", ...the variant's members}: detail / reason, fix / reason, fix or null / by / nothing.
nlohmann::ordered_json cap_to_json_value(const Cap& cap);
// Appends the compact JSON text of `cap` (the form every peer reads) to `out`. Text that is not
// UTF-8 is written with U+FFFD in its place, so it never fails.
void cap_to_json_core(const Cap& cap, std::vector<std::uint8_t>& out);
nlohmann::ordered_json fix_to_json_value(const Fix& fix);
nlohmann::ordered_json reason_to_json_value(const Reason& reason);
// {feature name: Cap, ...} in CapKey order; {} when empty.
nlohmann::ordered_json caps_map_to_json(const CapsMap& map);

// The unsupported state of a probe that failed.
Cap probe_failed_cap();

}  // namespace velorn::core::link::caps_registry
