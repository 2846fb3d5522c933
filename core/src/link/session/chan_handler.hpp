#pragma once
// A link channel as its owner sees it: the channel kinds, the handler the session drives for each
// open channel, the sink the handler sends through, and why a channel ended.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/src/ctx/app_env.hpp"
#include "core/src/ctx/pending.hpp"
#include "core/src/link/caps_registry/cap.hpp"
#include "core/src/link/chan/chan_error.hpp"
#include "core/src/link/session/link_handle.hpp"

namespace velorn::core::link::session {

enum class ChanKind : std::uint8_t {
    Input = 1,
    Clip = 2,
    Files = 3,
    Fs = 4,
    Screen = 5,
    Audio = 6,
    Mic = 7,
    Cursor = 8,
    Bulk = 9,
    UsbIp = 10,
    Shell = 11,
    Tunnel = 12,
};
inline constexpr std::uint8_t k_chan_kind_first = 1;
inline constexpr std::uint8_t k_chan_kind_last = 12;

// Why a channel (or a whole session) ended.
struct CloseCause {
    enum class Kind : std::uint8_t { Failed, Local, Peer, Emergency, SessionEnded, Transport };
    Kind kind = Kind::Local;
    std::uint8_t code = 0;                  // Peer: the peer's close code
    std::string text;                       // SessionEnded: the service's reason
    std::optional<caps_registry::Cap> cap;  // Failed: what failed

    static CloseCause failed(caps_registry::Cap c) { return {Kind::Failed, 0, {}, std::move(c)}; }
    static CloseCause local() { return {Kind::Local, 0, {}, {}}; }
    static CloseCause peer(std::uint8_t c) { return {Kind::Peer, c, {}, {}}; }
    static CloseCause emergency() { return {Kind::Emergency, 0, {}, {}}; }
    static CloseCause session_ended(std::string t) { return {Kind::SessionEnded, 0, std::move(t), {}}; }
    static CloseCause transport() { return {Kind::Transport, 0, {}, {}}; }
};

// What every channel of a session sends through.
class ChannelSink {
  public:
    virtual ~ChannelSink() = default;
    virtual chan::ChanResult<void> send(std::uint8_t channel, std::uint8_t codec,
                                        std::span<const std::uint8_t> body) = 0;
    // As send with the body given in two parts (`head` then `rest`); sinks that frame the body join
    // the parts while framing, so the caller need not join them first.
    virtual chan::ChanResult<void> send_parts(std::uint8_t channel, std::uint8_t codec,
                                              std::span<const std::uint8_t> head,
                                              std::span<const std::uint8_t> rest) {
        std::vector<std::uint8_t> body;
        body.reserve(head.size() + rest.size());
        body.insert(body.end(), head.begin(), head.end());
        body.insert(body.end(), rest.begin(), rest.end());
        return send(channel, codec, body);
    }
    // As send with the whole frame built by the caller: [channel][codec][body]. Sinks that queue
    // frames take the buffer as it is; the others send its body.
    virtual chan::ChanResult<void> send_framed(std::uint8_t channel, std::vector<std::uint8_t> framed) {
        if (framed.size() < 2) return chan::chan_fail(chan::ChanError::proto("frame_short"));
        return send(channel, framed[1], std::span<const std::uint8_t>(framed).subspan(2));
    }
    // As send_framed, written from the caller's coroutine when the channel's line has nothing queued
    // and its writer is idle (no hand-over to the writer task); else queued. Completes once written
    // or queued.
    virtual boost::asio::awaitable<chan::ChanResult<void>> send_framed_now(std::uint8_t channel,
                                                                           std::vector<std::uint8_t> framed);
    // Bytes queued on the channel's line and not yet sent.
    virtual std::size_t buffered(std::uint8_t channel) const = 0;
    // Completes the next time the channel's line has written something (taken before reading
    // `buffered`, so no drain is missed); none where no such signal exists (callers poll instead).
    virtual std::optional<ctx::Pending<void>> drained(std::uint8_t) const { return std::nullopt; }
};

struct ChanContext {
    PeerRecord peer;
    std::shared_ptr<ChannelSink> sink;
    std::uint8_t channel = 0;
    std::shared_ptr<const ctx::Emitter> events;
    std::uint8_t kind = 0;
    std::weak_ptr<LinkHandle> link;  // the session the channel is on
};

// One end of one channel. The session calls a handler's operations one at a time.
class ChanHandler {
  public:
    virtual ~ChanHandler() = default;
    virtual std::uint8_t kind() const = 0;
    virtual void on_open(const ChanContext& context) = 0;
    virtual chan::ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t codec) = 0;
    // As on_message with the whole received frame ([channel][codec][body], at least 2 bytes) handed
    // over, for handlers that keep the bytes without copying them.
    virtual chan::ChanResult<void> on_frame(std::vector<std::uint8_t> framed) {
        return on_message(std::span<const std::uint8_t>(framed).subspan(2), framed[1]);
    }
    virtual void on_close(const CloseCause& cause) = 0;
    // This side began closing the whole session (any cause but the peer's close record): called at
    // most once, one call at a time with the others, before the close record leaves and before
    // on_close (a handler busy in a call hears it when that call returns); never after on_close or
    // a call that threw. A channel still opening may hear it before on_open.
    virtual void on_closing(const CloseCause&) {}
};

}  // namespace velorn::core::link::session
