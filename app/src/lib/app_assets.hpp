#pragma once
// The embedded front end served under the application's own scheme and origin.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "shell/include/scheme.hpp"

namespace velorn::app::lib {

inline constexpr const char* k_app_scheme = "velorn-app";
inline constexpr const char* k_app_origin = "velorn-app://localhost";

// "velorn-app://localhost/<path>"
std::string app_url(std::string_view path);

// Answers a request of the app scheme from the embedded assets; 404 for anything else.
shell::SchemeResponse serve_app_asset(const shell::SchemeRequest& request);

std::string json_text(const nlohmann::json& value);
std::string json_text(const nlohmann::ordered_json& value);

}  // namespace velorn::app::lib
