// A peer's packet records decoded per message: the bound on one message, gap repair and late packets.

#include "app/src/link/audio/rx_decode.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "app/src/link/audio/share_tasks.hpp"

namespace rx_decode_test {

using namespace velorn::app::link::audio;
namespace ma = velorn::app::link::media::audio;
namespace fr = velorn::core::link::frame;

constexpr std::uint8_t k_kind = k_record_packet;

fr::LinkRecord packet_at(ma::AudioEncoder& enc, std::uint64_t ts_us) {
    std::vector<float> stereo(960);
    for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    auto p = ma::opus_encode_frame(enc, stereo, ts_us);
    EXPECT_TRUE(p);
    return {k_kind, audio_packet_record(ts_us, 10'000, p ? p->data : std::vector<std::uint8_t>{})};
}

TEST(LinkAudioRxDecode, OneMessageIsBoundedAndGapsAreRepaired) {
    auto enc = ma::opus_encoder_new(ma::AudioKind::System);
    ASSERT_TRUE(enc);
    struct Case {
        const char* what;
        std::vector<std::uint64_t> ts;  // packet time stamps of one message, after a first at 0
        std::vector<std::uint64_t> blocks;  // the time stamps of the decoded blocks
        bool late;
    };
    std::vector<std::uint64_t> burst_ts, burst_blocks;
    for (std::uint64_t i = 1; i <= 40; ++i) burst_ts.push_back(i * 10'000);
    for (std::uint64_t i = 1; i <= k_rx_packets_per_message; ++i) burst_blocks.push_back(i * 10'000);
    const std::vector<Case> cases = {
        {"forty packets in one message: the first eight decoded", burst_ts, burst_blocks, false},
        {"one missing: its copy from FEC, then the packet", {20'000}, {20'000, 20'000}, false},
        {"a repeat of the first is late", {0}, {}, true},
        {"a jump ahead plays on, more than a second back resyncs", {2'000'000, 900'000}, {2'000'000, 900'000}, false},
    };
    for (const auto& c : cases) {
        auto dec = ma::opus_decoder_new(ma::AudioKind::System);
        ASSERT_TRUE(dec);
        ma::RxGapState gaps;
        RxDecodeBudget budget;
        const std::chrono::steady_clock::time_point now{};
        std::vector<std::uint64_t> seen;
        auto each = [&](std::vector<float>&& samples, std::uint64_t ts) {
            EXPECT_EQ(samples.size(), 960u) << c.what;
            seen.push_back(ts);
        };
        (void)audio_rx_decode_records(*dec, gaps, budget, now, {packet_at(*enc, 0)}, k_kind, each);
        seen.clear();
        std::vector<fr::LinkRecord> records;
        for (auto ts : c.ts) records.push_back(packet_at(*enc, ts));
        records.push_back({0xB0, {'{', '}'}});  // another kind is left alone
        EXPECT_EQ(audio_rx_decode_records(*dec, gaps, budget, now, records, k_kind, each), c.late) << c.what;
        EXPECT_EQ(seen, c.blocks) << c.what;
    }
}

}  // namespace rx_decode_test
