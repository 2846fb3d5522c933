#pragma once
// The tray icon as the KVM's indicator: after each change of the controller's state the title, the
// icon's badge and the menu follow the status record, which also goes to the main window as
// "kvm:state"; the KVM menu items become controller requests. The status-notifier tray has no tooltip:
// the state text is the title. Each badge is drawn once and kept as a file by the shell.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/include/tray.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::kvm {

struct KvmTrayStatus {
    std::string state = "off";  // "off", "armed", "remote", "controlled"
    std::optional<std::string> peer_name;
    bool edge_paused = false;
};

// From the status record's `state`, `peer`.`name` and `edgePausedUntil`; anything unreadable is "off".
KvmTrayStatus kvm_tray_status(std::string_view status_json);

struct KvmBadge {
    enum class Shape : std::uint8_t { Disc, Frame };
    Shape shape = Shape::Disc;
    std::uint8_t r = 0, g = 0, b = 0;
    std::string key;  // the icon file's key
};

struct KvmTrayView {
    std::string title;
    std::vector<shell::TrayItem> items;  // an empty id is a separator
    std::optional<KvmBadge> badge;
};

KvmTrayView kvm_tray_view(const KvmTrayStatus& status, bool english);

// Paints the badge over the pixels: a frame max(max(w, h) / 10, 2) thick along the border, or a disc of
// radius w / 6 centred at (w - w / 5, h - h / 5).
void kvm_badge_paint(shell::TrayPixels& icon, const KvmBadge& badge);

// Stores the record as the last status, updates the tray "main" (when there is one) and emits
// "kvm:state" to the main window. Failures are skipped.
void kvm_indicator_refresh(lib::App& app, const std::string& status_json);

// A tray item of the KVM was chosen (GTK thread): posts to the controller without waiting.
void kvm_tray_menu(lib::App& app, const std::string& item_id);

}  // namespace velorn::app::kvm
