#pragma once
// The session registry: every link session of this device by peer device and by session id, and the
// small tables the connect, accept and hub-event paths share: devices with a connect under way,
// acceptance waiters, acceptances and signals that came before their session, relay availability and
// whether the service answered lately. Each table has its own lock, held for one operation only and
// never across a wait; no two are held at once.
//
// One per process in the application (installed with link_registry_install); tests build their own,
// two of them for two devices in one process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/src/base/clock.hpp"
#include "core/src/base/log_burst_timer.hpp"
#include "core/src/ctx/pending.hpp"
#include "core/src/link/connect/connect_env.hpp"
#include "core/src/link/connect/incoming_gate.hpp"
#include "core/src/link/connect/live_session.hpp"
#include "core/src/link/signal/sig.hpp"

namespace velorn::core::link::connect {

inline constexpr std::size_t k_max_live_sessions = 8;
inline constexpr std::size_t k_early_accepts_max = 32;
inline constexpr std::size_t k_early_signal_ids_max = 16;
inline constexpr std::size_t k_early_signals_per_id_max = 64;
// Early acceptances and signals of a session that never registers are dropped after this.
inline constexpr std::chrono::seconds k_early_entry_ttl{60};

// The answer an acceptance waiter gets: none when accepted, else the failure text (may be empty).
using AcceptAnswer = std::optional<std::string>;

struct EarlySignal {
    std::int64_t from_device_id = 0;
    signal::Sig sig;
};

struct TurnAvailability {
    bool turn = false;
    std::optional<std::string> turn_reason;
};
struct TunnelAvailability {
    std::optional<std::string> tunnel_turn_reason;
    bool tunnel_turn = false;
    std::uint32_t tunnel_relay_kbps = 0;
};

class SessionRegistry;

// A wait for a session id's removal (SessionRegistry::when_removed). Its waiter leaves the registry
// with it: a wait given up (timed out, its task dropped) leaves nothing behind for the id.
class RemovalWait {
  public:
    RemovalWait(std::weak_ptr<SessionRegistry> registry, std::string session_id,
                std::shared_ptr<ctx::Completer<void>> done);
    RemovalWait(RemovalWait&&) noexcept = default;
    RemovalWait& operator=(RemovalWait&&) = delete;
    RemovalWait(const RemovalWait&) = delete;
    ~RemovalWait();

    // Ready once no session is registered under the id.
    const ctx::Pending<void>& pending() const { return m_pending; }

  private:
    std::weak_ptr<SessionRegistry> m_registry;
    std::string m_session_id;
    std::shared_ptr<ctx::Completer<void>> m_done;
    ctx::Pending<void> m_pending;
};

class SessionRegistry : public std::enable_shared_from_this<SessionRegistry> {
  public:
    explicit SessionRegistry(ConnectEnv env);
    SessionRegistry(const SessionRegistry&) = delete;
    SessionRegistry& operator=(const SessionRegistry&) = delete;

    const ConnectEnv& env() const { return m_env; }
    const Clock& clock() const { return *m_env.clock; }

    // Sessions. insert() makes the session the device's one: an older session of the device with
    // another id is closed (Local) in a task of its own, and signals kept for the id are replayed in
    // arrival order in another (those from a device other than the session's peer are dropped). An
    // older one that stays before it (LiveSession::stays_before) is kept instead, and the new one is
    // closed (Local). The device's session afterwards (none at the exit).
    std::shared_ptr<LiveSession> insert(std::shared_ptr<LiveSession> session);
    // Enters the id for the device ahead of its session's insert; false when the id is known already.
    bool claim_session_id(const std::string& session_id, std::int64_t device_id);
    // At the session's end; a newer session of the device keeps its entries.
    void remove(std::int64_t device_id, const std::string& session_id);
    std::shared_ptr<LiveSession> session_for(std::int64_t device_id) const;
    // Ready once no session is registered under the id (at once when none is); keep the wait for as
    // long as it is waited on.
    RemovalWait when_removed(const std::string& session_id);
    // The waits for the id's removal under way.
    std::size_t removal_waiters(const std::string& session_id) const;
    bool live(std::int64_t device_id) const;
    std::size_t count_live() const;
    std::optional<std::int64_t> device_of(const std::string& session_id) const;
    std::vector<std::shared_ptr<LiveSession>> sessions() const;
    // Empties the device table.
    std::vector<std::shared_ptr<LiveSession>> take_all();
    // The exit: empties the device table for good. A session a connect still in flight inserts
    // afterwards is stopped at once and not kept.
    std::vector<std::shared_ptr<LiveSession>> shut_down();

    // Devices with a connect, warm-up or incoming accept under way. The guard takes the device out
    // when it goes, on every road out of the connect (error, time-out, a dropped task).
    class ConnectingGuard {
      public:
        ConnectingGuard(std::shared_ptr<SessionRegistry> registry, std::int64_t device_id);
        ConnectingGuard(ConnectingGuard&& o) noexcept;
        ConnectingGuard& operator=(ConnectingGuard&&) = delete;
        ConnectingGuard(const ConnectingGuard&) = delete;
        ~ConnectingGuard();

      private:
        std::shared_ptr<SessionRegistry> m_registry;
        std::int64_t m_device_id;
    };
    // None when the device is in the set already.
    std::optional<ConnectingGuard> try_connecting(std::int64_t device_id);
    bool is_connecting(std::int64_t device_id) const;

    // A place among the k_max_live_sessions for the session of a device an accept is about to start,
    // held until the start has entered it or failed: accepts under way at once cannot each find the
    // last place free. None when the live sessions and the places of devices without one fill them.
    class LivePlace {
      public:
        LivePlace(std::shared_ptr<SessionRegistry> registry, std::int64_t device_id);
        LivePlace(LivePlace&& o) noexcept;
        LivePlace& operator=(LivePlace&&) = delete;
        LivePlace(const LivePlace&) = delete;
        ~LivePlace();

      private:
        std::shared_ptr<SessionRegistry> m_registry;
        std::int64_t m_device_id;
    };
    std::optional<LivePlace> try_live_place(std::int64_t device_id);

    // The hub's session requests under way (incoming_gate.hpp).
    IncomingGate& incoming() { return *m_incoming; }

    // Acceptance waiters by session id. A new waiter for an id drops the older one unanswered.
    ctx::Pending<AcceptAnswer> add_accept_waiter(const std::string& session_id);
    void remove_accept_waiter(const std::string& session_id);
    // Answers and removes the waiter; false when there was none.
    bool answer_accept_waiter(const std::string& session_id, AcceptAnswer answer);
    // Remembers an acceptance that came before its waiter (at most 32, each for 60 s).
    bool remember_early_accept(const std::string& session_id);
    bool take_early_accept(const std::string& session_id);

    // Signals for a session id not registered yet: at most 16 ids, 64 signals each, each id for 60 s
    // after its first signal. A new id in a full table takes the place of the oldest abandoned one (an
    // id whose sender has no connect or accept under way here; when every sender has one, the oldest
    // id): a session being set up registers within moments, so ids that stay are the ones nobody
    // uses. Every signal dropped (evicted, expired, or beyond an id's 64) is logged; evictions and
    // signals beyond an id's 64, which a sender can repeat at will, a few lines a minute and then as
    // a count (said with the next drop, or at the interval's end by a timer on `executor`).
    struct EarlyStored {
        bool kept = false;                    // false: the id's list was full, this signal dropped
        std::optional<std::string> evicted;   // the id whose signals made room
    };
    EarlyStored store_early_signal(const std::string& session_id, std::int64_t from_device_id, signal::Sig sig,
                                   const boost::asio::any_io_executor& executor);
    std::vector<EarlySignal> take_early_signals(const std::string& session_id);
    // Forgets what was kept for a session that ended before it registered.
    void drop_early(const std::string& session_id);
    std::size_t early_signal_ids() const;

    // Relay availability of the last good poll, and whether the service answered lately.
    void set_availability(TurnAvailability turn, TunnelAvailability tunnel);
    std::optional<TurnAvailability> turn_availability() const;
    std::optional<TunnelAvailability> tunnel_availability() const;
    std::atomic<bool> server_reachable{false};
    std::atomic<bool> sessions_reconciled{false};

    // Devices the poll does not warm up (emergency stops, a peer's refusal); an explicit connect
    // takes the device out again.
    void add_no_auto_connect(std::int64_t device_id);
    void remove_no_auto_connect(std::int64_t device_id);
    bool no_auto_connect(std::int64_t device_id) const;

  private:
    friend class RemovalWait;
    void drop_removal_waiter(const std::string& session_id, const std::shared_ptr<ctx::Completer<void>>& done);

    template <class Entry>
    void expire(std::map<std::string, Entry>& table) const;
    // Drops early signals older than their time, each id with a log line.
    void expire_early_signals();
    // Whether a drop a sender can repeat gets its own line (the count of those that did not, first).
    bool early_drop_logged(const boost::asio::any_io_executor& executor);

    ConnectEnv m_env;

    mutable std::mutex m_sessions_mutex;
    std::map<std::int64_t, std::shared_ptr<LiveSession>> m_sessions;
    bool m_shut = false;  // under m_sessions_mutex
    std::multiset<std::int64_t> m_live_places;  // under m_sessions_mutex: LivePlace's devices
    mutable std::mutex m_devices_mutex;
    std::map<std::string, std::int64_t> m_session_devices;
    mutable std::mutex m_removal_mutex;
    std::multimap<std::string, std::shared_ptr<ctx::Completer<void>>> m_removal_waiters;
    mutable std::mutex m_connecting_mutex;
    std::set<std::int64_t> m_connecting;
    const std::shared_ptr<IncomingGate> m_incoming = std::make_shared<IncomingGate>();
    mutable std::mutex m_waiters_mutex;
    std::map<std::string, ctx::Completer<AcceptAnswer>> m_accept_waiters;

    struct EarlyAccept {
        std::chrono::steady_clock::time_point at;
    };
    struct EarlySignals {
        std::chrono::steady_clock::time_point at;
        std::vector<EarlySignal> signals;
        std::uint64_t order = 0;  // arrival order of the id's first signal
    };
    std::shared_ptr<log::TimedLogBurst> m_early_drop_log;
    mutable std::mutex m_early_accepts_mutex;
    std::map<std::string, EarlyAccept> m_early_accepts;
    mutable std::mutex m_early_signals_mutex;
    std::map<std::string, EarlySignals> m_early_signals;
    std::uint64_t m_early_order = 0;  // under m_early_signals_mutex

    mutable std::mutex m_turn_mutex;
    std::optional<TurnAvailability> m_turn;
    mutable std::mutex m_tunnel_mutex;
    std::optional<TunnelAvailability> m_tunnel;
    mutable std::mutex m_no_auto_mutex;
    std::set<std::int64_t> m_no_auto_connect;
};

// The application's registry: installed once at link start-up; none before.
void link_registry_install(std::shared_ptr<SessionRegistry> registry);
std::shared_ptr<SessionRegistry> link_registry();

}  // namespace velorn::core::link::connect
