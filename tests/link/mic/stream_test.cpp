// One encode for all the targets that hear the microphone now, and the bounded decode of a peer's
// packets into the virtual microphone's feed.

#include "app/src/link/mic/stream.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "app/src/link/audio/share_tasks.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "tests/support/fake_link.hpp"
#include "tests/support/temp_home.hpp"

namespace mic_stream_test {

using namespace velorn::app::link::mic;
namespace ls = velorn::core::link::session;
namespace fr = velorn::core::link::frame;
namespace ma = velorn::app::link::media::audio;

class PacketSink final : public ls::ChannelSink {
  public:
    velorn::core::link::chan::ChanResult<void> send(std::uint8_t channel, std::uint8_t,
                                                    std::span<const std::uint8_t> body) override {
        if (auto r = fr::link_record_read(body))
            for (auto& rec : *r) packets.emplace_back(channel, std::move(rec));
        return {};
    }
    std::size_t buffered(std::uint8_t) const override { return backlog; }
    std::vector<std::pair<std::uint8_t, fr::LinkRecord>> packets;
    std::size_t backlog = 0;
};

ma::AudioFrame tone(std::size_t index, float hz = 440.0f) {
    ma::AudioFrame f;
    f.channels = 1;
    f.ts_us = index * 10'000;
    for (std::size_t i = 0; i < 480; ++i)
        f.samples.push_back(
            0.4f * std::sin(2.0f * 3.14159265f * hz * static_cast<float>(index * 480 + i) / 48000.0f));
    return f;
}

class LinkMicStream : public ::testing::Test {
  protected:
    void SetUp() override {
        MicDeps d;
        d.folder = dir.path();
        d.follow_mode = [this] { return follow; };
        ctl = mic_settings_load(std::move(d));
    }
    void add_target(std::int64_t id, ShareState state, std::shared_ptr<PacketSink> sink,
                    std::uint8_t channel) {
        MicTargetEntry e;
        e.state = state;
        e.sink = std::move(sink);
        e.channel = channel;
        ctl->m_targets.emplace(id, std::move(e));
    }
    velorn::test::TempDir dir;
    std::shared_ptr<MicCtl> ctl;
    bool follow = false;
};

TEST_F(LinkMicStream, OnlyLiveAdmittedTargetsGetThePacket) {
    auto a = std::make_shared<PacketSink>();
    auto b = std::make_shared<PacketSink>();
    auto c = std::make_shared<PacketSink>();
    add_target(1, ShareState::Live, a, 11);
    add_target(2, ShareState::Live, b, 12);        // not admitted in follow mode without focus
    add_target(3, ShareState::Connecting, c, 13);  // no "live" notice yet
    follow = true;
    mic_set_view_focus(*ctl, 1);
    a->packets.clear();
    b->packets.clear();
    c->packets.clear();
    auto enc = ma::opus_encoder_new(ma::AudioKind::Voice);
    ASSERT_TRUE(enc);
    EXPECT_EQ(mic_fanout_frame(*ctl, *enc, tone(0)), 1u);
    ASSERT_EQ(a->packets.size(), 1u);
    EXPECT_EQ(a->packets[0].first, 11);
    EXPECT_EQ(a->packets[0].second.kind, k_mic_record_packet);
    auto p = velorn::app::link::audio::audio_packet_read(a->packets[0].second.payload);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->dur_us, 10'000u);
    EXPECT_TRUE(b->packets.empty());
    EXPECT_TRUE(c->packets.empty());

    EXPECT_EQ(ctl->m_targets.at(2).state, ShareState::Gated);  // the focus change re-gated it

    // Mix mode, after B's next "live" notice: both get the same packet of one encode; a target behind
    // on its line does not.
    follow = false;
    ctl->m_targets.at(2).state = ShareState::Live;
    b->backlog = k_mic_line_backlog + 1;
    EXPECT_EQ(mic_fanout_frame(*ctl, *enc, tone(1)), 1u);
    b->backlog = 0;
    EXPECT_EQ(mic_fanout_frame(*ctl, *enc, tone(2)), 2u);
    ASSERT_EQ(b->packets.size(), 1u);
    EXPECT_EQ(a->packets.back().second.payload, b->packets.back().second.payload);
}

TEST_F(LinkMicStream, NothingIsEncodedWithoutARecipient) {
    auto a = std::make_shared<PacketSink>();
    add_target(1, ShareState::Gated, a, 11);
    auto enc = ma::opus_encoder_new(ma::AudioKind::Voice);
    ASSERT_TRUE(enc);
    EXPECT_EQ(mic_fanout_frame(*ctl, *enc, tone(0)), 0u);
    EXPECT_TRUE(a->packets.empty());
    // A frame of the wrong length is dropped, the next goes out.
    ctl->m_targets.at(1).state = ShareState::Live;
    auto bad = tone(1);
    bad.samples.resize(100);
    EXPECT_EQ(mic_fanout_frame(*ctl, *enc, bad), 0u);
    EXPECT_EQ(mic_fanout_frame(*ctl, *enc, tone(2)), 1u);
}

std::vector<std::uint8_t> packets_message(ma::AudioEncoder& enc, std::size_t first, std::size_t count) {
    std::vector<std::uint8_t> body;
    for (std::size_t i = first; i < first + count; ++i) {
        auto p = ma::opus_encode_frame(enc, tone(i).samples, i * 10'000);
        fr::link_record_write({k_mic_record_packet,
                               velorn::app::link::audio::audio_packet_record(p->ts_us, p->dur_us, p->data)},
                              body);
    }
    return body;
}

std::size_t feed_level(ma::VmicFeed& feed) {
    std::lock_guard lock(feed.mutex);
    return feed.jitter.queue.size();
}

TEST_F(LinkMicStream, PacketsReachTheFeedOnlyOnceAttached) {
    auto enc = ma::opus_encoder_new(ma::AudioKind::Voice);
    ASSERT_TRUE(enc);
    MicRx rx;
    mic_rx_message(rx, packets_message(*enc, 0, 2), 1);  // no feed yet: dropped
    auto feed = std::make_shared<ma::VmicFeed>();
    mic_rx_attach(rx, feed);
    mic_rx_message(rx, packets_message(*enc, 2, 2), 1);
    EXPECT_EQ(feed_level(*feed), 960u);
    mic_rx_message(rx, packets_message(*enc, 4, 1), 0);  // another codec: not records
    EXPECT_EQ(feed_level(*feed), 960u);
    mic_rx_attach(rx, nullptr);
    mic_rx_message(rx, packets_message(*enc, 5, 1), 1);
    EXPECT_EQ(feed_level(*feed), 960u);
}

TEST_F(LinkMicStream, HostilePacketsAreBoundedBeforeDecoding) {
    auto enc = ma::opus_encoder_new(ma::AudioKind::Voice);
    ASSERT_TRUE(enc);
    auto feed = std::make_shared<ma::VmicFeed>();
    MicRx rx;
    mic_rx_attach(rx, feed);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> body;
        std::size_t level;
    };
    std::vector<std::uint8_t> oversized, garbage, burst;
    fr::link_record_write({k_mic_record_packet, velorn::app::link::audio::audio_packet_record(
                                                    0, 10'000, std::vector<std::uint8_t>(1501, 7))},
                          oversized);
    fr::link_record_write({k_mic_record_packet, {1, 2, 3}}, garbage);  // shorter than its header
    burst = packets_message(*enc, 0, 40);
    const std::vector<Case> cases = {
        {"a packet above 1500 bytes", oversized, 0},
        {"a record shorter than its header", garbage, 0},
        {"not records at all", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0},
        {"forty packets in one message: eight decoded", burst, 8 * 480},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(feed->mutex);
            ma::jitter_reset(feed->jitter);
        }
        mic_rx_attach(rx, feed);
        mic_rx_message(rx, c.body, 1);
        EXPECT_EQ(feed_level(*feed), c.level) << c.what;
    }
    // A long stream keeps the feed bounded: old frames go, the buffer does not grow.
    for (std::size_t i = 0; i < 50; ++i) mic_rx_message(rx, packets_message(*enc, 100 + i * 8, 8), 1);
    EXPECT_LE(feed_level(*feed), 5760u);
}

}  // namespace mic_stream_test
