#include "app/src/ext/bridge/navguard.hpp"

#include <array>
#include <mutex>
#include <set>

#include "app/src/ext/bridge/frames.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/app_assets.hpp"
#include "app/src/programs/ui/program_view.hpp"
#include "core/src/base/log.hpp"
#include "core/src/net/url_split.hpp"

namespace velorn::app::ext {
namespace {

inline constexpr log::Target k_navguard_log{"app_lib::ext::navguard"};

// The shell's own schemes: the front end, the command channel, extension pages and the PDF viewer.
constexpr std::array<std::string_view, 4> k_own_schemes = {"velorn-app", "velorn-ipc", "velorn-ext", "vlpdf"};
constexpr std::array<std::string_view, 3> k_taken_back_schemes = {"velorn-ext", "vlpdf", "vlprog"};
constexpr std::array<std::string_view, 3> k_taken_back_hosts = {"velorn-ext.localhost", "vlpdf.localhost",
                                                                 "vlprog.localhost"};

struct Armed {
    std::mutex mutex;
    std::set<std::string> labels;
};
Armed& armed() {
    static Armed a;
    return a;
}

// The scheme (lower-case) and what follows its ":", when the text starts with a valid scheme.
bool split_scheme(std::string_view url, std::string& scheme, std::string_view& rest) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    scheme.clear();
    for (std::size_t i = 0; i < colon; ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const bool letter = c >= 'a' && c <= 'z';
        if (!(letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return false;
        scheme += c;
    }
    rest = url.substr(colon + 1);
    return true;
}

bool listed(std::string_view value, std::span<const std::string_view> list) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool url_allowed_at(std::string_view url, int depth) {
    std::string scheme;
    std::string_view rest;
    if (!split_scheme(url, scheme, rest)) return false;
    if (scheme == "about") {
        const auto path = rest.substr(0, rest.find_first_of("?#"));
        return path == "blank" || path == "srcdoc";
    }
    if (listed(scheme, k_own_schemes)) return true;
    if (scheme == "blob" && depth == 0) {
        std::string inner;
        std::string_view inner_rest;
        if (!split_scheme(rest, inner, inner_rest) || inner == "blob" || inner == "about") return false;
        return url_allowed_at(rest, 1);
    }
    return false;
}

}  // namespace

bool navguard_guarded(std::string_view label) { return label == "main" || label.starts_with("pip-"); }

void navguard_window_set(const std::string& label, bool present) {
    auto& a = armed();
    std::lock_guard lock(a.mutex);
    if (present) {
        a.labels.insert(label);
    } else {
        a.labels.erase(label);
    }
}

bool navguard_window_armed(const std::string& label) {
    auto& a = armed();
    std::lock_guard lock(a.mutex);
    return a.labels.contains(label);
}

bool navguard_url_allowed(std::string_view url) { return url_allowed_at(url, 0); }

std::string navguard_url_for_log(std::string_view url) {
    std::string out;
    if (auto parts = core::net::split_url(url)) {
        out = parts->scheme + ":";
        if (!parts->host.empty()) out += "//" + parts->host;
        out += parts->path;
    } else {
        std::string scheme;
        std::string_view rest;
        if (!split_scheme(url, scheme, rest)) return "geçersiz adres";
        out = scheme + ":" + std::string(rest.substr(0, rest.find_first_of("?#")));
    }
    if (out.size() <= 120) return out;
    std::size_t cut = 120;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    return out;
}

bool navguard_on_navigation(const std::string& label, const std::string& url) {
    if (!navguard_guarded(label) || navguard_url_allowed(url)) return true;
    k_navguard_log.warn("[navguard] gezinme engellendi ({}): {}", label, navguard_url_for_log(url));
    return false;
}

void navguard_page_load_started(lib::App& app, const std::string& label, const std::string& url) {
    if (!navguard_guarded(label)) return;
    ext_frames_window_gone(app, label);
    if (label == "main") {
        auto& views = programs::ui::program_views(app);
        for (const auto& id : views.visible_ids()) views.set_visible(id, false);
        for (const auto& view : app.windows().webview_labels())
            if (view.size() >= 5 && view.starts_with("prog-")) (void)app.windows().hide_webview(view);
    }
    navguard_take_back(app, label, url);
}

void navguard_take_back(lib::App& app, const std::string& label, const std::string& url) {
    if (!navguard_guarded(label)) return;
    std::string scheme;
    std::string_view rest;
    if (!split_scheme(url, scheme, rest)) return;
    bool taken_back = listed(scheme, k_taken_back_schemes);
    if (!taken_back && (scheme == "http" || scheme == "https")) {
        auto parts = core::net::split_url(url);
        taken_back = parts && listed(parts->host, k_taken_back_hosts);
    }
    if (!taken_back) return;
    k_navguard_log.warn("[navguard] ana çerçeve uzantı/program adresine geçti, geri alınıyor ({}): {}", label,
               navguard_url_for_log(url));
    // Later on the GTK thread: not inside the engine's load signal.
    lib::App* a = &app;
    app.main_thread().post([a, label] {
        if (label == "main") {
            (void)a->windows().load_webview("main", lib::app_url(""));
        } else {
            (void)a->windows().destroy_window(label);
        }
    });
}

}  // namespace velorn::app::ext
