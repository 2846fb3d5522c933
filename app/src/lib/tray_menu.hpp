#pragma once
// The tray icon for the whole run: "show" brings the main window back, "quit" ends the application;
// activating the icon toggles the main window.

#include <string>

#include "core/src/base/error.hpp"

namespace velorn::app::lib {

class App;

inline constexpr const char* k_tray_id = "main";
inline constexpr const char* k_tray_show_text = "Velorn'yı Aç";
inline constexpr const char* k_tray_quit_text = "Çıkış";

// Any failure to make the items, the menu or the icon is the answer.
Result<> build_tray(App& app);

// GTK thread.
void tray_on_menu_event(App& app, const std::string& item_id);
// Hides the main window when it is visible and focused; otherwise (or when a query fails) shows it.
void tray_on_icon_event(App& app);

}  // namespace velorn::app::lib
