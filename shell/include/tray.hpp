#pragma once
// The tray icon with its menu.

#include <functional>
#include <string>
#include <vector>

#include "shell/include/windows.hpp"

namespace velorn::shell {

struct TrayItem {
    std::string id;
    std::string text;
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
};

}  // namespace velorn::shell
