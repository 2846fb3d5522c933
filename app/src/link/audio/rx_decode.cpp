// Decoding the packet records of one message.

#include "app/src/link/audio/rx_decode.hpp"

#include <algorithm>

#include "app/src/link/audio/share_tasks.hpp"

namespace velorn::app::link::audio {

namespace ma = media::audio;

namespace {

void rx_budget_refill(RxDecodeBudget& budget, std::chrono::steady_clock::time_point now) {
    if (budget.last && now > *budget.last) {
        const auto passed = std::chrono::duration_cast<std::chrono::microseconds>(now - *budget.last).count();
        const std::int64_t max = k_rx_credit_max.count();
        budget.credit_us = std::min(max, budget.credit_us + std::min(passed, max) * k_rx_speed_factor);
    }
    if (!budget.last || now > *budget.last) budget.last = now;
}

}  // namespace

bool audio_rx_decode_records(ma::AudioDecoder& decoder, ma::RxGapState& gaps, RxDecodeBudget& budget,
                             std::chrono::steady_clock::time_point now,
                             const std::vector<core::link::frame::LinkRecord>& records, std::uint8_t kind,
                             const std::function<void(std::vector<float>&&, std::uint64_t ts_us)>& each) {
    rx_budget_refill(budget, now);
    const std::int64_t per_second = std::int64_t{ma::k_opus_rate} * std::max(decoder.channels(), 1);
    const auto late_before = gaps.late_count;
    std::size_t packets = 0;
    for (const auto& r : records) {
        if (r.kind != kind) continue;
        if (++packets > k_rx_packets_per_message) break;
        auto p = audio_packet_read(r.payload);
        if (!p) continue;
        for (const auto step : ma::audio_rx_gap_check(gaps, p->ts_us, p->dur_us)) {
            if (budget.credit_us < k_rx_block_min.count()) {
                ++budget.dropped;
                continue;
            }
            auto samples = step == ma::DecodeStep::Conceal
                               ? ma::opus_decode_packet(decoder, {}, false)
                               : ma::opus_decode_packet(decoder, p->data, step == ma::DecodeStep::Fec);
            const auto given = static_cast<std::int64_t>(samples.size()) * 1'000'000 / per_second;
            budget.credit_us -= std::max<std::int64_t>(given, k_rx_block_min.count());
            each(std::move(samples), p->ts_us);
        }
    }
    return gaps.late_count != late_before;
}

}  // namespace velorn::app::link::audio
