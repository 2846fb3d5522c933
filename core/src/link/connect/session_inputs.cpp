#include "core/src/link/connect/session_inputs.hpp"

#include "core/src/base/log.hpp"
#include "core/src/net/url.hpp"

namespace velorn::core::link::connect {

namespace {

inline constexpr log::Target k_log{"core::link::session"};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool is_turn(std::string_view url) { return starts_with_nocase(url, "turn:") || starts_with_nocase(url, "turns:"); }

// The authority of an absolute URL: between "://" and the first "/", "?" or "#".
std::string_view authority_of(std::string_view url) {
    auto start = url.find("://");
    if (start == std::string_view::npos) return {};
    url.remove_prefix(start + 3);
    return url.substr(0, url.find_first_of("/?#"));
}

}  // namespace

std::vector<rtc::IceServer> ice_servers_from_json(const nlohmann::json& value, bool turn_off) {
    std::vector<rtc::IceServer> out;
    if (!value.is_array()) return out;
    std::size_t dropped_servers = 0;
    std::size_t dropped_urls = 0;
    for (const auto& entry : value) {
        if (!entry.is_object()) continue;
        auto urls_it = entry.find("urls");
        if (urls_it == entry.end()) continue;
        std::vector<std::string> candidates;
        if (urls_it->is_string()) {
            candidates.push_back(urls_it->get<std::string>());
        } else if (urls_it->is_array()) {
            for (const auto& u : *urls_it)
                if (u.is_string()) candidates.push_back(u.get<std::string>());
        }
        rtc::IceServer server;
        for (auto& url : candidates) {
            const bool known = starts_with_nocase(url, "stun:") || is_turn(url);
            if (!known || (turn_off && is_turn(url))) continue;
            if (server.urls.size() == k_ice_urls_per_server_max) {
                ++dropped_urls;
                continue;
            }
            server.urls.push_back(std::move(url));
        }
        if (server.urls.empty()) continue;
        if (out.size() == k_ice_servers_max) {
            ++dropped_servers;
            continue;
        }
        if (auto u = entry.find("username"); u != entry.end() && u->is_string()) server.username = u->get<std::string>();
        if (auto c = entry.find("credential"); c != entry.end() && c->is_string())
            server.credential = c->get<std::string>();
        out.push_back(std::move(server));
    }
    if (dropped_servers || dropped_urls)
        k_log.emit(log::Level::info, "link ICE: {} sunucu ve {} adres sınırın ötesinde, atıldı", dropped_servers,
                   dropped_urls);
    return out;
}

bool relay_url_allowed(std::string_view api_base, std::string_view relay_url) {
    auto relay = net::parse_url(relay_url);
    auto api = net::parse_url(api_base);
    if (!relay || !api) return false;
    if (authority_of(relay_url).find('@') != std::string_view::npos) return false;
    if (relay->host.empty() || relay->host != api->host) return false;
    if (relay->port != api->port) return false;
    return relay->scheme == "wss" && api->scheme == "https";
}

bool link_api_is_test_host(std::string_view api_base, std::string_view test_host) {
    if (test_host.empty()) return false;
    auto api = net::parse_url(api_base);
    return api && !api->host.empty() && api->host == test_host;
}

}  // namespace velorn::core::link::connect
