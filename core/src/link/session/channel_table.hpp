#pragma once
// The channel table and the frame lines of a session: channel ids, the sink every channel sends
// through, the choice of line for a frame, closing a channel, dropping the bulk line, and handing a
// close cause to a handler (exactly once).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/src/link/session/link_session.hpp"

namespace velorn::core::link::session {

// A channel's fixed id (used first by the side with the smaller device id), or none.
std::optional<std::uint8_t> chan_fixed_id(std::uint8_t kind);
// The kind's name ("input", "clip", ...), "" for kinds outside 1..12.
std::string_view chan_kind_name(std::uint8_t kind);

// The fixed id when this side owns fixed ids and it is free, else the next id of this side's counter
// (even from 16 for the smaller device id, odd from 17 otherwise); "chan_ids_exhausted" after 120
// ids in use.
chan::ChanResult<std::uint8_t> link_chan_alloc_id(LinkSession& session, std::uint8_t kind);
// The next free id of this side's counter only.
chan::ChanResult<std::uint8_t> link_chan_alloc_counter_id(LinkSession& session);
bool link_chan_id_in_use(LinkSession& session, std::uint8_t id);

// Makes a line and starts its writer and reader tasks. A line marked sealed whose session has no
// sealer is never run: it is returned shut and the session closes as a protocol failure.
// The reader runs on `reader` when given (a channel service's reader_runtime), else where the caller runs.
std::shared_ptr<FrameLine> link_chan_new(const std::shared_ptr<LinkSession>& session, LineKind kind,
                                         std::uint8_t channel, std::shared_ptr<LineTransport> transport,
                                         bool sealed, std::uint8_t nonce_channel, ctx::RuntimeHandle reader = {});
// A line whose transport has a reader of its own, which hands each frame on with link_line_deliver:
// only its writer task is started.
std::shared_ptr<FrameLine> link_chan_new_fed(const std::shared_ptr<LinkSession>& session, LineKind kind,
                                             std::uint8_t channel, std::shared_ptr<LineTransport> transport);
// The reader runtime the session's service of `kind` names; none without one.
ctx::RuntimeHandle link_reader_runtime(const LinkSession& session, std::uint8_t kind);
// The kind whose fixed id `channel` is, or none.
std::optional<std::uint8_t> chan_fixed_kind(std::uint8_t channel);
// Where lines go: the line table (a line there before is shut), the relay slot, the bulk slot (the
// path becomes bulk).
void link_line_insert(LinkSession& session, std::uint8_t channel, std::shared_ptr<FrameLine> line);
void link_relay_install(LinkSession& session, std::shared_ptr<FrameLine> line);
void link_attach_bulk_line(LinkSession& session, std::shared_ptr<FrameLine> line);

// A framed buffer onto the line of the route: the relay line when one is installed, else the bulk
// line for over-bulk channels, else the channel's own line. "closed" without a line, "too_large"
// from 65,520 bytes on a sealed line, "buffer_full" when the line's queue is full. Only accepted
// buffers count as bytes sent.
chan::ChanResult<void> link_frame_send(LinkSession& session, std::uint8_t channel, bool over_bulk, Bytes framed);
// Sends what a pending channel queued onto its line, in order, and ends its pending state. The queue
// keeps taking frames until it is found empty, so a frame sent meanwhile from another thread never
// passes one queued before it. "closed" when the channel is gone.
chan::ChanResult<void> link_chan_flush_pending(LinkSession& session, std::uint8_t channel, bool over_bulk);
// Sends through a channel's sink: queued while the channel is pending, else onto its line.
chan::ChanResult<void> link_sink_send(LinkSession& session, std::uint8_t channel, std::uint8_t codec,
                                      std::span<const std::uint8_t> body);
// The same with the body in two parts, joined while framing.
chan::ChanResult<void> link_sink_send(LinkSession& session, std::uint8_t channel, std::uint8_t codec,
                                      std::span<const std::uint8_t> head, std::span<const std::uint8_t> rest);
// The same with the frame already built, [channel][codec][body], taken without a copy.
chan::ChanResult<void> link_sink_send_framed(LinkSession& session, std::uint8_t channel, Bytes framed);
// The same, written from the caller's coroutine when the line has nothing queued and its writer is
// idle (no hand-over to the writer); else queued. Completes once written or queued.
boost::asio::awaitable<chan::ChanResult<void>> link_sink_send_framed_now(std::shared_ptr<LinkSession> session,
                                                                         std::uint8_t channel, Bytes framed);
std::uint64_t link_sink_buffered(LinkSession& session, std::uint8_t channel);
// Completes at the next write of the channel's line; none without a line.
std::optional<ctx::Pending<void>> link_sink_drained(LinkSession& session, std::uint8_t channel);

// Removes the channel, tells its handler `cause`, sends the peer 0x84 {id, code}, removes its line
// and announces the session (the last three also when the id had no entry). A channel whose open
// still waits for the peer's answer ends that open "closed" (the peer answers no open it gave up).
void link_chan_close(LinkSession& session, std::uint8_t channel, std::uint8_t code, CloseCause cause);
// Removes and shuts the line of a channel; the lines of 0, 1 and 2 stay.
// Takes the line of `channel` out of the session's table (none when it has none); the caller shuts it.
std::shared_ptr<FrameLine> link_line_take(LinkSession& session, std::uint8_t channel);
void link_line_remove(LinkSession& session, std::uint8_t channel);
// Drops the bulk line and closes its channels (code 9, Transport); a bulk path becomes host.
void link_bulk_detach(LinkSession& session);
// Calls on_close once; when the handler is busy, from a task of its own.
void link_chan_deliver_close(const std::shared_ptr<HandlerSlot>& slot, CloseCause cause);

// The sink object of a session: holds the session weakly.
std::shared_ptr<ChannelSink> make_session_sink(const std::shared_ptr<LinkSession>& session);

// Queue bound of a pending channel.
inline constexpr std::uint64_t k_pending_queue_max = 4ull * 1024 * 1024;

}  // namespace velorn::core::link::session
