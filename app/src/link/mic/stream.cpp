// Encoding once for all targets, and decoding a peer's microphone.

#include "app/src/link/mic/stream.hpp"

#include "app/src/link/audio/rx_decode.hpp"
#include "app/src/link/audio/share_tasks.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "core/src/link/session/chan_handler.hpp"

namespace velorn::app::link::mic {

namespace ma = media::audio;

std::size_t mic_fanout_frame(MicCtl& ctl, ma::AudioEncoder& encoder, const ma::AudioFrame& frame) {
    struct Recipient {
        std::shared_ptr<ls::ChannelSink> sink;
        std::uint8_t channel;
    };
    std::vector<Recipient> to;
    {
        std::lock_guard lock(ctl.m_targets_mutex);
        for (const auto& [id, e] : ctl.m_targets)
            if (e.state == ShareState::Live && e.sink && e.channel && mic_peer_is_live(ctl, id))
                to.push_back({e.sink, *e.channel});
    }
    if (to.empty()) return 0;
    auto packet = ma::opus_encode_frame(encoder, frame.samples, frame.ts_us);
    if (!packet) return 0;
    std::vector<std::uint8_t> body;
    core::link::frame::link_record_write(
        {k_mic_record_packet, audio::audio_packet_record(packet->ts_us, packet->dur_us, packet->data)}, body);
    std::size_t sent = 0;
    for (const auto& r : to) {
        if (r.sink->buffered(r.channel) > k_mic_line_backlog) continue;  // a slow target loses this one
        if (r.sink->send(r.channel, 1, body)) ++sent;
    }
    return sent;
}

void mic_rx_attach(MicRx& rx, std::shared_ptr<ma::VmicFeed> feed) {
    std::lock_guard lock(rx.mutex);
    rx.feed = std::move(feed);
    rx.gaps = {};
    if (rx.feed && !rx.decoder)
        if (auto d = ma::opus_decoder_new(ma::AudioKind::Voice)) rx.decoder.emplace(std::move(*d));
}

void mic_rx_message(MicRx& rx, std::span<const std::uint8_t> body, std::uint8_t codec,
                    std::chrono::steady_clock::time_point now) {
    if (codec != 1) return;
    auto records = core::link::frame::link_record_read(body);
    if (!records) return;
    std::lock_guard lock(rx.mutex);
    if (!rx.feed || !rx.decoder) return;
    const auto channels = static_cast<unsigned>(rx.decoder->channels());
    (void)audio::audio_rx_decode_records(*rx.decoder, rx.gaps, rx.budget, now, *records, k_mic_record_packet,
                                         [&](std::vector<float>&& samples, std::uint64_t) {
                                             mic_downmix(samples, channels, rx.mono);
                                             std::lock_guard feed_lock(rx.feed->mutex);
                                             ma::jitter_push(rx.feed->jitter, rx.mono);  // full: oldest dropped
                                         });
}

}  // namespace velorn::app::link::mic
