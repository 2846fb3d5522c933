#pragma once
// An open link to a peer device, as other modules see it: who the peer is, how far the session got,
// the path it runs over, its control records, its channels and its media sender. The session module
// implements it (WebRTC session, wire session).

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/link/chan/chan_error.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "core/src/link/media_tx/media_sender.hpp"
#include "core/src/link/noise_tcp/frame_pipe.hpp"

namespace velorn::core::link::session {

using PeerKey = std::array<std::uint8_t, 32>;

using frame::LinkRecord;

// The consent answer record: payload [channel kind][decision].
inline constexpr std::uint8_t k_record_consent = 0x86;

// The peer as its session knows it: name, platform, verification code, device id.
struct PeerRecord {
    std::string name;
    std::string platform;
    std::string code;
    std::int64_t device_id = 0;

    bool operator==(const PeerRecord&) const = default;
};

enum class SessionState : std::uint8_t {
    Signaling = 0, Ice = 1, Dtls = 2, NoiseCtl = 3, Ready = 4, WsFallback = 5, Closed = 6,
};

class ChanHandler;
class ChannelSink;
struct CloseCause;

// A channel this side opened: its id and the sink every channel of the link sends through.
struct OpenedChannel {
    std::uint8_t channel = 0;
    std::shared_ptr<ChannelSink> sink;
};

// Channels and records flow only in these states.
constexpr bool session_usable(SessionState s) { return s == SessionState::Ready || s == SessionState::WsFallback; }

class LinkHandle {
public:
    virtual ~LinkHandle() = default;
    virtual const PeerRecord& peer() const = 0;
    virtual SessionState state() const = 0;
    // The path the link runs over; Unknown while none is settled.
    virtual noise_tcp::PathCode path() const = 0;
    // The public key the peer proved when this link came up; none where the link does not tell.
    virtual std::optional<PeerKey> authenticated_key() const { return std::nullopt; }
    // Closes the channel on this side and tells the peer the code; the channel's handler hears
    // "closed by this side".
    virtual void close_channel(std::uint8_t channel, std::uint8_t code) = 0;
    // The same, the handler hearing `cause` (an emergency stop) where the link can tell it; links
    // that cannot close it as close_channel does.
    virtual void close_channel_as(std::uint8_t channel, std::uint8_t code, const CloseCause& cause);
    // Sends the records in one control frame; fails when the link is closed. Never blocks.
    virtual chan::ChanResult<void> send_records(std::vector<LinkRecord> records) = 0;
    // The link's media sender, or none when the link carries no media.
    virtual std::shared_ptr<media_tx::MediaSender> media_sender() const = 0;
    // Opens a channel of `kind` towards the peer; the handler hears on_open before the peer answers
    // and on_close when the channel ends (also when the peer refuses it). Links that carry no
    // channels of their own answer "closed".
    virtual boost::asio::awaitable<chan::ChanResult<OpenedChannel>> open_channel(
        std::uint8_t kind, std::string label, std::unique_ptr<ChanHandler> handler);
    // Closes the whole link with `cause`; a second close does nothing. Links without a close of
    // their own do nothing.
    virtual boost::asio::awaitable<void> close(CloseCause cause);
};

}  // namespace velorn::core::link::session
