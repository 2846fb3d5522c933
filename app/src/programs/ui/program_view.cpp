#include "app/src/programs/ui/program_view.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "app/src/confirm/broker.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "app/src/lib/url.hpp"
#include "app/src/programs/ui/bg_parts.hpp"
#include "app/src/programs/ui/ui_runner.hpp"
#include "app/src/programs/ui/vlprog_proxy.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "app/src/webproxy/roads.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/blocking_pool.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/ext/checks.hpp"

namespace velorn::app::programs::ui {
namespace {

namespace fs = std::filesystem;
inline constexpr log::Target k_log{"app_lib::program_ui::run"};
inline constexpr double k_view_max = 16384;

bool path_char_ok(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
}

// The first `n` characters of UTF-8 text (a character is a lead byte with its continuation bytes).
std::string utf8_prefix(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && count++ == n) break;
    }
    return std::string(s.substr(0, i));
}

std::string display_name(const programs::installed::Installed& r) { return r.name.value_or(r.id); }

void link_confirm(lib::App& app, const std::string& id, const std::string& name, std::string url,
                  const std::string& host) {
    const auto prompt = program_link_prompt(name, url, host);
    confirm::ConfirmTexts texts;
    texts.title = prompt.title;
    texts.body = prompt.message;
    texts.confirm = prompt.open;
    texts.cancel = prompt.cancel;
    confirm::confirm_ask(app, std::move(texts), std::chrono::seconds(120))
        .on_ready([&app, id, url = std::move(url)](const auto& answer) {
            program_views(app).note_prompt(id, app.clock().now());
            if (answer && *answer) (void)app.opener().open_url(url);  // a browser that fails to start is not reported
        });
}

bool show_view(lib::App& app, const std::string& id, const std::string& label, const ViewPlace& p) {
    program_views(app).set_visible(id, true);
    auto& w = app.windows();
    (void)w.place_webview(label, p.left, p.top, p.width, p.height);
    (void)w.show_webview(label);
    return true;
}

}  // namespace

std::optional<ViewPlace> program_view_place(const ViewBounds& b, double scale) {
    if (!b.visible || !std::isfinite(scale) || !(scale > 0)) return std::nullopt;
    for (double v : {b.x, b.y, b.w, b.h, b.dpr})
        if (!std::isfinite(v)) return std::nullopt;
    const double k = b.dpr > 0 ? std::min(std::max(0.25, b.dpr / scale), 5.0) : 1.0;
    auto logical = [k](double v) { return std::round(std::max(v, 0.0) * k); };
    const double left = logical(b.x), top = logical(b.y), width = logical(b.w), height = logical(b.h);
    if (top > k_view_max || left > k_view_max || width < 1 || height < 1) return std::nullopt;
    return ViewPlace{static_cast<int>(left), static_cast<int>(top), static_cast<int>(std::min(width, k_view_max)),
                     static_cast<int>(std::min(height, k_view_max))};
}

std::string vlprog_url(const std::string& id, std::string_view path) {
    const bool ok = !path.empty() && path.size() <= 200 && path.front() == '/' &&
                    path.find("..") == std::string_view::npos && path.find("//") == std::string_view::npos &&
                    std::all_of(path.begin(), path.end(), path_char_ok);
    return "vlprog://" + id + (ok ? std::string(path) : std::string("/"));
}

bool program_view_url_allowed(std::string_view url, const std::string& id) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto rest = url.substr(colon + 1);
    if (scheme == "about") {
        const auto path = rest.substr(0, rest.find_first_of("?#"));
        return path == "blank" || path == "srcdoc";
    }
    if (scheme == "blob") {
        if (rest.size() >= 5 && std::equal(rest.begin(), rest.begin() + 5, "blob:", [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            }))
            return false;
        return program_view_url_allowed(rest, id);
    }
    if (scheme != "vlprog") return false;
    const auto parsed = lib::Url::parse(url);
    return parsed && parsed->host && *parsed->host == id;
}

std::optional<std::string> program_external_host(std::string_view url) {
    const auto parsed = lib::Url::parse(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
    if (!parsed->user.empty() || parsed->password || !parsed->host) return std::nullopt;
    std::string host = *parsed->host;
    while (!host.empty() && host.back() == '.') host.pop_back();
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (host.find('.') == std::string::npos || host.ends_with(".localhost") || host.ends_with(".local"))
        return std::nullopt;
    in_addr v4{};
    if (host.front() == '[' || host.find(':') != std::string::npos || ::inet_aton(host.c_str(), &v4) != 0)
        return std::nullopt;
    return host;
}

LinkPrompt program_link_prompt(const std::string& name, std::string_view url, const std::string& host) {
    LinkPrompt p;
    p.title = lib::ui_text("Bağlantı açılsın mı?", "Open link");
    p.message = fmt::format(fmt::runtime(lib::ui_text("“{}” bu adresi tarayıcında açmak istiyor:\n\n{}\n\nSite: {}",
                                                      "“{}” wants to open this address in your browser:\n\n{}\n\nSite: {}")),
                            name, utf8_prefix(url, 300), host);
    p.open = lib::ui_text("Aç", "Open");
    p.cancel = lib::ui_text("Vazgeç", "Cancel");
    return p;
}

void ProgramViews::set_visible(const std::string& id, bool visible) {
    std::lock_guard lock(m_mutex);
    if (visible) m_visible.insert(id);
    else m_visible.erase(id);
}

bool ProgramViews::visible(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    return m_visible.contains(id);
}

std::set<std::string> ProgramViews::visible_ids() const {
    std::lock_guard lock(m_mutex);
    return m_visible;
}

bool ProgramViews::take_prompt(const std::string& id, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(m_mutex);
    auto [it, made] = m_prompts.try_emplace(id, now);
    if (made) return true;
    if (now >= it->second && now - it->second < std::chrono::seconds(3)) return false;
    it->second = now;
    return true;
}

void ProgramViews::note_prompt(const std::string& id, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(m_mutex);
    m_prompts[id] = now;
}

ProgramViews& program_views(lib::App& app) {
    auto views = app.states().get<ProgramViews>();
    if (!views) {
        app.states().manage(std::make_shared<ProgramViews>());
        views = app.states().get<ProgramViews>();
    }
    return *views;
}

Result<fs::path> program_webdata_dir(lib::App& app, const std::string& id) {
    if (!core::ext::program_id_ok(id)) return fail("view_failed");
    const auto dir = programs_folder(app) / "webdata" / id;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    return dir;
}

bool program_view_exists(lib::App& app, const std::string& id) {
    return app.windows().webview_window(program_view_label(id)) == std::optional<std::string>("main");
}

void program_view_close(lib::App& app, const std::string& id) {
    program_views(app).set_visible(id, false);
    if (program_view_exists(app, id)) (void)app.windows().close_webview(program_view_label(id));
}

void program_view_restart_page(lib::App& app, const programs::installed::Installed& record) {
    if (!record.ui || !program_view_exists(app, record.id)) return;
    const auto url = vlprog_url(record.id, record.ui->urlPath.value_or(""));
    if (lib::Url::parse(url)) (void)app.windows().load_webview(program_view_label(record.id), url);
}

void program_view_open_external(lib::App& app, const std::string& id, const std::string& name, std::string_view url) {
    const auto host = program_external_host(url);
    if (!host) {
        // The address itself may carry what the program put in it: only its scheme is logged.
        k_log.warn("[program-ui] {}: dış adres açılmadı: {}", id, url.substr(0, url.find(':')));
        return;
    }
    if (!program_views(app).take_prompt(id, app.clock().now())) return;
    app.runtime().blocking().post([&app, id, name, url = std::string(url), host = *host]() mutable {
        link_confirm(app, id, name, std::move(url), host);
    });
}

Result<bool> program_view_bounds(lib::App& app, const std::string& caller, const std::string& id, const ViewBounds& b) {
    if (caller != "main") return fail("forbidden");
    if (!core::ext::program_id_ok(id)) return fail("bad_id");
    auto& windows = app.windows();
    const double scale = windows.scale_factor("main").value_or(1.0);
    const auto place = program_view_place(b, scale);
    const auto label = program_view_label(id);
    if (!place) {
        program_views(app).set_visible(id, false);
        if (program_view_exists(app, id)) (void)windows.hide_webview(label);
        return false;
    }
    if (program_view_exists(app, id)) return show_view(app, id, label, *place);
    {
        std::lock_guard create(program_views(app).create_mutex());
        if (!program_view_exists(app, id)) {
            const auto record = programs::installed::programs_list(app).get(id);
            if (!record) return fail("not_installed");
            const auto spec = VL_TRY(program_ui_spec(*record));
            if (!program_tables(app).has_ui_endpoint(id)) return fail("not_open");
            if (!windows.has_window("main")) return fail("view_failed");
            const auto url = vlprog_url(record->id, spec.urlPath.value_or(""));
            if (!lib::Url::parse(url)) return fail("bad_url");
            const auto data = VL_TRY(program_webdata_dir(app, record->id));
            shell::ChildViewSpec view;
            view.label = label;
            view.parent = "main";
            view.url = url;
            view.data_dir = data.string();
            view.schemes = {"vlprog"};
            // Its pages reach only the program's interface, through the scheme: the engine itself
            // connects nowhere for them.
            view.network = webproxy::closed_road(app);
            view.x = place->left;
            view.y = place->top;
            view.width = place->width;
            view.height = place->height;
            // The view may outlive the application's state at the very end: then nothing leaves it.
            const std::weak_ptr<ProgramViews> alive = app.states().get<ProgramViews>();
            view.navigation = [&app, alive, id, name = display_name(*record)](const std::string& to) {
                if (program_view_url_allowed(to, id)) return true;
                if (!alive.expired()) program_view_open_external(app, id, name, to);
                return false;
            };
            view.new_window = [&app, alive, id, name = display_name(*record)](const std::string& to) {
                if (!alive.expired()) program_view_open_external(app, id, name, to);
            };
            if (auto made = windows.add_child_webview(view); !made) {
                k_log.error("[program-ui] {}: alt görünüm kurulamadı: {}", id, made.error());
                return fail("view_failed");
            }
            k_log.info("[program-ui] {}: alt görünüm kuruldu", id);
        }
    }
    return show_view(app, id, label, *place);
}

}  // namespace velorn::app::programs::ui
