#include "app/src/startup/window_navigation.hpp"

#include <cctype>

#include "app/src/ext/bridge/navguard.hpp"
#include "app/src/ipc_guard/origin.hpp"
#include "app/src/lib/url.hpp"
#include "app/src/link/indicator/window.hpp"
#include "app/src/link/media/scenes/windows.hpp"
#include "app/src/share/view_state.hpp"
#include "core/src/base/log.hpp"
#include "shell/include/ipc.hpp"

namespace velorn::app::startup {

using lib::App;
using lib::Url;
namespace {

inline constexpr log::Target k_log{"app_lib::navigation"};

// The scheme before the first ':' in lower case; empty when the text has none.
std::string nav_scheme_of(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme;
    for (const char c : url.substr(0, colon)) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return {};
        scheme.push_back(static_cast<char>(std::tolower(u)));
    }
    return scheme;
}

bool nav_own_origin(std::string_view url) {
    const auto parsed = Url::parse(url);
    return parsed && ipc_guard::origin_matches(*parsed, std::nullopt, ipc_guard::OriginForm::CustomScheme);
}

// A page of the application's origin, a blob it made, or an empty frame of one of its pages.
bool nav_own_page(std::string_view url) {
    const std::string scheme = nav_scheme_of(url);
    const std::string_view rest = url.substr(scheme.size() + (scheme.empty() ? 0 : 1));
    if (scheme == "about") {
        const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
        return path == "blank" || path == "srcdoc";
    }
    if (scheme == "blob") return nav_own_origin(rest);
    return nav_own_origin(url);
}

}  // namespace

bool is_command_address(std::string_view url) {
    const std::string scheme = nav_scheme_of(url);
    if (scheme == shell::k_ipc_scheme) return true;
    if (scheme != "http" && scheme != "https") return false;
    const auto parsed = Url::parse(url);
    return parsed && parsed->host == std::string(shell::k_ipc_scheme) + ".localhost";
}

bool window_navigation(const std::weak_ptr<App>& weak, const std::string& label, const std::string& url) {
    if (is_command_address(url)) {
        k_log.warn("pencere: komut adresine gezinme engellendi ({}): {}", label, ext::navguard_url_for_log(url));
        return false;
    }
    // A scene viewer window stays on the application's own pages.
    if (label.starts_with("scene-")) return link::media::scenes::scene_window_navigation(url);
    // The windows that host extension frames stay on the application's own schemes.
    if (ext::navguard_guarded(label)) return ext::navguard_on_navigation(label, url);
    const bool viewer = label.starts_with("p2p-");
    if (label == link::indicator::k_indicator_label || viewer) {
        auto app = weak.lock();
        if (!app) return false;
        // A share's viewer window stays on its own gateway; the link indicator's page stays the
        // application's own.
        if (viewer) return share::share_viewer_navigation(*app, label, url);
        return link::indicator::link_indicator_on_navigation(app, url);
    }
    if (nav_own_page(url)) return true;
    k_log.warn("pencere: gezinme engellendi ({}): {}", label, ext::navguard_url_for_log(url));
    return false;
}

}  // namespace velorn::app::startup
