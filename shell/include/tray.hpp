#pragma once
// The tray icon with its menu.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/include/windows.hpp"

namespace velorn::shell {

struct TrayItem {
    std::string id;  // empty: a separator
    std::string text;
};

// An icon's pixels: RGBA, four bytes a pixel, rows of 4 * width bytes.
struct TrayPixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// What a refresh changes; what is left empty stays as it is.
struct TrayUpdate {
    std::optional<std::string> title;  // the status-notifier tray shows a title, not a tooltip
    // An icon drawn by the application: saved once per key as a file (later updates with the same key
    // reuse it), or the default icon when `icon_key` is empty.
    std::optional<std::string> icon_key;
    TrayPixels icon;
    std::optional<std::vector<TrayItem>> items;  // the whole menu, in order
};

struct TraySpec {
    std::string id;  // "main"
    std::string tooltip;
    std::string icon_name;  // an icon theme name; empty: the application's default icon
    std::vector<TrayItem> items;
    // Called on the GTK thread with the id of the chosen item.
    std::function<void(const std::string& item_id)> on_menu;
    // Called on the GTK thread when the icon is activated without its menu.
    std::function<void()> on_activate;
};

class Tray {
  public:
    virtual ~Tray() = default;
    // Makes the icon; it lives until the process ends. Any thread.
    virtual ShellResult<> create_tray(TraySpec spec) = 0;
    // Changes the icon `id` names; an error when there is none. Any thread.
    virtual ShellResult<> update_tray(const std::string& id, TrayUpdate update) = 0;
    // The default icon's pixels at the tray's size; none when the icon theme has none.
    virtual std::optional<TrayPixels> tray_default_pixels() = 0;
};

}  // namespace velorn::shell
