#pragma once
// What the connect, accept, hub-event and poll paths take from outside: the link API client, this
// device's identity, the peer key check, the session start, the LAN-direct road, the trust look-ups
// of the poll, the clock and the waits. The application fills it from its environment
// (connect_env_default); tests fill it per device.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/src/base/clock.hpp"
#include "core/src/base/error.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/link/api/client.hpp"
#include "core/src/link/api/records.hpp"
#include "core/src/link/service/peers_list_mark.hpp"
#include "core/src/link/session/identity.hpp"

namespace velorn::core::link::session {
class LinkState;
}

namespace velorn::core::link::connect {

class SessionRegistry;

// The connection fields of the service's creation or acceptance answer.
struct Connection {
    nlohmann::json ice_servers;
    std::uint64_t ttl_seconds = 0;
    bool turn = false;
    std::optional<std::string> turn_reason;
    std::string ticket;
    std::string relay_url;
    std::uint64_t expires_in = 0;
};
Connection connection_of(const api::SessionCreated& created);
Connection connection_of(const api::SessionAccepted& accepted);

// Everything a session is started from once the service has it and the peer's key was checked.
struct StartRequest {
    api::LinkApiClient client;
    std::int64_t local_device_id = 0;
    api::SessionInfo info;
    Connection connection;
    session::PeerIdentity peer;
    bool initiator = false;
};

struct ConnectTimings {
    std::chrono::milliseconds accept_wait{45'000};
    std::chrono::milliseconds exit_deadline{2'000};
    std::chrono::milliseconds poll_first{5'000};
    std::chrono::milliseconds poll_period{60'000};
    // Lines about early signals dropped: a few per interval, then a count at its end.
    std::chrono::milliseconds early_drop_log_interval{60'000};
    // How long a connect waits for the device's ending session to leave before it makes a new one.
    std::chrono::milliseconds closing_wait{5'000};
};

// A client together with this device's id at the service.
struct ApiAccess {
    api::LinkApiClient client;
    std::int64_t device_id = 0;
};

struct ConnectEnv {
    // The API client of this device; "not_ready" without credentials or a device id.
    std::function<api::LinkApiResult<ApiAccess>()> api_access;
    std::function<Result<std::pair<session::LinkIdentity, ctx::Key32>>(std::int64_t device_id)> identity;
    std::function<Result<session::PeerIdentity>(const api::SessionInfo&, std::int64_t device_id,
                                                const std::optional<std::string>& extra_fp)>
        peer_check;
    // Builds, registers and starts the session; its error code fails the connect or accept.
    std::function<boost::asio::awaitable<Result<void>>(std::shared_ptr<SessionRegistry>, StartRequest)>
        start_session;
    // The LAN-direct road when the service cannot be used; none: not available.
    std::function<boost::asio::awaitable<bool>(std::int64_t device_id)> lan_direct_connect;
    // Trust look-ups of the poll's automatic connects.
    std::function<std::optional<ctx::Key32>(std::int64_t device_id)> pinned_key;
    std::function<bool(std::int64_t device_id)> granted_any;
    std::function<std::optional<ctx::Key32>(std::int64_t device_id)> lan_peer_key;
    // A device whose session the service ended as revoked or for a changed key: its LAN entry and its
    // port tunnels go.
    std::function<void(std::int64_t device_id)> peer_revoked;
    // The device list the poll fetched (GET /api/kvm/devices), with the mark taken before the fetch:
    // LAN peers it no longer names, or names as revoked, are forgotten.
    std::function<service::PeersListMark()> lan_peers_list_mark;
    std::function<void(const nlohmann::json& reply, std::int64_t own_id, service::PeersListMark mark)>
        lan_peers_keep_listed;
    // The table other modules reach a device's link through; none: not kept.
    std::shared_ptr<session::LinkState> link_handles;
    const Clock* clock = &SystemClock::instance();
    ConnectTimings timings;
};

using SessionStarter =
    std::function<boost::asio::awaitable<Result<void>>(std::shared_ptr<SessionRegistry>, StartRequest)>;
// The starter the application's environment uses: set once by main (which owns the WebRTC engine)
// before the link starts; none: sessions cannot start ("not_in_build").
void set_default_session_starter(SessionStarter starter);

// The application's environment: the host's service access (with its sync device id), the key store
// identity, the grants and LAN allow list, the process-wide link state.
ConnectEnv connect_env_default();

using IdentityResult = Result<std::pair<session::LinkIdentity, ctx::Key32>>;
// `env.identity` on a blocking-pool thread (a key store may block): the runtime's threads never wait
// on it. "no_env" without one.
boost::asio::awaitable<IdentityResult> identity_off_runtime(const ConnectEnv& env, std::int64_t device_id);

// The API access of `access`: "not_ready" when its device id is missing or not a number.
api::LinkApiResult<ApiAccess> api_access_of(const ctx::ServiceAccess& access, std::shared_ptr<net::HttpClient> http);

}  // namespace velorn::core::link::connect
