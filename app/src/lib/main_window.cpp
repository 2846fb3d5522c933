#include "app/src/lib/main_window.hpp"

#include "app/src/lib/app.hpp"
#include "app/src/lib/app_assets.hpp"
#include "app/src/lib/product.hpp"

namespace velorn::app::lib {

shell::WindowSpec main_window_spec(bool visible) {
    shell::WindowSpec spec;
    spec.label = k_main_label;
    spec.title = std::string(k_product_name);
    spec.url = app_url("index.html");
    spec.width = 1280;
    spec.height = 800;
    spec.min_width = 360;
    spec.min_height = 600;
    spec.visible = visible;
    return spec;
}

void show_main_window(App& app) {
    auto& w = app.windows();
    if (!w.has_window(k_main_label)) return;
    (void)w.show_window(k_main_label);
    (void)w.unminimize_window(k_main_label);
    (void)w.focus_window(k_main_label);
}

}  // namespace velorn::app::lib
