#include "app/src/lib/service_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/net/service_http.hpp"

namespace velorn::app::lib {
namespace {

constexpr log::Target k_log{"app_lib"};

// "host:port" of an https base URL (port 443 when it names none).
std::string host_and_port(const std::string& base_url) {
    std::string rest = base_url.substr(base_url.find("://") + 3);
    rest = rest.substr(0, rest.find('/'));
    const bool bracketed = rest.starts_with('[');
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos || (bracketed && colon < rest.find(']'))) return rest + ":443";
    return rest;
}

bool loopback_address(std::string a) {
    if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
    in_addr v4{};
    if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, a.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

std::optional<core::net::HttpClientOptions> service_http_options_from_env(const core::net::ServiceAddress& address,
                                                                         const char* ca, const char* resolve) {
    core::net::HttpClientOptions options;
    if (ca && *ca) options.extra_ca_file = std::filesystem::path(ca);
    if (resolve && *resolve) {
        const std::string entry = resolve;
        const std::string prefix = host_and_port(address.base_url) + ":";
        if (!entry.starts_with(prefix) || !loopback_address(entry.substr(prefix.size()))) {
            k_log.warn("app: VELORN_SERVICE_RESOLVE yok sayıldı: {} hizmet adresinin geri döngü adresi değil",
                       entry);
        } else {
            options.resolve.push_back(entry);
        }
    }
    if (!options.extra_ca_file && options.resolve.empty()) return std::nullopt;
    return options;
}

std::optional<std::string> stored_service_url(const std::filesystem::path& data_dir) {
    auto text = core::fs::read_state_file(data_dir / "settings.json");
    if (!text) return std::nullopt;
    auto json = parse_json_or_discarded(*text);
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
    // A local stand-in named by VELORN_SERVICE_URL comes with its test CA and loopback address.
    if (!given_url && first) {
        if (auto chosen = core::net::service_address_from_url(*first); chosen && *chosen == address) {
            if (auto options = service_http_options_from_env(address, std::getenv("VELORN_SERVICE_CA"),
                                                             std::getenv("VELORN_SERVICE_RESOLVE"))) {
                k_log.info("app: hizmet için ek CA {} ve adres {}",
                           options->extra_ca_file ? options->extra_ca_file->string() : "-",
                           options->resolve.empty() ? "-" : options->resolve.front());
                core::net::set_service_http_options(std::move(*options));
            }
        }
    }
    return address;
}

}  // namespace velorn::app::lib
