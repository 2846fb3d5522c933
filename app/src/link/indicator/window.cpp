// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/link/indicator/window.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/src/lib/app.hpp"
#include "app/src/lib/url.hpp"
#include "app/src/link/emergency/emergency_stop.hpp"
#include "app/src/link/indicator/page.hpp"
#include "app/src/link/indicator/position.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/start/link_core_start.hpp"

namespace velorn::app::link::indicator {
namespace {

constexpr log::Target k_log{"app_lib::link::indicator"};
constexpr std::string_view k_page_path = "/link-indicator.html";
constexpr std::chrono::milliseconds k_stop_delay{120};

std::mutex g_position_mutex;  // the position file

std::optional<std::filesystem::path> position_file() {
    auto folder = core::link::start::link_data_folder();
    if (!folder) return std::nullopt;
    return *folder / "link_indicator.json";
}

int window_width(const std::vector<IndicatorRow>& rows, const nlohmann::ordered_json& state) {
    const auto text = state["text"].get<std::string>();
    return static_cast<int>(std::lround(indicator_width(text, indicator_scopes(rows).size())));
}

void indicator_create(lib::App& app, const nlohmann::ordered_json& state, int width) {
    auto& w = app.windows();
    (void)w.destroy_window(k_indicator_label);
    shell::WindowSpec spec;
    spec.label = k_indicator_label;
    spec.title = "Velorn · Vevur Edev göstergesi";
    spec.url = indicator_page_url(state);
    spec.width = spec.min_width = width;
    spec.height = spec.min_height = k_indicator_height;
    spec.visible = false;
    spec.decorations = false;
    spec.transparent = true;
    spec.resizable = false;
    spec.always_on_top = true;
    spec.sticky = true;
    spec.skip_taskbar = true;
    spec.focusable = false;
    spec.closable = false;
    spec.drag_anywhere = true;
    if (auto made = w.open_window(spec); !made) {
        k_log.warn("link göstergesi açılamadı: {}", made.error());
        return;
    }
    IndicatorPosition saved;
    if (auto file = position_file()) {
        std::lock_guard lock(g_position_mutex);
        saved = indicator_position_read(*file);
    }
    if (auto at = indicator_place(w.monitors(), saved, width)) (void)w.move_window(k_indicator_label, at->first, at->second);
    (void)w.show_window(k_indicator_label);
    (void)w.set_always_on_top(k_indicator_label, true);
}

// The path of a "vllink:" address: what follows the scheme up to a query or fragment; an address
// with an authority ("vllink://stop") has the path after it.
std::optional<std::string_view> vllink_path(std::string_view url) {
    constexpr std::string_view k_scheme = "vllink:";
    if (url.size() < k_scheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < k_scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != k_scheme[i]) return std::nullopt;
    }
    std::string_view rest = url.substr(k_scheme.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.starts_with("//")) {
        const auto slash = rest.find('/', 2);
        return slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    return rest;
}

boost::asio::awaitable<void> indicator_stop_later(std::weak_ptr<lib::App> weak) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, k_stop_delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (auto app = weak.lock()) emergency::link_emergency_stop_all(*app, "indicator");
}

}  // namespace

void indicator_window_show(lib::App& app, const std::vector<IndicatorRow>& rows) {
    const auto state = indicator_page_state(rows);
    const int width = window_width(rows, state);
    auto& w = app.windows();
    if (!w.has_window(k_indicator_label)) {
        indicator_create(app, state, width);
        return;
    }
    (void)w.run_script(k_indicator_label, indicator_update_script(state));
    (void)w.set_fixed_size(k_indicator_label, width, k_indicator_height);
}

void link_indicator_destroy(lib::App& app) { (void)app.windows().destroy_window(k_indicator_label); }

bool link_indicator_on_navigation(const std::shared_ptr<lib::App>& app, std::string_view url) {
    if (auto path = vllink_path(url)) {
        if (*path == "stop") {
            k_log.info("link göstergesi: Durdur");
            link_indicator_stop_task(app);
        }
        return false;
    }
    // Only the application's own page, from the application's own origin.
    const auto parsed = lib::Url::parse(url);
    if (!parsed || parsed->scheme != "velorn-app" || parsed->host != std::string("localhost") || parsed->port ||
        !parsed->user.empty() || parsed->password || !parsed->path.ends_with(k_page_path)) {
        k_log.warn("link göstergesi: gezinme reddedildi: {}", url.substr(0, 200));
        return false;
    }
    return true;
}

void link_indicator_on_window_event(shell::WindowEvent& event) {
    using K = shell::WindowEvent::Kind;
    if (event.kind == K::CloseRequested) {
        event.prevent_close = true;
        return;
    }
    if (event.kind != K::Moved) return;
    const auto file = position_file();
    if (!file) return;
    std::lock_guard lock(g_position_mutex);
    auto position = indicator_position_read(*file);
    position.x = event.x;
    position.y = event.y;
    indicator_position_write(*file, position);
}

void link_indicator_stop_task(const std::shared_ptr<lib::App>& app) {
    // The keyboard-and-mouse sessions end inside the stop, through the controller's hook, before the links.
    core::ctx::spawn_on(app->runtime(), indicator_stop_later(app));
}

}  // namespace velorn::app::link::indicator
