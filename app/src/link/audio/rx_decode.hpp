#pragma once
// The receiving end of a peer's Opus packets (the audio channel's and the microphone's): the packet
// records of one channel message, planned against the stream's gaps and decoded step by step.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "app/src/link/media/audio/opus.hpp"
#include "core/src/link/frame/link_record.hpp"

namespace velorn::app::link::audio {

// Packets of one message beyond this are dropped unread: a burst cannot hold the link's thread.
inline constexpr std::size_t k_rx_packets_per_message = 8;

// A peer's decoding is held to a few times real time, however fast its messages come: a decoded block
// costs the sound it gives (at least 10 ms), the credit grows by `k_rx_speed_factor` times the time
// that passed, up to `k_rx_credit_max`, and a decode step without a block's credit left is dropped
// undecoded and counted.
inline constexpr std::int64_t k_rx_speed_factor = 4;
inline constexpr std::chrono::microseconds k_rx_credit_max{500'000};
inline constexpr std::chrono::microseconds k_rx_block_min{10'000};

struct RxDecodeBudget {
    std::int64_t credit_us = k_rx_credit_max.count();
    std::optional<std::chrono::steady_clock::time_point> last;
    std::uint64_t dropped = 0;  // steps left undecoded; only grows
};

// Decodes the records of `kind` among `records` (at most `k_rx_packets_per_message` of them; records
// that do not read are skipped but count) within `budget` at `now`, and hands each decoded block, with
// its packet's time stamp, to `each` in order. True when a packet was dropped as late.
bool audio_rx_decode_records(media::audio::AudioDecoder& decoder, media::audio::RxGapState& gaps,
                             RxDecodeBudget& budget, std::chrono::steady_clock::time_point now,
                             const std::vector<core::link::frame::LinkRecord>& records, std::uint8_t kind,
                             const std::function<void(std::vector<float>&&, std::uint64_t ts_us)>& each);

}  // namespace velorn::app::link::audio
