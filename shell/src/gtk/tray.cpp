// The tray icon through the desktop's status-notifier service (AppIndicator). Such an icon has no
// left click of its own: any click opens the menu, and the middle click activates the first item.

#include <libayatana-appindicator/app-indicator.h>

#include <glib/gstdio.h>

#include "shell/src/gtk/impl.hpp"

namespace velorn::shell {

namespace {

// A menu of `items` (an empty id makes a separator); each item reports its id to the tray's handler.
GtkWidget* tray_menu_build(GtkShell::Impl* impl, const std::vector<TrayItem>& items, GtkWidget** first) {
    GtkWidget* menu = gtk_menu_new();
    *first = nullptr;
    for (const auto& item : items) {
        if (item.id.empty()) {
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
            continue;
        }
        GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
        g_object_set_data_full(G_OBJECT(w), "velorn-item", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                             auto* m = static_cast<GtkShell::Impl*>(data);
                             auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "velorn-item"));
                             if (id && m->tray_spec.on_menu) m->tray_spec.on_menu(id);
                         }),
                         impl);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
        if (!*first) *first = w;
    }
    gtk_widget_show_all(menu);
    return menu;
}

// The file of a drawn icon, written at its key's first use in the private icon folder.
ShellResult<std::string> tray_icon_file(GtkShell::Impl& m, const std::string& key, const TrayPixels& icon) {
    if (auto it = m.tray_icon_files.find(key); it != m.tray_icon_files.end()) return it->second;
    for (char c : key)
        if (!g_ascii_isalnum(c) && c != '-' && c != '_') return std::unexpected("an icon key is letters, digits, - and _");
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
        return std::unexpected(std::string("the icon's pixels do not fit its size"));
    if (m.tray_icon_dir.empty()) {
        gchar* dir = g_build_filename(g_get_user_runtime_dir(), "velorn-tray-XXXXXX", nullptr);
        if (!g_mkdtemp_full(dir, 0700)) {
            g_free(dir);
            return std::unexpected(std::string("no folder for the tray's icons"));
        }
        m.tray_icon_dir = dir;
        g_free(dir);
    }
    gchar* path = g_build_filename(m.tray_icon_dir.c_str(), (key + ".png").c_str(), nullptr);
    std::string file = path;
    g_free(path);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    GError* error = nullptr;
    const bool saved = pixbuf && gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    if (pixbuf) g_object_unref(pixbuf);
    if (!saved) {
        std::string why = error ? error->message : "the icon cannot be saved";
        if (error) g_error_free(error);
        return std::unexpected(why);
    }
    m.tray_icon_files[key] = file;
    return file;
}

}  // namespace

ShellResult<> GtkShell::update_tray(const std::string& id, TrayUpdate update) {
    return call_on_gtk<void>(*m, [this, id, update = std::move(update)]() mutable -> ShellResult<> {
        const std::string own = m->tray_spec.id.empty() ? m->options.app_id : m->tray_spec.id;
        if (!m->tray || id != own) return std::unexpected("no tray icon " + id);
        auto* indicator = APP_INDICATOR(m->tray);
        if (update.title) {
            m->tray_spec.tooltip = *update.title;
            app_indicator_set_title(indicator, update.title->c_str());
        }
        if (update.icon_key) {
            if (update.icon_key->empty()) {
                const std::string icon = m->tray_spec.icon_name.empty() ? m->options.icon_name : m->tray_spec.icon_name;
                app_indicator_set_icon_full(indicator, icon.empty() ? "application-x-executable" : icon.c_str(),
                                            m->tray_spec.tooltip.c_str());
            } else {
                auto file = tray_icon_file(*m, *update.icon_key, update.icon);
                if (!file) return std::unexpected(file.error());
                app_indicator_set_icon_full(indicator, file->c_str(), m->tray_spec.tooltip.c_str());
            }
        }
        if (update.items) {
            if (update.items->empty()) return std::unexpected(std::string("a tray menu needs items"));
            m->tray_spec.items = *update.items;
            GtkWidget* first = nullptr;
            GtkWidget* menu = tray_menu_build(m.get(), m->tray_spec.items, &first);
            // The indicator drops its reference to the old menu when it takes the new one, which can
            // free it: ours keeps it alive until it is destroyed. Its middle-click target, an item of
            // the old menu, goes first: the indicator looks at it while it takes the new menu.
            GtkWidget* old = m->tray_menu ? GTK_WIDGET(g_object_ref(m->tray_menu)) : nullptr;
            app_indicator_set_secondary_activate_target(indicator, nullptr);
            app_indicator_set_menu(indicator, GTK_MENU(menu));
            app_indicator_set_secondary_activate_target(indicator, first);
            if (old) {
                gtk_widget_destroy(old);
                g_object_unref(old);
            }
            m->tray_menu = menu;
        }
        return {};
    });
}

std::optional<TrayPixels> GtkShell::tray_default_pixels() {
    auto got = call_on_gtk<TrayPixels>(*m, [this]() -> ShellResult<TrayPixels> {
        const std::string name = m->tray_spec.icon_name.empty() ? m->options.icon_name : m->tray_spec.icon_name;
        GdkPixbuf* loaded = gtk_icon_theme_load_icon(gtk_icon_theme_get_default(),
                                                     name.empty() ? "application-x-executable" : name.c_str(), 24,
                                                     GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
        if (!loaded) return std::unexpected(std::string("no icon"));
        GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
        g_object_unref(loaded);
        if (!rgba) return std::unexpected(std::string("no icon"));
        TrayPixels out;
        out.width = gdk_pixbuf_get_width(rgba);
        out.height = gdk_pixbuf_get_height(rgba);
        const int stride = gdk_pixbuf_get_rowstride(rgba);
        const guchar* px = gdk_pixbuf_read_pixels(rgba);
        out.rgba.reserve(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
        for (int y = 0; y < out.height; ++y)
            out.rgba.insert(out.rgba.end(), px + static_cast<std::ptrdiff_t>(y) * stride,
                            px + static_cast<std::ptrdiff_t>(y) * stride + out.width * 4);
        g_object_unref(rgba);
        return out;
    });
    if (!got) return std::nullopt;
    return std::move(*got);
}

ShellResult<> GtkShell::create_tray(TraySpec spec) {
    return call_on_gtk<void>(*m, [this, spec = std::move(spec)]() mutable -> ShellResult<> {
        if (m->tray) return std::unexpected(std::string("the tray icon exists already"));
        if (spec.items.empty()) return std::unexpected(std::string("a tray menu needs items"));
        m->tray_spec = std::move(spec);
        const TraySpec& s = m->tray_spec;
        GtkWidget* first = nullptr;
        GtkWidget* menu = tray_menu_build(m.get(), s.items, &first);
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
