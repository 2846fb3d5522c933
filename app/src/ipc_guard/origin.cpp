#include "app/src/ipc_guard/origin.hpp"

#include "app/src/ipc_guard/window_policy.hpp"

namespace velorn::app::ipc_guard {

bool origin_matches(const lib::Url& url, const std::optional<lib::Url>& current, OriginForm form) {
    const bool app_origin =
        form == OriginForm::Web
            ? (url.scheme == "http" || url.scheme == "https") && url.host == std::string(k_app_web_host)
            : url.scheme == k_app_scheme && url.host == std::string("localhost");
    if (app_origin && !url.port && url.user.empty() && !url.password) return true;
    if (current && (current->scheme == "http" || current->scheme == "https"))
        return url.same_origin(*current);
    return false;
}

Verdict origin_allowed(std::string_view label, std::string_view command,
                       const std::optional<lib::Url>& page_url, const std::optional<std::string>& origin,
                       const std::optional<lib::Url>& current, OriginForm form) {
    if (!window_may_invoke(label, command)) return Verdict::WindowRefused;
    if (!page_url || !origin_matches(*page_url, current, form)) return Verdict::OriginRefused;
    if (!origin) return Verdict::Allowed;
    auto parsed = lib::Url::parse(*origin);
    if (!parsed) return Verdict::OriginRefused;
    return origin_matches(*parsed, current, form) ? Verdict::Allowed : Verdict::OriginRefused;
}

std::string ipc_guard_origin_text(const std::optional<lib::Url>& url) {
    if (!url) return "?";
    return url->scheme + "://" + url->host.value_or("");
}

}  // namespace velorn::app::ipc_guard
