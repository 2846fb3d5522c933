#include "app/src/lib/service_address.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/src/base/log.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::app::lib {
namespace {

constexpr log::Target k_log{"app_lib"};

}  // namespace

std::optional<std::string> stored_service_url(const std::filesystem::path& data_dir) {
    auto text = core::fs::read_file(data_dir / "settings.json");
    if (!text) return std::nullopt;
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto it = json.find("serviceUrl");
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

core::net::ServiceAddress configure_service_address(const std::filesystem::path& data_dir,
                                                    const std::optional<std::string>& given_url) {
    std::optional<std::string> first = given_url;
    if (!first) {
        if (const char* env = std::getenv("VELORN_SERVICE_URL")) first = std::string(env);
    }
    const std::optional<std::string> stored = stored_service_url(data_dir);
    auto address = core::net::choose_service_address(first, stored);
    k_log.info("app: hizmet adresi {} (alan {})", address.base_url, address.domain);
    core::net::set_service_address(address);
    return address;
}

}  // namespace velorn::app::lib
