#include "app/src/webproxy/roads.hpp"

#include "app/src/lib/app.hpp"
#include "app/src/lib/url.hpp"

namespace velorn::app::webproxy {

shell::NetworkRoad own_context_road(const WebRoads& roads, const core::net::ServiceAddress& service) {
    shell::NetworkRoad road{roads.open, {}};
    if (!service.domain.empty()) road.direct.push_back(service.domain);
    if (auto host = origin_direct_host(service.base_url); !host.empty()) road.direct.push_back(std::move(host));
    return road;
}

shell::NetworkRoad closed_road(lib::App& app, std::vector<std::string> direct) {
    auto roads = app.states().get<WebRoads>();
    if (!roads) return {};
    return {roads->closed, std::move(direct)};
}

std::string origin_direct_host(const std::string& origin) {
    auto url = lib::Url::parse(origin);
    if (!url || !url->host || url->host->empty()) return {};
    const bool v6 = url->host->find(':') != std::string::npos && !url->host->starts_with('[');
    std::string host = v6 ? "[" + *url->host + "]" : *url->host;
    if (url->port) host += ":" + std::to_string(*url->port);
    return host;
}

}  // namespace velorn::app::webproxy
