#pragma once
// The roads of the application's web contexts, from the web proxy's addresses. The application keeps
// its WebRoads as a managed state; without one (a shell that has no network) every road is empty.

#include <string>
#include <vector>

#include "app/src/webproxy/web_proxy.hpp"
#include "core/src/net/service_address.hpp"
#include "shell/include/windows.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::webproxy {

// The application's own web context: the public road, with the service's hosts (its domain with every
// subdomain, and the configured host with its port) reached direct.
shell::NetworkRoad own_context_road(const WebRoads& roads, const core::net::ServiceAddress& service);

// A context of program or outside content: the closed road, `direct` the only hosts it reaches.
shell::NetworkRoad closed_road(lib::App& app, std::vector<std::string> direct = {});

// "127.0.0.1:8080" of "http://127.0.0.1:8080" (the host and the written port); empty when the origin
// has no host.
std::string origin_direct_host(const std::string& origin);

}  // namespace velorn::app::webproxy
