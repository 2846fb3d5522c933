// Decoding the packet records of one message.

#include "app/src/link/audio/rx_decode.hpp"

#include "app/src/link/audio/share_tasks.hpp"

namespace velorn::app::link::audio {

namespace ma = media::audio;

bool audio_rx_decode_records(ma::AudioDecoder& decoder, ma::RxGapState& gaps,
                             const std::vector<core::link::frame::LinkRecord>& records, std::uint8_t kind,
                             const std::function<void(std::vector<float>&&, std::uint64_t ts_us)>& each) {
    const auto late_before = gaps.late_count;
    std::size_t packets = 0;
    for (const auto& r : records) {
        if (r.kind != kind) continue;
        if (++packets > k_rx_packets_per_message) break;
        auto p = audio_packet_read(r.payload);
        if (!p) continue;
        for (const auto step : ma::audio_rx_gap_check(gaps, p->ts_us, p->dur_us)) {
            auto samples = step == ma::DecodeStep::Conceal
                               ? ma::opus_decode_packet(decoder, {}, false)
                               : ma::opus_decode_packet(decoder, p->data, step == ma::DecodeStep::Fec);
            each(std::move(samples), p->ts_us);
        }
    }
    return gaps.late_count != late_before;
}

}  // namespace velorn::app::link::audio
