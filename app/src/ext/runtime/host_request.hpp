#pragma once
// Hosts the user approves for an extension's fetches: asked with ext:host-request, answered by
// ext_host_answer, kept in the extension's grant "net.user" {hosts} at the service. Blocking: the
// question waits up to 120 s.

#include <chrono>
#include <string>

#include "app/src/ext/bridge/bridge_error.hpp"
#include "app/src/ext/mod/ext_state.hpp"
#include "core/src/net/http.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::ext {

inline constexpr std::size_t k_user_hosts_max = 200;

BridgeResult<bool> ext_request_host(lib::App& app, ExtState& state, core::net::HttpClient& client,
                                    const std::string& ext_id, std::string_view host,
                                    std::chrono::milliseconds wait = std::chrono::seconds(120));

bool ext_host_answer(ExtState& state, const std::string& ext_id, bool allow);

}  // namespace velorn::app::ext
