#pragma once
// LAN-direct links: two devices on one local network link without the service. The dialling side
// connects to an address discovery found, both send a 28-byte hello ("VLD1", i64 big-endian device
// id, 16-byte nonce), and a Noise KK handshake bound to "vlink-lan/1|lan-<hex>|<smaller>|<larger>|"
// plus both nonces (the dialler's first) proves both static keys. The link then carries a serverless
// session with the id "lan-" + the dialler's first 8 nonce bytes in hex.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/src/ctx/async_wait.hpp"
#include "core/src/link/caps_registry/cap.hpp"
#include "core/src/link/chan/chan_error.hpp"
#include "core/src/link/lan/handshake_places.hpp"
#include "core/src/link/lan/peers.hpp"
#include "core/src/link/noise/keys.hpp"
#include "core/src/link/noise_tcp/noise_tcp_link.hpp"

namespace velorn::core::link::lan {

using Nonce = std::array<std::uint8_t, 16>;
inline constexpr std::size_t k_hello_len = 28;
// Bounds on what advertisements may make this device remember: candidates per device, and devices
// not in the allow list (the least recently seen make room; allow-listed ones are always kept).
inline constexpr std::size_t k_max_addresses = 8;
inline constexpr std::size_t k_max_strangers = 1024;
// Addresses remembered per device that it proved itself from.
inline constexpr std::size_t k_max_vouched = 4;

struct LanTimings {
    std::chrono::milliseconds connect_each{3000};
    // Between the starts of two candidates of one dial, unless one ends first.
    std::chrono::milliseconds dial_stagger{250};
    // After a failed dial of discovery's, before the next dial of that device may start.
    std::chrono::milliseconds redial_gap{1000};
    std::chrono::milliseconds hello_wait{5000};
    // How long a dial's handshake keeps the others waiting for their turn: one whose peer has not
    // answered by then lets the next begin (a stalled one cannot hold up the device's own candidate).
    std::chrono::milliseconds handshake_turn{1000};
    // A whole dial: its connects, hellos and handshakes end by then, whatever its candidates do.
    std::chrono::milliseconds dial_total{20000};
    std::chrono::milliseconds incoming_total{15000};
    // The accepting side's least wait for the dialler's first message once the handshake is done,
    // however little of `incoming_total` is left: the dialler has opened its session by then.
    std::chrono::milliseconds first_word_floor{3000};
    // How long a dial of a listed device waits for its first advertisement (one just started or just
    // come on the network has not been resolved yet).
    std::chrono::milliseconds discovery_wait{5000};
    std::chrono::milliseconds stall_grace{k_stall_grace};  // before a stalled caller's place may be cut
};

// This device as the LAN-direct service knows it.
struct LanIdentity {
    std::string name;
    std::string platform;
    std::string code;
    std::int64_t device_id = 0;
    noise::SecretKey secret;
};

// Where a discovered device may listen: each advertisement naming it adds a candidate (mDNS is not
// authenticated, so none replaces another while there is room; one that fails a dial is dropped).
// Dialled in this order: the one a session was last made through first, then those at an address
// the device proved itself from, then the others in the order they were found.
struct LanAddresses {
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
};

// Whether a discovered device is in the allow list: taken when it is recorded, and again for every
// device recorded once the allow list has changed.
enum class Listing { Listed, Stranger };

// What opening a serverless session hands over.
struct LanSessionStart {
    LanIdentity local;
    std::int64_t peer_id = 0;
    noise::PublicKey peer_key{};
    std::string peer_name;  // from the allow list
    std::string peer_platform;
    std::shared_ptr<noise_tcp::NoiseTcpLink> link;
    bool dialled = false;
    std::string session_id;
};

// The session side of LAN-direct links, filled by the session registry.
class LanSessionHost {
  public:
    virtual ~LanSessionHost() = default;
    // Whether a session with the device exists and is not closed.
    virtual bool session_live(std::int64_t device_id) = 0;
    // Builds, registers and starts the serverless session; from then on it owns the link. False when
    // it was refused (the link is then shut).
    virtual bool session_open(LanSessionStart start) = 0;
    // Sign-out: every live LAN session ends.
    virtual void sessions_end() {}
    // The device left the allow list: its live LAN session ends.
    virtual void session_end(std::int64_t) {}
    // Told of each LAN session that ended by its transport (the link failed, or the peer fell
    // silent), with the peer's id; replaces the hook set before.
    virtual void set_lost_hook(std::function<void(std::int64_t)>) {}
};

class LanDirectState {
  public:
    // A device that leaves `peers` loses its live LAN session through `host`.
    LanDirectState(std::shared_ptr<LanPeers> peers, std::shared_ptr<LanSessionHost> host, LanTimings timings = {});

    void set_identity(std::optional<LanIdentity> identity);
    std::optional<LanIdentity> identity() const;
    // Sign-out: the identity goes, the allow list empties (its file too), the discovered devices and
    // the addresses they proved themselves from are forgotten, the live LAN sessions end and no link
    // is dialled, accepted or opened until sign_in and an identity adopted after it.
    void sign_out();
    void sign_in();
    bool signed_out() const;
    // Sets the identity unless signed out; whether it was set.
    bool adopt_identity(LanIdentity identity);
    // Hands a finished handshake's link to the host; false (the link shut) when signed out meanwhile,
    // when the device left the allow list or changed its key meanwhile (a session opened as it left is
    // ended), or when the host refused it.
    bool open_session(LanSessionStart start);
    // A device not on the allow list is a stranger: its entry may later make room for another
    // stranger's (k_max_strangers).
    void set_discovered(std::int64_t device_id, LanAddresses where);
    // One more candidate. With k_max_addresses known, one at an address the device proved itself
    // from (`vouch`) takes the place of the oldest candidate at no such address, and any other takes
    // the place of the newest of those: the earliest found stay, and vouched or proven ones never
    // make room for one that nothing vouches for.
    void add_discovered(std::int64_t device_id, boost::asio::ip::tcp::endpoint at);
    // A session was made through `at`: it is dialled first from now on and never makes room.
    void proven_discovered(std::int64_t device_id, const boost::asio::ip::tcp::endpoint& at);
    // A dial through `at` failed: it is no candidate any more, unless a session was made through it
    // or it is the device's last one.
    void drop_discovered(std::int64_t device_id, const boost::asio::ip::tcp::endpoint& at);
    void forget_discovered(std::int64_t device_id);
    // The device proved its key in a session over a connection with `at` at the far end (a LAN-direct
    // link either way, or a WebRTC session over a direct pair).
    void vouch(std::int64_t device_id, const boost::asio::ip::address& at);
    // Whether a device of the allow list proved itself from `caller`.
    bool known_caller(const boost::asio::ip::address& caller) const;
    std::optional<LanAddresses> discovered(std::int64_t device_id) const;
    // The transport's state: unsupported "lan_direct_waiting" until the service is up.
    void set_status(caps_registry::Cap status);
    caps_registry::Cap status() const;
    LanPeers& peers() const { return *m_peers; }
    LanSessionHost& host() const { return *m_host; }
    const LanTimings& timings() const { return m_timings; }

    HandshakePlaces incoming;  // handshakes running now

    // Told of every status change (the capability probe's slot); set before the service starts.
    void set_status_hook(std::function<void(const caps_registry::Cap&)> hook);
    // Ends the service once: its listener stops accepting, its advertisement is withdrawn, no new
    // dial starts. Sessions already open are not touched. Callable from any thread.
    void stop();
    bool stopped() const { return m_stopped.load(); }
    // Raised on stop and on an advertisement's failure.
    ctx::WakeSignal service_wake;
    // Raised each time open_session opens a session.
    ctx::WakeSignal session_opened;
    // Raised each time where a device may listen is recorded, and on a stop or sign-out.
    ctx::WakeSignal discovery_seen;
    // The service's listening socket, shut by stop() (-1: none).
    void set_listener_fd(int fd);
    // One dial per device at a time, discovery's and the explicit connect's alike: a claim, named by
    // its token, is held from the dial's start until it is released, or, after a failed dial, until
    // `redial_gap` has passed (the dial is then paused).
    // Discovery's dial: the token when the caller is to dial now; while a claim is held, the request
    // makes one more dial after it, should it fail.
    std::optional<std::uint64_t> claim_dial(std::int64_t device_id);
    // The explicit connect's: the token when no claim is held or the one held is paused (it is taken
    // over, with what discovery asked meanwhile); none while a dial runs.
    std::optional<std::uint64_t> claim_connect(std::int64_t device_id);
    // The dial of `claim` failed: the claim is kept over the gap, an explicit connect may take it.
    void pause_dial(std::int64_t device_id, std::uint64_t claim);
    // After the gap: true when discovery asked for another dial meanwhile (the claim dials again),
    // else the claim is released. False too when an explicit connect took the claim over.
    bool dial_again(std::int64_t device_id, std::uint64_t claim);
    void release_dial(std::int64_t device_id, std::uint64_t claim);
    // Whether a claim on the device's dial is held (its dial runs, or the gap after its failure).
    bool dial_claimed(std::int64_t device_id) const;
    // Raised each time a claim is paused or released, and on a stop or sign-out.
    ctx::WakeSignal dial_ended;

  private:
    std::atomic<bool> m_stopped{false};
    // Whether the allow list still holds the device under `key`.
    bool listed_with(std::int64_t device_id, const noise::PublicKey& key) const;
    // Held over a sign-out's identity drop and over every session hand-over: none opens after it.
    mutable std::mutex m_open_mutex;
    bool m_signed_out = false;
    std::mutex m_listener_mutex;
    int m_listener_fd = -1;
    std::function<void(const caps_registry::Cap&)> m_status_hook;  // set before the service runs
    std::shared_ptr<LanPeers> m_peers;
    std::shared_ptr<LanSessionHost> m_host;
    const LanTimings m_timings;
    mutable std::mutex m_identity_mutex;
    std::optional<LanIdentity> m_identity;
    mutable std::mutex m_status_mutex;
    caps_registry::Cap m_status = caps_registry::CapUnsupported{{"lan_direct_waiting", {}}, std::nullopt};
    struct Discovered {
        LanAddresses where;
        Listing listing = Listing::Listed;
        std::uint64_t seen = 0;  // the key of a stranger in m_strangers
        std::optional<boost::asio::ip::tcp::endpoint> proven;  // the last a session was made through
    };
    mutable std::mutex m_discovered_mutex;
    std::map<std::int64_t, Discovered> m_discovered;
    std::map<std::uint64_t, std::int64_t> m_strangers;  // strangers' ids, least recently seen first
    std::map<std::int64_t, std::vector<boost::asio::ip::address>> m_vouched;  // the latest first, a few each
    std::uint64_t m_seen = 0;
    std::uint64_t m_listed_at = 0;  // the allow list's changes() the marks were taken at
    void relist_locked();
    void store_locked(std::int64_t device_id, LanAddresses where);
    void record_candidate(std::int64_t device_id, boost::asio::ip::tcp::endpoint at);
    void mark_stranger_locked(std::int64_t device_id, Discovered& entry);
    bool vouched_locked(std::int64_t device_id, const boost::asio::ip::address& at) const;
    struct Claim {
        std::uint64_t token = 0;
        bool paused = false;  // its dial failed; the gap runs
        bool again = false;   // discovery asked for another dial meanwhile
    };
    mutable std::mutex m_dialling_mutex;
    std::map<std::int64_t, Claim> m_dialling;
    std::uint64_t m_claims = 0;
};

// The process-wide service slot, set once.
void lan_direct_publish(std::shared_ptr<LanDirectState> state);
std::shared_ptr<LanDirectState> lan_direct_state();

// The hello; writing fails "closed", reading gives "timeout" after `wait`, "closed" on an early end,
// "proto:lan_magic" for another magic.
boost::asio::awaitable<chan::ChanResult<void>> lan_hello_write(boost::asio::ip::tcp::socket& socket, std::int64_t device_id,
                                                               const Nonce& nonce);
boost::asio::awaitable<chan::ChanResult<std::pair<std::int64_t, Nonce>>> lan_hello_read(
    boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds wait);

std::string lan_session_id(const Nonce& dialler_nonce);
std::vector<std::uint8_t> lan_binding(const std::string& session_id, std::int64_t a, std::int64_t b,
                                      const Nonce& dialler_nonce, const Nonce& acceptor_nonce);

// The outgoing connect: "closed" without identity, cap "not_allowed" for a peer not in the allow
// list, cap "peer_offline" when discovery has not seen it within `discovery_wait` (a device just
// started, or just come on the network, is not resolved at once). The candidates are dialled in their order,
// each `dial_stagger` after the one before it or as soon as one has ended, until one proves the
// device's key (the others are then cancelled); a candidate that answers but fails (the hello's and
// the handshake's errors, "proto:lan_peer" when another device answers) does not end the dial. The
// first such failure is the result, "timeout" when no candidate connected at all. The dial ends
// within `dial_total`.
boost::asio::awaitable<chan::ChanResult<void>> lan_direct_connect(std::shared_ptr<LanDirectState> state,
                                                                  std::int64_t peer_id);
// The same on the published service (the explicit connect); "closed" at once before it exists. It
// shares the device's one dial with discovery: while a dial of the device runs, it starts none but
// waits for that one's outcome (success once a live session with the device is there; after a
// failure it dials itself, once), "timeout" when that takes longer than a dial may
// (`discovery_wait` + `dial_total` + `first_word_floor`), "closed" at a stop or sign-out. A dial that
// failed on a hello closed unanswered (the device refuses so while it holds a live session, perhaps
// of its own dial that is about to open here) waits up to `first_word_floor` more for a live session
// with the device, and answers success when one opens. Discovery's dials asked for while it dialled
// make one more dial, `redial_gap` after its failure; none after its success.
boost::asio::awaitable<chan::ChanResult<void>> lan_try_accept(std::shared_ptr<LanDirectState> state,
                                                              std::int64_t peer_id);
boost::asio::awaitable<chan::ChanResult<void>> lan_try_accept(std::int64_t peer_id);
// Connect in the background; failures are logged "link lan {id}: {error}".
boost::asio::awaitable<void> lan_connect_task(std::shared_ptr<LanDirectState> state, std::int64_t peer_id);

// The accepting side of one admitted connection (the caller took `place` in `incoming`, given back
// here). The session opens once the dialler has sent its first message over the finished handshake:
// "closed" when it shuts the link instead (it kept another of its candidates). Its result, also
// logged "link lan gelen {address}: {error}" or "... el sıkışma zaman aşımı".
boost::asio::awaitable<chan::ChanResult<void>> lan_incoming_handshake(std::shared_ptr<LanDirectState> state,
                                                                      boost::asio::ip::tcp::socket socket,
                                                                      boost::asio::ip::tcp::endpoint from,
                                                                      HandshakePlaces::Ticket place);

}  // namespace velorn::core::link::lan
