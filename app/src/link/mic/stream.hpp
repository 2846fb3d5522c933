#pragma once
// The microphone's sound on the channel: the sending side encodes each captured frame once and sends
// the packet to every target that hears it now; the serving side decodes a peer's packets, repairing
// gaps, into the virtual microphone's feed.
//
// Record 0xB6 (sending side → serving side): one Opus packet of 10 ms mono voice,
// [u64 LE time stamp in µs][u32 LE duration in µs][the packet's bytes, at most 1500].

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "app/src/link/audio/rx_decode.hpp"
#include "app/src/link/media/audio/convert.hpp"
#include "app/src/link/media/audio/opus.hpp"
#include "app/src/link/media/audio/vmic_feed.hpp"
#include "app/src/link/mic/controller.hpp"

namespace velorn::app::link::mic {

inline constexpr std::uint8_t k_mic_record_packet = 0xB6;
// A target whose channel line holds more than this is behind: its packets are dropped until it drains.
inline constexpr std::size_t k_mic_line_backlog = 16 * 1024;

// Sends one captured frame to the targets that are live and admitted now; nothing is encoded when
// none is. Answers how many targets the packet was handed to.
std::size_t mic_fanout_frame(MicCtl& ctl, media::audio::AudioEncoder& encoder,
                             const media::audio::AudioFrame& frame);

// The serving side's receiving end of one channel: nothing is decoded until the virtual microphone
// gave its feed.
struct MicRx {
    std::mutex mutex;
    std::shared_ptr<media::audio::VmicFeed> feed;
    std::optional<media::audio::AudioDecoder> decoder;
    media::audio::RxGapState gaps;
    audio::RxDecodeBudget budget;
    std::vector<float> mono;
};

// The feed the decoded voice goes into from now on (none: dropped again).
void mic_rx_attach(MicRx& rx, std::shared_ptr<media::audio::VmicFeed> feed);
// The packet records of one channel message, decoded into the feed within the peer's decode budget at
// `now`; others are left to the caller.
void mic_rx_message(MicRx& rx, std::span<const std::uint8_t> body, std::uint8_t codec,
                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace velorn::app::link::mic
