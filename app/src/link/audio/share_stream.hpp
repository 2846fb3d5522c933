#pragma once
// The sharing side's stream once its capture runs: each 10 ms frame is faded by the listener's gate and
// encoded into one packet; with the gate closed and the fade done nothing is sent. The packets of the
// frames the capture handed over together (a sound server delivers 20 ms or more at once) go out in one
// message, at most `k_share_packets_per_message` of them; a frame that comes alone is sent at once,
// never held for the next. The stream ends on the stop flag (no failure), when the capture's queue
// closes ("capture_ended") or when a frame does not encode (after the packets encoded before it).

#include <atomic>
#include <functional>
#include <optional>
#include <span>

#include "app/src/link/audio/rx_decode.hpp"
#include "app/src/link/media/audio/convert.hpp"
#include "app/src/link/media/audio/opus.hpp"
#include "core/src/link/caps_registry/cap.hpp"

namespace velorn::app::link::audio {

// The gate's fade: the gain moves a third of the way towards the gate per frame, while each faded
// frame ramps from the stored gain towards the target over its whole length.
struct ShareFade {
    float gain = 0.0f;
    bool sending = false;
};

// Fades `samples` (interleaved stereo) in place. False when the frame is to be dropped: the gate is
// closed and the fade out has ended. `sending` follows: off on the first dropped frame, on again on the
// first frame sent.
bool share_fade_frame(ShareFade& fade, bool gate_on, std::span<float> samples);

// Packets in one message: a receiver decodes the first `k_rx_packets_per_message` of a message.
inline constexpr std::size_t k_share_packets_per_message = 4;
static_assert(k_share_packets_per_message <= k_rx_packets_per_message);

struct ShareStreamIo {
    media::audio::FrameQueue* frames = nullptr;
    const std::atomic<bool>* gate = nullptr;
    const std::atomic<bool>* stopped = nullptr;
    media::audio::AudioEncoder* encoder = nullptr;
    // One message's packets, oldest first (never empty).
    std::function<void(std::span<const media::audio::AudioPacket>)> send;
    // Called when the sending flag changes (never on every frame).
    std::function<void(bool sending)> on_sending;
};

// Runs until stopped (none) or failed (the failure to tell the listener).
std::optional<core::link::caps_registry::Cap> audio_share_stream(const ShareStreamIo& io);

}  // namespace velorn::app::link::audio
