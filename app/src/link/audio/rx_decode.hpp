#pragma once
// The receiving end of a peer's Opus packets (the audio channel's and the microphone's): the packet
// records of one channel message, planned against the stream's gaps and decoded step by step.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "app/src/link/media/audio/opus.hpp"
#include "core/src/link/frame/link_record.hpp"

namespace velorn::app::link::audio {

// Packets of one message beyond this are dropped unread: a burst cannot hold the link's thread.
inline constexpr std::size_t k_rx_packets_per_message = 8;

// Decodes the records of `kind` among `records` (at most `k_rx_packets_per_message` of them; records
// that do not read are skipped but count) and hands each decoded block, with its packet's time stamp,
// to `each` in order. True when a packet was dropped as late.
bool audio_rx_decode_records(media::audio::AudioDecoder& decoder, media::audio::RxGapState& gaps,
                             const std::vector<core::link::frame::LinkRecord>& records, std::uint8_t kind,
                             const std::function<void(std::vector<float>&&, std::uint64_t ts_us)>& each);

}  // namespace velorn::app::link::audio
