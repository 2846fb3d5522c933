#pragma once
// The extensions' realtime hub connections: one per extension, found or started through the
// connection table (an application state), reached only through its command channel. The
// connection task (hub_conn.cpp) keeps the WebSocket up: the token, the upgrade, the handshake, the
// re-joins, invocations and their completions, pings and the silence limit, reconnects with back-off,
// and the `realtime.status` events. Lock order: the table's lock, then a RealtimeJoined's.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "app/src/ext/realtime/hub/records.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::ext {

struct RealtimeTimings {
    std::chrono::milliseconds open{15'000};       // resolve, connect, TLS and upgrade
    std::chrono::milliseconds handshake{10'000};  // the handshake answer after its write
    std::chrono::milliseconds ping{15'000};
    std::chrono::milliseconds silence{45'000};  // no frame, or a write not taken, for longer: the link is lost
    std::chrono::milliseconds invoke{20'000};   // a caller's wait for its completion
    std::chrono::milliseconds backoff_unit{1'000};
    std::chrono::milliseconds jitter{500};
    unsigned backoff_max = 30;
};

inline constexpr std::size_t k_hub_message_max = 1024 * 1024;

struct RealtimeInvoke {
    std::string target;
    nlohmann::ordered_json arguments;  // an array
    RealtimeReply reply;
    // Runs its argument once the caller has been answered (at once when it already was): the
    // connection then forgets the call, whatever the hub does with it.
    std::function<void(std::function<void()>)> when_answered;
};
struct RealtimeClose {};
using RealtimeCommand = std::variant<RealtimeInvoke, RealtimeClose>;

// Invocations the channel holds before the connection task takes them (it takes none while it
// connects or waits for the handshake); a close is always taken.
inline constexpr std::size_t k_hub_invokes_queued_max = 256;

enum class HubSend { Queued, Closed, Full };

// The command channel: many senders, one receiver (the connection task); sending never waits.
class HubChannel {
  public:
    // Closed when the channel is closed to new sends, Full past k_hub_invokes_queued_max waiting
    // invocations; either way the command is dropped.
    HubSend send(RealtimeCommand command);
    bool open() const;
    // Receiver side.
    std::optional<RealtimeCommand> take();
    // Every sender gone and nothing left to take.
    bool ended() const;
    void close_to_sends();
    // Called after every send and when the last sender goes; set once by the receiver.
    void set_notify(std::function<void()> notify);
    void sender_gone();

  private:
    mutable std::mutex m_mutex;
    std::deque<RealtimeCommand> m_queue;
    std::size_t m_invokes = 0;  // of m_queue
    bool m_closed = false;
    bool m_senders_gone = false;
    std::function<void()> m_notify;
};

// One sending end: the table entry holds one, every call in progress a share of it; when the last
// share goes the channel ends.
class HubSender {
  public:
    explicit HubSender(std::shared_ptr<HubChannel> channel) : m_channel(std::move(channel)) {}
    HubSender(const HubSender&) = delete;
    HubSender& operator=(const HubSender&) = delete;
    ~HubSender() { m_channel->sender_gone(); }
    HubSend send(RealtimeCommand command) { return m_channel->send(std::move(command)); }
    bool open() const { return m_channel->open(); }

  private:
    std::shared_ptr<HubChannel> m_channel;
};

struct RealtimeConnRef {
    std::shared_ptr<HubSender> sender;
    std::shared_ptr<RealtimeJoined> joined;
    std::uint64_t generation = 0;
};

// The process's connection table (managed by the application).
class RealtimeTable {
  public:
    std::mutex mutex;  // guards `conns` and `calls_held`
    std::map<std::string, RealtimeConnRef, std::less<>> conns;
    // Calls the connections hold for a completion of the hub, signalled on every change (tests wait
    // on it).
    std::size_t calls_held = 0;
    std::condition_variable calls_changed;
    std::atomic<std::uint64_t> next_generation{0};
    // Set before the first connection (tests shorten them).
    RealtimeTimings timings;
    // Set at exit: tasks that still run touch the application no more.
    std::atomic<bool> stopped{false};
};

// The extension's live connection, started when there is none or its channel is closed.
RealtimeConnRef realtime_conn_get(lib::App& app, const std::string& ext_id);
// The live connection without starting one.
std::optional<RealtimeConnRef> realtime_conn_find(lib::App& app, const std::string& ext_id);
// Removes the entry only while it carries `generation`.
void realtime_conn_remove_if_current(RealtimeTable& table, const std::string& ext_id, std::uint64_t generation);
// `ext_realtime_close`: removes the entry and asks its task to close.
void realtime_conn_close(lib::App& app, const std::string& ext_id);
// At exit: every connection closes, no task emits events any more.
void realtime_stop_all(lib::App& app);
// Another user signed in: every connection closes; the next call opens one with that user's tokens.
void realtime_close_all(lib::App& app);
// The registry changed: the connections of extensions no longer installed and usable (blocked,
// disabled, without the realtime permission) close, so they leave their rooms.
void realtime_close_unusable(lib::App& app);

// One invocation over `sender`, answered once through `then` (on whichever thread finished it): the
// completion's result, the hub's mapped error, "not_connected", "busy" at once when the channel holds
// as many invocations as it takes, or "timeout" after the table's invoke time.
void realtime_invoke(lib::App& app, std::shared_ptr<HubSender> sender, std::string target,
                     nlohmann::ordered_json arguments, std::function<void(BridgeResult<nlohmann::ordered_json>)> then);

BridgeError realtime_not_connected();

// Events a connection has handed to the pages that they have not yet run: past this many it reads no
// further records from the hub (the socket then holds the rest back).
inline constexpr std::size_t k_hub_events_in_flight_max = 64;

// Sends `ext:realtime` {extId, name, payload} to the main window and the extension's own window;
// `taken` runs once both have run it (or are gone), on whichever thread saw the last one.
void realtime_emit(lib::App& app, const std::string& ext_id, const std::string& name,
                   const nlohmann::ordered_json& payload, std::function<void()> taken);

// Starts the connection task (hub_conn.cpp); the table's lock is held.
void realtime_spawn_connection(lib::App& app, std::shared_ptr<RealtimeTable> table, std::string ext_id,
                               std::shared_ptr<HubChannel> channel, std::shared_ptr<RealtimeJoined> joined,
                               std::uint64_t generation);

void realtime_setup(lib::App& app);

}  // namespace velorn::app::ext
