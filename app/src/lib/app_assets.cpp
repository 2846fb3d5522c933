#include "app/src/lib/app_assets.hpp"

#include <nlohmann/json.hpp>

#include "web/assets.hpp"

namespace velorn::app::lib {

std::string app_url(std::string_view path) { return std::string(k_app_origin) + "/" + std::string(path); }

shell::SchemeResponse serve_app_asset(const shell::SchemeRequest& request) {
    std::string_view path = request.path;
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    auto asset = web::find_asset(path);
    // The front end is one page: routes such as "/pip-media" and "/pip/<extension>/<page>" get that
    // page too.
    if (!asset && (path.find('.') == std::string_view::npos || path.starts_with("pip/")))
        asset = web::find_asset("index.html");
    if (!asset) return {404, "text/plain; charset=utf-8", {}, "not_found"};
    return {200, std::string(asset->mime), {}, std::string(asset->bytes.begin(), asset->bytes.end())};
}

std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velorn::app::lib
