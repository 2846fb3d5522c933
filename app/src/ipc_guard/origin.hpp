#pragma once
// Whether a call comes from a page of the application's own origin.

#include <optional>
#include <string>
#include <string_view>

#include "app/src/lib/url.hpp"

namespace velorn::app::ipc_guard {

// The two forms of the application's origin. This shell serves the front end in the custom-scheme
// form; the web form is the one a shell that serves it over http(s) would use.
enum class OriginForm { Web, CustomScheme };

inline constexpr std::string_view k_app_scheme = "velorn-app";  // custom-scheme form, host "localhost"
inline constexpr std::string_view k_app_web_host = "velorn-app.localhost";  // web form, http or https

enum class Verdict { Allowed = 0, WindowRefused = 1, OriginRefused = 2 };

// `url` lies in the application's origin in `form`, or else (when `current` is an http or https URL) in
// the same origin as `current`.
bool origin_matches(const lib::Url& url, const std::optional<lib::Url>& current, OriginForm form);

// The whole check of one call.
Verdict origin_allowed(std::string_view label, std::string_view command,
                       const std::optional<lib::Url>& page_url, const std::optional<std::string>& origin,
                       const std::optional<lib::Url>& current, OriginForm form);

// "scheme://host" of a URL for the refusal log line; "?" without a URL.
std::string ipc_guard_origin_text(const std::optional<lib::Url>& url);

}  // namespace velorn::app::ipc_guard
