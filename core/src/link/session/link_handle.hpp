#pragma once
// An open link to a peer device, as other modules see it: the parts the live-session look-up, the
// consent hand-over and the screen sender use. The session module implements it (WebRTC session,
// wire session) and adds the channel operations.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/src/link/chan/chan_error.hpp"
#include "core/src/link/media_tx/media_sender.hpp"
#include "core/src/link/noise_tcp/frame_pipe.hpp"

namespace velorn::core::link::session {

// One link record: [u8 kind][u32 little-endian length][payload] on the wire.
struct LinkRecord {
    std::uint8_t kind = 0;
    std::vector<std::uint8_t> payload;
};

// The consent answer record: payload [channel kind][decision].
inline constexpr std::uint8_t k_record_consent = 0x86;

class LinkHandle {
public:
    virtual ~LinkHandle() = default;
    // The path the link runs over; Unknown while none is settled.
    virtual noise_tcp::PathCode path() const = 0;
    // The link's media sender, or none when the link carries no media.
    virtual std::shared_ptr<media_tx::MediaSender> media_sender() const = 0;
    // Queues records on the control channel; fails when the link is closed. Never blocks.
    virtual chan::ChanResult<void> send_control(std::vector<LinkRecord> records) = 0;
};

}  // namespace velorn::core::link::session
