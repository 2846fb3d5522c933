#pragma once
// Plain records of the WebRTC adapter: ICE servers, session descriptions, candidates, states and
// channel options. No tg_owt type appears here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::core::link::rtc {

// Largest message a data channel carries; the stack closes a channel that is handed a larger one,
// so the adapter refuses it first ("too_large") and the channel stays open.
inline constexpr std::size_t k_max_message_bytes = 262'144;
// The stack closes a channel whose send queue passes 16 MiB; the adapter refuses a send that would
// ("buffer_full") and the caller waits for the low-water event.
inline constexpr std::uint64_t k_max_buffered_bytes = 16ull * 1024 * 1024;
// Received bytes a channel holds for its reader. The stack hands over every message as it arrives
// (it has no way to hold a peer back), so a peer that keeps sending while nobody reads gets the
// channel closed once this much waits ("overflow"), as the stack does with a channel nobody observes.
inline constexpr std::uint64_t k_max_received_bytes = 16ull * 1024 * 1024;
// Remote candidates one connection takes; a device has a few dozen at most, and each one taken makes
// the stack send connectivity checks to its address.
inline constexpr std::size_t k_remote_candidates_max = 256;

struct IceServer {
    std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp", ...
    std::string username;
    std::string credential;
};

enum class IcePolicy { All, RelayOnly };

enum class SdpType { Offer, Answer };

struct Description {
    SdpType type = SdpType::Offer;
    std::string sdp;
    // The DTLS fingerprint the stack read from the description: hash name, a blank and the lower-case
    // colon-separated hex bytes ("sha-256 ab:cd:..."). Empty when the description has none.
    std::string fingerprint;
};

// One trickled candidate, as the signalling carries it.
struct IceCandidate {
    std::string sdp_mid;
    int sdp_mline_index = 0;
    std::string candidate;  // the "candidate:..." attribute value
};

// The JSEP signaling state of a peer connection.
enum class SignalingState { Stable, HaveLocalOffer, HaveRemoteOffer, HaveLocalPranswer, HaveRemotePranswer, Closed };

enum class ConnState { New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view conn_state_name(ConnState state);

// A change of the peer connection's state. `error` says why for Failed ("timeout" when the adapter's
// connect deadline passed, "dtls_failed", "ice_failed": connection_failure.hpp) and for Closed
// ("closed" with the reason).
struct StateChange {
    ConnState state = ConnState::New;
    std::optional<Error> error;
};

enum class CandidateType { Host, Srflx, Prflx, Relay };
std::string_view candidate_type_name(CandidateType type);

struct CandidateInfo {
    CandidateType type = CandidateType::Host;
    std::string address;  // IP address text
    std::uint16_t port = 0;
    std::string protocol;  // "udp" or "tcp"
};

// The candidate pair ICE selected, with the true address of a peer-reflexive remote candidate.
struct CandidatePair {
    CandidateInfo local;
    CandidateInfo remote;
};

// Delivery of a data channel: ordered and reliable, or unordered without retransmissions.
enum class Delivery { Ordered, UnorderedNoRetransmit };

// A data channel. Pre-negotiated by default: both ends open it with the same id and nothing is
// announced. An announced channel is offered to the peer in-band with its label and delivery; the
// stack picks its id (known once the channel is open) and `id` is not used.
struct ChannelOptions {
    std::uint16_t id = 0;
    std::string label;
    Delivery delivery = Delivery::Ordered;
    std::uint64_t receive_limit = k_max_received_bytes;  // see k_max_received_bytes
    bool announced = false;
};

enum class ChannelState { Connecting, Open, Closing, Closed };

// Media tracks: video is H.264 (or VP8 where the sender switched), audio always Opus.
enum class TrackKind { Video, Audio };

// The codec of a received video frame.
enum class FrameCodec { H264, Vp8, Other };

// One encoded access unit of a received video track, as it left the stack's frame buffer (before any
// decoder): H.264 in Annex B form, or one VP8 frame.
struct EncodedVideoFrame {
    std::string track_id;
    FrameCodec codec = FrameCodec::H264;
    std::string codec_name;  // lower-case MIME type, such as "video/vp9", for FrameCodec::Other
    std::vector<std::uint8_t> data;
    bool key_frame = false;
    std::uint32_t width = 0, height = 0;  // as the stack knows them; 0 when it does not
    std::int64_t render_time_us = 0;
};

struct RemoteTrack {
    TrackKind kind = TrackKind::Video;
    std::string track_id;
    std::string mid;
};

}  // namespace velorn::core::link::rtc
