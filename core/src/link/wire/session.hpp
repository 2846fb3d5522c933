#pragma once
// The wire session: a link over one byte-message pipe (the phone companion's Noise TCP link) carrying
// link frames [u8 channel][u8 codec][body] as whole messages. Channels are ids agreed with control
// records on channel 0 (0x81 open, 0x82 accepted, 0x83 refused, 0x84 closed, 0x8B capability notice);
// 0x89 pings keep it alive and 0x8A ends it. Its tasks: one writer draining the outbox, one reader,
// one keep-alive. It implements the link handle so features use it as any other link.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/ctx/pending.hpp"
#include "core/src/link/caps_registry/cap.hpp"
#include "core/src/link/noise_tcp/frame_pipe.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "core/src/link/wire/outbox.hpp"

namespace velorn::core::link::wire {

inline constexpr std::uint8_t k_record_open = 0x81;
inline constexpr std::uint8_t k_record_accepted = 0x82;
inline constexpr std::uint8_t k_record_refused = 0x83;
inline constexpr std::uint8_t k_record_closed = 0x84;
inline constexpr std::uint8_t k_record_ping = 0x89;
inline constexpr std::uint8_t k_record_session_closed = 0x8A;
inline constexpr std::uint8_t k_record_cap_notice = 0x8B;
inline constexpr std::uint8_t k_first_channel = 16;

struct WireTimings {
    std::chrono::milliseconds keepalive{2000};
    std::chrono::milliseconds idle_limit{10000};
    // Longest one message may take to leave: a peer that stops reading past it is gone.
    std::chrono::milliseconds write_stall{10000};
    std::chrono::milliseconds open_wait{100000};
    std::chrono::milliseconds abort_delay{300};
};

// The accept hook's answer to a peer's open request.
struct WireAccept {
    std::unique_ptr<session::ChanHandler> handler;
};
struct WireRefuse {
    std::uint8_t code = 4;
};
struct WireUnavailable {
    caps_registry::Cap cap;
};
using WireAnswer = std::variant<WireAccept, WireRefuse, WireUnavailable>;
// Decides on the peer's open requests (kind, label).
using WireAcceptHook = std::function<boost::asio::awaitable<WireAnswer>(std::uint8_t kind, std::string label)>;

// Refuses every channel with code 4 (the phone companion opens nothing on this device).
boost::asio::awaitable<WireAnswer> wire_refuse_all_channels(std::uint8_t kind, std::string label);

class WireSession : public std::enable_shared_from_this<WireSession> {
  public:
    // The last owner gone: the writer's outbox ends and the link is shut, which ends the reader.
    ~WireSession();
    std::atomic<bool> closed{false};
    std::shared_ptr<WireOutbox> outbox = std::make_shared<WireOutbox>();  // shared with the writer
    std::atomic<std::uint8_t> next_channel{k_first_channel};
    session::PeerRecord peer;
    std::int64_t local_id = 0;
    WireAcceptHook accept_hook;
    std::shared_ptr<noise_tcp::FramePipe> link;
    std::weak_ptr<session::LinkHandle> handle;  // set before the tasks start, then only read
    WireTimings timings;

    std::chrono::steady_clock::time_point last_frame() const;
    void touch();
    // When the writer began the message it is still sending; none while it waits for one.
    std::optional<std::chrono::steady_clock::time_point> sending_since() const;
    void set_sending(bool sending);

    // Tables, each behind the session's one lock (held for the table operation only).
    std::mutex mutex;
    std::map<std::uint8_t, ctx::Completer<chan::ChanResult<void>>> pending_open;
    std::map<std::uint8_t, bool> pending_accept;  // id -> withdrawn
    std::map<std::uint8_t, std::shared_ptr<session::ChanHandler>> channels;
    std::vector<std::function<void()>> close_callbacks;

    // Runs `callback` once when the session closes, after its channels; false (and nothing kept) when
    // it has closed already: the caller then runs it itself.
    bool add_close_callback(std::function<void()> callback);

  private:
    mutable std::mutex m_time_mutex;
    std::chrono::steady_clock::time_point m_last_frame = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> m_sending_since;
};

// Builds the session (channel ids from 16 on the device with the smaller id, 17 on the other) and
// starts its writer, reader and keep-alive. The link handle is how everyone else reaches it.
std::shared_ptr<session::LinkHandle> wire_session_start(std::shared_ptr<noise_tcp::FramePipe> link,
                                                        std::int64_t local_id, session::PeerRecord peer,
                                                        WireAcceptHook hook, WireTimings timings = {});
// The session behind a handle made by wire_session_start (tests, the phone link's status).
std::shared_ptr<WireSession> wire_session_of(const session::LinkHandle& handle);

// Ends the session once: channels closed with `cause`, waiting opens ended, the outbox closed (what is
// queued still goes out) and the tasks stopped after the abort delay.
void wire_session_close(WireSession& session, const session::CloseCause& cause);

// Queues [channel][codec] + body on the control lane without waiting: "closed" once the session is
// closed, "buffer_full" beyond the control lane's bound.
chan::ChanResult<void> wire_frame_send(WireSession& session, std::uint8_t channel, std::uint8_t codec,
                                       std::span<const std::uint8_t> body);
chan::ChanResult<void> wire_send_records(WireSession& session, const std::vector<session::LinkRecord>& records);

// One received message. Proto for a malformed frame or record (the reader then closes the session);
// other errors are only reported.
chan::ChanResult<void> wire_frame_handler(const std::shared_ptr<WireSession>& session, std::span<const std::uint8_t> message);

boost::asio::awaitable<chan::ChanResult<session::OpenedChannel>> wire_open_channel(
    std::shared_ptr<WireSession> session, std::uint8_t kind, std::string label,
    std::unique_ptr<session::ChanHandler> handler);

// Tasks (started by wire_session_start).
boost::asio::awaitable<void> wire_writer_task(std::shared_ptr<noise_tcp::FramePipe> link, std::weak_ptr<WireSession> session);
boost::asio::awaitable<void> wire_reader_task(std::shared_ptr<noise_tcp::FramePipe> link, std::weak_ptr<WireSession> session);
boost::asio::awaitable<void> wire_keepalive_task(std::weak_ptr<WireSession> session);
boost::asio::awaitable<void> wire_accept_task(std::weak_ptr<WireSession> session, std::uint8_t id, std::uint8_t kind,
                                              std::string label);

// The channel sink of wire channels: sends through the control lane; buffered reports its bytes.
std::shared_ptr<session::ChannelSink> wire_channel_sink(const std::shared_ptr<WireSession>& session);

}  // namespace velorn::core::link::wire
