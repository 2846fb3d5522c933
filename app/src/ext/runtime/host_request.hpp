#pragma once
// Hosts the user approves for an extension's fetches: asked with ext:host-request, answered by
// ext_host_answer, kept in the extension's grant "net.user" {hosts} at the service. Blocking: the
// question waits up to 120 s.

#include <chrono>
#include <optional>
#include <string>

#include "app/src/ext/bridge/error.hpp"
#include "app/src/ext/mod/state.hpp"
#include "core/src/net/http.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::ext {

inline constexpr std::size_t k_user_hosts_max = 200;

BridgeResult<bool> ext_request_host(lib::App& app, ExtState& state, core::net::HttpClient& client,
                                    const std::string& ext_id, std::string_view host,
                                    std::chrono::milliseconds wait = std::chrono::seconds(120));

bool ext_host_answer(ExtState& state, const std::string& ext_id, bool allow,
                     std::optional<std::uint64_t> ask_id = std::nullopt);

// One change of an extension's approved hosts: the host is added at the end, or every equal entry
// removed.
struct UserHostChange {
    enum class Kind { Add, Remove };
    Kind kind;
    std::string host;  // lower case
};

// Saves the changed list to the service (also when nothing changed), then mirrors the grants in
// the registry and emits ext:changed. The registry is left alone when the service refuses. Changes
// of one extension run one after another, each on the list the previous one saved. It fails with
// "session_revoked" once the user signed in at `asked_at` (default: now) is no longer.
BridgeResult<void> ext_save_user_hosts(lib::App& app, ExtState& state, core::net::HttpClient& client,
                                       const std::string& ext_id, const UserHostChange& change,
                                       std::optional<std::uint64_t> asked_at = std::nullopt);

// Withdraws a host the user approved earlier; only A to Z of `host` are lowered.
BridgeResult<void> ext_host_revoke(lib::App& app, ExtState& state, core::net::HttpClient& client,
                                   const std::string& ext_id, std::string_view host);

}  // namespace velorn::app::ext
