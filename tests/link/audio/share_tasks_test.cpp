// What the listening and sharing tasks put on and take from the audio channel: the packet record, a
// message of several, and the playout target a peer's sound gets by the link's path.

#include "app/src/link/audio/share_tasks.hpp"

#include <gtest/gtest.h>

#include "core/src/link/frame/link_record.hpp"

namespace share_tasks_test {

using namespace velorn::app::link::audio;
using velorn::core::link::noise_tcp::PathCode;

TEST(LinkAudioPackets, RecordRoundTripAndRefusals) {
    const std::vector<std::uint8_t> opus = {1, 2, 3};
    const auto rec = audio_packet_record(0x0102030405060708ull, 10'000, opus);
    ASSERT_EQ(rec.size(), 15u);
    EXPECT_EQ(rec[0], 0x08);  // little endian
    auto p = audio_packet_read(rec);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ts_us, 0x0102030405060708ull);
    EXPECT_EQ(p->dur_us, 10'000u);
    EXPECT_EQ(std::vector<std::uint8_t>(p->data.begin(), p->data.end()), opus);
    // An empty packet is still a packet; a short header or an oversized packet is not.
    EXPECT_TRUE(audio_packet_read(audio_packet_record(1, 10'000, {})));
    EXPECT_FALSE(audio_packet_read(std::vector<std::uint8_t>(11, 0)));
    EXPECT_FALSE(audio_packet_read(std::vector<std::uint8_t>(12 + 1501, 0)));
    EXPECT_TRUE(audio_packet_read(std::vector<std::uint8_t>(12 + 1500, 0)));
}

TEST(LinkAudioPackets, AMessageHoldsEachPacketAsItsOwnRecordInOrder) {
    namespace fr = velorn::core::link::frame;
    using velorn::app::link::media::audio::AudioPacket;
    const std::vector<AudioPacket> packets = {
        {{1, 2, 3}, 0x0102030405060708ull, 10'000},
        {{}, 20'000, 10'000},  // an empty packet is still a packet
        {std::vector<std::uint8_t>(1500, 0xAB), 30'000, 20'000},
    };
    std::vector<std::uint8_t> body = {9, 9, 9};  // a buffer used before: replaced, not appended to
    audio_packets_message(k_record_packet, packets, body);
    std::vector<std::uint8_t> expected;
    for (const auto& p : packets)
        fr::link_record_write({k_record_packet, audio_packet_record(p.ts_us, p.dur_us, p.data)}, expected);
    EXPECT_EQ(body, expected);
    auto records = fr::link_record_read(body);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        auto p = audio_packet_read((*records)[i].payload);
        ASSERT_TRUE(p) << i;
        EXPECT_EQ(p->ts_us, packets[i].ts_us);
        EXPECT_EQ(p->dur_us, packets[i].dur_us);
        EXPECT_EQ(std::vector<std::uint8_t>(p->data.begin(), p->data.end()), packets[i].data);
    }
    audio_packets_message(k_record_packet, {}, body);
    EXPECT_TRUE(body.empty());
}

TEST(LinkAudioPackets, PlayoutTargetByPath) {
    const std::pair<PathCode, std::uint32_t> cases[] = {
        {PathCode::Host, 40}, {PathCode::Srflx, 60},     {PathCode::Relay, 60},   {PathCode::Ws, 60},
        {PathCode::Bulk, 40}, {PathCode::LanDirect, 40}, {PathCode::Unknown, 60},
    };
    for (const auto& [path, ms] : cases)
        EXPECT_EQ(audio_jitter_target_ms(path), ms) << static_cast<int>(path);
}

}  // namespace share_tasks_test
