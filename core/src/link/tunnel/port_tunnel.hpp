#pragma once
// Port tunnels: a loopback listener here whose connections reach 127.0.0.1:<port> on a linked
// device. All connections to one (device, remote port) share one tunnel channel (kind 12, label the
// port as two big-endian bytes) and travel as streams of its multiplexer. The serving side connects
// each stream it accepts to its own loopback service, only for ports it granted to that peer.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/src/link/session/link_context.hpp"
#include "core/src/link/session/listeners.hpp"
#include "core/src/link/session/registry.hpp"
#include "core/src/link/tunnel/stream_mux.hpp"
#include "core/src/link/tunnel/counters.hpp"
#include "platform/include/socket_owner.hpp"

namespace velorn::core::link::tunnel {

inline constexpr std::size_t k_max_served_conns = 128;

// What the grants say about tunnels; installed by the link services. Without one nothing is
// granted and every incoming stream is refused.
class TunnelAccess {
  public:
    virtual ~TunnelAccess() = default;
    // Serving side: the peer's consent for tunnels holds for the key it proved (`key`, as the consent
    // gate checks it) and `port` is among the ports granted to it.
    virtual bool port_allowed(const session::PeerRecord& peer, const session::PeerKey& key, std::uint16_t port) = 0;
    // Dialing side: the ports the device granted to this device (empty: unknown, the peer decides).
    virtual std::vector<std::uint16_t> granted_ports(std::int64_t device_id) = 0;
};

// The cached tunnel availability of a device, as the connect side learned it from the service.
struct TunnelAvailability {
    std::optional<bool> tunnel_turn;
    std::optional<std::string> tunnel_turn_reason;
    std::uint32_t tunnel_relay_kbps = 0;
};
using AvailabilityLookup = std::function<std::optional<TunnelAvailability>(std::int64_t device_id)>;

// Whether the program behind an accepted local connection belongs to this user (`peer` the
// connection's far end, `self` the listener's end). Installed by the link services; without one
// every connection to a tunnel listener is refused.
using OwnerCheck = std::function<bool(const platform::TcpEnd& peer, const platform::TcpEnd& self)>;
// Whether the local service a served stream reached may have the peer's bytes: it belongs to this
// user or to the system, never to another local user who took the granted port meanwhile (`service`
// the connection's far end, `self` this end). Installed by the link services; without one every
// served stream is refused.
using ServiceCheck = std::function<bool(const platform::TcpEnd& service, const platform::TcpEnd& self)>;

struct TunnelStat {
    std::uint64_t id = 0;
    std::int64_t device_id = 0;
    std::string bind;
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
    std::uint64_t conns = 0;
    std::uint64_t bytes_up = 0;
    std::uint64_t bytes_down = 0;
};

struct ServedEntry {
    std::shared_ptr<StreamMux> mux;
    session::PeerRecord peer;
    std::uint16_t port = 0;
    session::PeerKey key{};  // the key the peer proved on the channel's session
};

struct TunnelEntry;

// The tunnels' process-wide tables, each behind its own lock (held for the table operation only).
class TunnelState {
  public:
    explicit TunnelState(std::shared_ptr<session::LinkState> registry) : m_registry(std::move(registry)) {}

    session::LinkState& registry() const { return *m_registry; }
    void set_access(std::shared_ptr<TunnelAccess> access);
    std::shared_ptr<TunnelAccess> access() const;
    void set_availability(AvailabilityLookup lookup);
    std::optional<TunnelAvailability> availability(std::int64_t device_id) const;
    void set_owner_check(OwnerCheck check);
    OwnerCheck owner_check() const;
    void set_service_check(ServiceCheck check);
    ServiceCheck service_check() const;

    // Dial table: (device, remote port) -> dialing multiplexer.
    std::shared_ptr<StreamMux> dial_get(std::int64_t device_id, std::uint16_t port) const;
    // Puts `mux` unless a live one (open, with its channel) is there already; the one kept. Null, and
    // nothing put, when a sign-out came after `sign_out_epoch` was read.
    std::shared_ptr<StreamMux> dial_keep(std::int64_t device_id, std::uint16_t port, std::shared_ptr<StreamMux> mux,
                                         std::optional<std::uint64_t> sign_out_epoch = std::nullopt);
    // The device's multiplexers (those `which` picks, when given), out of the table.
    std::vector<std::shared_ptr<StreamMux>> dial_take_device(std::int64_t device_id,
                                                             const std::function<bool(const StreamMux&)>& which = {});
    std::vector<std::shared_ptr<StreamMux>> dial_take_all();

    // A new served channel's multiplexer, listed; it shares one grant pool with the other served
    // channels of its device and port.
    std::shared_ptr<StreamMux> served_open(const session::PeerRecord& peer, const session::PeerKey& key,
                                           std::uint16_t port);
    // Drops the closed channels of a device and port; the pool goes with the last of them.
    void served_prune(std::int64_t device_id, std::uint16_t port);
    std::vector<ServedEntry> served() const;
    std::size_t served_pool_count() const;

    // Moves on at every sign-out: what was set up across one (a dial, a tunnel) is not kept.
    std::uint64_t sign_out_epoch() const { return m_sign_outs.load(); }
    // Starts a sign-out: a dial_keep or tunnel_insert given an earlier epoch refuses from now on.
    void sign_out_begin();

    // Tunnel registry. 0, and nothing listed, when a sign-out came after `sign_out_epoch` was read.
    std::uint64_t tunnel_insert(std::shared_ptr<TunnelEntry> entry, std::optional<std::uint64_t> sign_out_epoch = std::nullopt);
    std::shared_ptr<TunnelEntry> tunnel_take(std::uint64_t id);
    std::vector<std::shared_ptr<TunnelEntry>> tunnels() const;
    // The id the next tunnel gets: tunnels with a smaller id were made before this call.
    std::uint64_t tunnel_mark() const;

  private:
    std::shared_ptr<session::LinkState> m_registry;
    mutable std::mutex m_env_mutex;
    std::shared_ptr<TunnelAccess> m_access;
    AvailabilityLookup m_availability;
    OwnerCheck m_owner_check;
    ServiceCheck m_service_check;
    mutable std::mutex m_dial_mutex;
    std::map<std::pair<std::int64_t, std::uint16_t>, std::shared_ptr<StreamMux>> m_dial;
    mutable std::mutex m_served_mutex;
    std::vector<ServedEntry> m_served;
    std::map<std::pair<std::int64_t, std::uint16_t>, std::shared_ptr<GrantPool>> m_served_pools;
    mutable std::mutex m_tunnel_mutex;
    std::uint64_t m_next_tunnel = 1;
    std::map<std::uint64_t, std::shared_ptr<TunnelEntry>> m_tunnels;
    std::atomic<std::uint64_t> m_sign_outs{0};  // moved on under m_tunnel_mutex and m_dial_mutex
};

// The process-wide tables over the process-wide session registry, made on first use.
std::shared_ptr<TunnelState> tunnel_state();

// Dialing side: a new stream to the device's remote port, opening the tunnel channel when none is
// open. Errors: "peer_offline", the availability's reason or "turn_disabled" on the relay path,
// "not_granted", the channel open's failure, "too_many_streams", "closed".
boost::asio::awaitable<chan::ChanResult<std::shared_ptr<MuxStream>>> link_tunnel_start(
    std::shared_ptr<TunnelState> state, std::int64_t device_id, std::uint16_t remote_port);

// The relay's rate limit for the device's tunnels: the availability's figure on the relay path, else 0.
std::uint32_t tunnel_relay_kbps(TunnelState& state, std::int64_t device_id);

// Serving side: the handler of a tunnel channel the peer (having proved `key`) opened, or "bad_port" /
// "not_granted".
chan::ChanResult<std::unique_ptr<session::ChanHandler>> tunnel_serve_channel(std::shared_ptr<TunnelState> state,
                                                                             std::string_view label,
                                                                             const session::PeerRecord& peer,
                                                                             const session::PeerKey& key);

// Accepts tunnel channels (kind 12) for the link context.
class TunnelChannelService final : public session::ChannelService {
  public:
    explicit TunnelChannelService(std::shared_ptr<TunnelState> state) : m_state(std::move(state)) {}
    std::uint8_t kind() const override;
    // Without the peer's key nothing is granted: "not_granted".
    std::expected<std::unique_ptr<session::ChanHandler>, caps_registry::Cap> accept(
        const session::PeerRecord& peer, std::string_view label) override;
    std::expected<std::unique_ptr<session::ChanHandler>, caps_registry::Cap> accept_keyed(
        const session::PeerRecord& peer, const session::PeerKey& key, std::string_view label) override;

  private:
    std::shared_ptr<TunnelState> m_state;
};

// The handler of a tunnel channel at either end: attaches the channel to its multiplexer, hands it
// codec-2 messages and closes it with the channel.
std::unique_ptr<session::ChanHandler> tunnel_chan_handler(std::shared_ptr<StreamMux> mux);

// A new tunnel: a listener on `bind` (a loopback address) at `local_port` (0: any free port), after one
// stream opened and reset at once to test the path; for 127.0.0.1 a second one at ::1 on the same
// port (and the other way round) where the host has that loopback. Its statistics, or the failure
// ("bad_bind", "bad_port", "listen_failed: " and the system's text, also when the port is taken at
// the other loopback, or link_tunnel_start's).
boost::asio::awaitable<chan::ChanResult<TunnelStat>> link_tunnel_add(std::shared_ptr<TunnelState> state,
                                                                     std::int64_t device_id, std::string bind,
                                                                     std::uint16_t local_port,
                                                                     std::uint16_t remote_port);
// Whether the tunnel existed; its listener closes, its running connections end on their own.
bool link_tunnel_remove(TunnelState& state, std::uint64_t tunnel_id);
std::vector<TunnelStat> link_tunnels_list(TunnelState& state);

// Session listener: a closed session ends the device's dialing multiplexers on it (and those on no
// live session); a newer session of the device that replaced it keeps its own.
void tunnel_on_session_change(TunnelState& state, const session::SessionStatus& status);
void tunnel_drop_device(TunnelState& state, std::int64_t device_id);
// Signing out: every tunnel goes (its listeners close) and every dialing multiplexer closes, which
// ends the connections still running through them.
void tunnel_sign_out(TunnelState& state);
// Unlinking a device: its tunnels go (their listeners close) and its dialing multiplexers close, so
// a device of that id that comes back later is reached only through tunnels made anew.
void tunnel_forget_device(TunnelState& state, std::int64_t device_id);
// The service's device list (`listed`, revoked ones left out), fetched from `mark` (tunnel_mark before
// the fetch) on: the tunnels to every other device go as with tunnel_forget_device, except to a device
// given a tunnel since, which the list may predate.
void tunnel_keep_listed(TunnelState& state, const std::set<std::int64_t>& listed, std::uint64_t mark);
// Closes the device's served channels (every device's with 0) whose port is no longer granted.
void tunnel_revoke_ungranted(TunnelState& state, std::int64_t device_id);
// Closes every channel served to the device (the user forgot it), granted or not.
void tunnel_end_served(TunnelState& state, std::int64_t device_id);

// {"id","deviceId","bind","localPort","remotePort","conns","bytesUp","bytesDown"} in this order.
std::string tunnel_stats_to_json(const TunnelStat& stat);

}  // namespace velorn::core::link::tunnel
