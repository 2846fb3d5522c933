// The tray icon through the desktop's status-notifier service (AppIndicator). Such an icon has no
// left click of its own: any click opens the menu, and the middle click activates the first item.

#include <libayatana-appindicator/app-indicator.h>

#include "shell/src/gtk_impl.hpp"

namespace velorn::shell {

ShellResult<> GtkShell::create_tray(TraySpec spec) {
    return call_on_gtk<void>(*m, [this, spec = std::move(spec)]() mutable -> ShellResult<> {
        if (m->tray) return std::unexpected(std::string("the tray icon exists already"));
        if (spec.items.empty()) return std::unexpected(std::string("a tray menu needs items"));
        m->tray_spec = std::move(spec);
        const TraySpec& s = m->tray_spec;
        GtkWidget* menu = gtk_menu_new();
        GtkWidget* first = nullptr;
        for (const auto& item : s.items) {
            GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
            g_object_set_data_full(G_OBJECT(w), "velorn-item", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                                 auto* impl = static_cast<Impl*>(data);
                                 auto* id =
                                     static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "velorn-item"));
                                 if (id && impl->tray_spec.on_menu) impl->tray_spec.on_menu(id);
                             }),
                             m.get());
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
            if (!first) first = w;
        }
        gtk_widget_show_all(menu);
        const std::string icon = s.icon_name.empty() ? m->options.icon_name : s.icon_name;
        AppIndicator* indicator = app_indicator_new(s.id.empty() ? m->options.app_id.c_str() : s.id.c_str(),
                                                    icon.empty() ? "application-x-executable" : icon.c_str(),
                                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!indicator) {
            gtk_widget_destroy(menu);
            return std::unexpected(std::string("the tray icon cannot be made"));
        }
        app_indicator_set_title(indicator, s.tooltip.c_str());
        app_indicator_set_menu(indicator, GTK_MENU(menu));
        app_indicator_set_secondary_activate_target(indicator, first);
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        m->tray = G_OBJECT(indicator);
        m->tray_menu = menu;
        return {};
    });
}

}  // namespace velorn::shell
