#include "app/src/lib/tray_menu.hpp"

#include "app/src/lib/app.hpp"
#include "app/src/lib/main_window.hpp"
#include "app/src/lib/product.hpp"

namespace velorn::app::lib {

Result<> build_tray(App& app) {
    shell::TraySpec spec;
    spec.id = k_tray_id;
    spec.tooltip = std::string(k_product_name);
    spec.items = {{"show", k_tray_show_text}, {"quit", k_tray_quit_text}};
    spec.on_menu = [&app](const std::string& id) { tray_on_menu_event(app, id); };
    spec.on_activate = [&app] { tray_on_icon_event(app); };
    if (auto made = app.tray().create_tray(std::move(spec)); !made) return fail("tray", made.error());
    return {};
}

void tray_on_menu_event(App& app, const std::string& item_id) {
    if (item_id == "show") {
        show_main_window(app);
    } else if (item_id == "quit") {
        app.control().request_exit(0);
    } else if (item_id.starts_with("kvm_") && app.feature_hooks().tray_item) {
        app.feature_hooks().tray_item(item_id);
    }
}

void tray_on_icon_event(App& app) {
    auto& w = app.windows();
    if (!w.has_window(k_main_label)) return;
    auto visible = w.is_visible(k_main_label);
    auto focused = w.is_focused(k_main_label);
    if (visible && focused && *visible && *focused) {
        (void)w.hide_window(k_main_label);
    } else {
        show_main_window(app);
    }
}

}  // namespace velorn::app::lib
