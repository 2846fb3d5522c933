// The microphone channel on fake links: one served peer at a time, the serving record of the current
// channel only, the sender's gate byte, and the serving peer's notices on the sending side.

#include "app/src/link/mic/channel.hpp"

#include <gtest/gtest.h>

#include "app/src/link/audio/open_params.hpp"
#include "app/src/link/audio/share_tasks.hpp"
#include "app/src/link/mic/stream.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "core/src/link/session/link_context.hpp"
#include "tests/support/fake_link.hpp"
#include "tests/support/temp_home.hpp"

namespace mic_channel_test {

using namespace velorn::app::link::mic;
using velorn::test::FakeLink;
namespace ls = velorn::core::link::session;
namespace cr = velorn::core::link::caps_registry;
namespace fr = velorn::core::link::frame;

class RecordSink final : public ls::ChannelSink {
  public:
    velorn::core::link::chan::ChanResult<void> send(std::uint8_t, std::uint8_t,
                                                    std::span<const std::uint8_t> body) override {
        if (auto r = fr::link_record_read(body)) records.insert(records.end(), r->begin(), r->end());
        return {};
    }
    std::size_t buffered(std::uint8_t) const override { return 0; }
    std::vector<fr::LinkRecord> records;
};

std::vector<std::uint8_t> message(const std::vector<fr::LinkRecord>& records) {
    std::vector<std::uint8_t> body;
    for (const auto& r : records) fr::link_record_write(r, body);
    return body;
}

fr::LinkRecord notice(const velorn::app::link::audio::StateRec& rec) {
    const auto text = velorn::app::link::audio::state_rec_write(rec);
    return {k_mic_record_state, {text.begin(), text.end()}};
}

class LinkMicChannel : public ::testing::Test {
  protected:
    void SetUp() override {
        MicDeps d;
        d.folder = dir.path();
        d.emit = [this](const nlohmann::ordered_json& v) { events.push_back(v); };
        d.list_links = [this] { return std::vector<std::shared_ptr<ls::LinkHandle>>(links.begin(), links.end()); };
        d.follow_mode = [this] { return follow; };
        d.start_serving = [this](std::shared_ptr<MicCtl>, MicServeStart s) {
            served.push_back(s);
            return std::shared_ptr<velorn::app::link::audio::AudioTask>{};
        };
        d.later = [this](std::chrono::milliseconds delay, std::function<void()> job) {
            delayed.emplace_back(delay, std::move(job));
        };
        d.start_session = [this](std::shared_ptr<MicCtl>, std::shared_ptr<ls::LinkHandle>,
                                 std::shared_ptr<velorn::app::link::audio::SessionHandle> session) {
            sessions.push_back(std::move(session));
        };
        d.now = [this] { return now; };
        ctl = mic_settings_load(std::move(d));
        mic_ctl_install(ctl);
    }
    void TearDown() override { mic_ctl_install(nullptr); }
    std::shared_ptr<FakeLink> add_link(std::int64_t device) {
        auto l = std::make_shared<FakeLink>(ls::PeerRecord{"dev" + std::to_string(device), "linux", "c", device});
        links.push_back(l);
        return l;
    }
    std::unique_ptr<ls::ChanHandler> accept(std::int64_t device) {
        auto h = mic_channel_service()->accept(ls::PeerRecord{"dev" + std::to_string(device), "linux", "c", device}, "");
        EXPECT_TRUE(h.has_value());
        return h ? std::move(*h) : nullptr;
    }
    ls::ChanContext context(std::int64_t device, std::uint8_t channel, std::shared_ptr<FakeLink> on = nullptr) {
        ls::ChanContext c;
        c.link = on;
        c.peer = {"dev" + std::to_string(device), "linux", "c", device};
        c.sink = sink;
        c.channel = channel;
        c.kind = k_kind_mic;
        return c;
    }

    velorn::test::TempDir dir;
    std::shared_ptr<MicCtl> ctl;
    std::vector<std::shared_ptr<FakeLink>> links;
    std::vector<nlohmann::ordered_json> events;
    std::vector<MicServeStart> served;
    // The target sessions started, in order.
    std::vector<std::shared_ptr<velorn::app::link::audio::SessionHandle>> sessions;
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> delayed;
    std::shared_ptr<RecordSink> sink = std::make_shared<RecordSink>();
    bool follow = false;
    std::chrono::steady_clock::time_point now{std::chrono::seconds(100)};
};

TEST_F(LinkMicChannel, OneServedPeerAtATime) {
    auto first = accept(9);
    first->on_open(context(9, 20));
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(mic_status_snapshot(*ctl).serving->device_id, 9);

    // Another peer: a "failed" notice naming the served peer, then the close with code 5 after 200 ms.
    // It came on the device's older session; the newer one is listed first.
    auto other = accept(2);
    auto newer = add_link(2);
    auto b = add_link(2);
    other->on_open(context(2, 21, b));
    ASSERT_EQ(sink->records.size(), 1u);
    EXPECT_EQ(sink->records[0].kind, k_mic_record_state);
    auto rec = velorn::app::link::audio::state_rec_read(
        std::string(sink->records[0].payload.begin(), sink->records[0].payload.end()));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->state, "failed");
    EXPECT_EQ(std::get<cr::CapUnsupported>(*rec->cap).reason,
              (cr::Reason{"mic_already_shared", {{"device", "dev9"}}}));
    ASSERT_EQ(delayed.size(), 1u);
    EXPECT_EQ(delayed[0].first, std::chrono::milliseconds(200));
    delayed[0].second();
    EXPECT_EQ(b->closed, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{21, 5}}));
    EXPECT_TRUE(newer->closed.empty()) << "closed on the device's newer session";
    EXPECT_EQ(served.size(), 1u);

    // The same peer again: accepted, its record replaced; the old channel's close leaves the new one open.
    auto again = accept(9);
    again->on_open(context(9, 22));
    ASSERT_EQ(served.size(), 2u);
    EXPECT_NE(served[1].token, served[0].token);
    first->on_close(ls::CloseCause::peer(0));
    {
        std::lock_guard lock(ctl->m_serving_mutex);
        ASSERT_TRUE(ctl->m_serving);
        EXPECT_EQ(ctl->m_serving->channel, std::optional<std::uint8_t>(22));
    }
    again->on_close(ls::CloseCause::peer(0));
    std::lock_guard lock(ctl->m_serving_mutex);
    EXPECT_FALSE(ctl->m_serving->channel);
}

// Two peers asking before either channel opened: the first accepted holds the place, the other is
// refused as if the first were served, and the first's serving is never taken from it.
TEST_F(LinkMicChannel, TwoPeersAskingBeforeEitherOpensGetOneServing) {
    auto first = accept(9);
    auto second = accept(2);
    auto b = add_link(2);
    first->on_open(context(9, 20));
    second->on_open(context(2, 21));
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].peer.device_id, 9);
    EXPECT_EQ(mic_status_snapshot(*ctl).serving->device_id, 9);
    ASSERT_EQ(sink->records.size(), 1u);
    auto rec = velorn::app::link::audio::state_rec_read(
        std::string(sink->records[0].payload.begin(), sink->records[0].payload.end()));
    ASSERT_TRUE(rec);
    EXPECT_EQ(std::get<cr::CapUnsupported>(*rec->cap).reason, (cr::Reason{"mic_already_shared", {{"device", "dev9"}}}));

    // A place held by a request whose channel never opened goes with its handler.
    first->on_close(ls::CloseCause::peer(0));
    {
        std::lock_guard lock(ctl->m_serving_mutex);
        ctl->m_serving.reset();
    }
    auto never = accept(7);
    never.reset();
    auto later = accept(3);
    later->on_open(context(3, 22));
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[1].peer.device_id, 3);
}

TEST_F(LinkMicChannel, GateBytesSetTheActivityFlag) {
    auto h = accept(9);
    h->on_open(context(9, 20));
    ASSERT_EQ(served.size(), 1u);
    auto& active = *served[0].active;
    EXPECT_TRUE(active.load());
    (void)h->on_message(message({{k_mic_record_gate, {0}}, {k_mic_record_gate, {}}}), 1);
    EXPECT_FALSE(active.load()) << "an empty payload leaves the flag";
    (void)h->on_message(message({{k_mic_record_gate, {0}}, {k_mic_record_gate, {7}}}), 1);
    EXPECT_TRUE(active.load()) << "the last record counts";
    (void)h->on_message(message({{k_mic_record_gate, {0}}}), 2);
    EXPECT_TRUE(active.load()) << "another codec carries no records";
    const std::uint8_t garbage[] = {0xB5, 0xff, 0xff, 0xff, 0x7f, 0};
    (void)h->on_message(garbage, 1);
    EXPECT_TRUE(active.load());
}

// A peer flooding the served channel with packets gets a few times real time decoded, the rest
// dropped undecoded; a peer that sends at real time loses nothing.
TEST_F(LinkMicChannel, APacketFloodIsDecodedAtAFewTimesRealTimeAtMost) {
    namespace ma = velorn::app::link::media::audio;
    auto h = accept(9);
    h->on_open(context(9, 20));
    ASSERT_EQ(served.size(), 1u);
    auto feed = std::make_shared<ma::VmicFeed>();
    mic_rx_attach(*served[0].rx, feed);
    auto enc = ma::opus_encoder_new(ma::AudioKind::Voice);
    ASSERT_TRUE(enc);
    const std::vector<float> silence(480, 0.0f);
    std::uint64_t next = 0;  // the next packet's index
    // `messages` messages of `per` packets in order, `step` apart on the clock: the blocks decoded.
    auto send = [&](std::size_t messages, std::size_t per, std::chrono::milliseconds step) {
        std::size_t blocks = 0;
        for (std::size_t m = 0; m < messages; ++m) {
            std::vector<fr::LinkRecord> records;
            for (std::size_t i = 0; i < per; ++i, ++next) {
                auto p = ma::opus_encode_frame(*enc, silence, next * 10'000);
                records.push_back({k_mic_record_packet, velorn::app::link::audio::audio_packet_record(
                                                            p->ts_us, p->dur_us, p->data)});
            }
            (void)h->on_message(message(records), 1);
            std::lock_guard lock(feed->mutex);
            blocks += feed->jitter.queue.size() / 480;
            ma::jitter_reset(feed->jitter);
            now += step;
        }
        return blocks;
    };
    const struct {
        const char* what;
        std::size_t messages, per;
        std::chrono::milliseconds step, wait_after;
        std::size_t blocks;
    } cases[] = {
        {"800 packets at one instant: the credit's 50", 100, 8, std::chrono::milliseconds(0),
         std::chrono::milliseconds(100), 50},
        {"100 ms later: four times that", 100, 8, std::chrono::milliseconds(0), std::chrono::seconds(10), 40},
        {"ten seconds later the credit is full again, no more", 100, 8, std::chrono::milliseconds(0),
         std::chrono::seconds(10), 50},
        {"a packet every 10 ms: all of them", 300, 1, std::chrono::milliseconds(10), std::chrono::milliseconds(0),
         300},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(send(c.messages, c.per, c.step), c.blocks) << c.what;
        now += c.wait_after;
    }
}

TEST_F(LinkMicChannel, ServingPeerNotices) {
    follow = true;
    add_link(1);
    mic_settings_set(*ctl, {true, {1}}, false);
    using velorn::app::link::audio::StateRec;
    // Not admitted (follow, no focus): gated, with the peer's `via`.
    mic_target_on_message(*ctl, 1, message({notice(StateRec{"live", std::nullopt, {{"via", "pulse_null_sink"}}})}), 1);
    auto st = mic_status_snapshot(*ctl);
    ASSERT_EQ(st.targets.size(), 1u);
    EXPECT_EQ(st.targets[0].state, ShareState::Gated);
    EXPECT_EQ(st.targets[0].via, std::optional<std::string>("pulse_null_sink"));

    // Undecodable notices and other words change nothing.
    const std::string junk = R"({"state": 5})";
    mic_target_on_message(*ctl, 1,
                          message({{k_mic_record_state, {junk.begin(), junk.end()}},
                                   notice(StateRec{"paused", std::nullopt, {}})}),
                          1);
    EXPECT_EQ(mic_status_snapshot(*ctl).targets[0].state, ShareState::Gated);

    // "failed" without a cap: "mic_failed", a passing failure retried after 60 s.
    mic_target_on_message(*ctl, 1, message({notice(StateRec{"failed", std::nullopt, {}})}), 1);
    st = mic_status_snapshot(*ctl);
    EXPECT_EQ(st.targets[0].state, ShareState::Failed);
    EXPECT_EQ(std::get<cr::CapUnsupported>(*st.targets[0].cap).reason, (cr::Reason{"mic_failed", {}}));
    EXPECT_EQ(ctl->m_not_before.at(1), now + std::chrono::seconds(60));
    ASSERT_FALSE(delayed.empty());
    EXPECT_EQ(delayed.back().first, std::chrono::seconds(60));
    now += std::chrono::seconds(60);
    delayed.back().second();
    EXPECT_EQ(mic_status_snapshot(*ctl).targets[0].state, ShareState::Connecting);
}

TEST_F(LinkMicChannel, AFloodOfNoticesInOneMessageCountsOnce) {
    add_link(1);
    mic_settings_set(*ctl, {true, {1}}, false);
    using velorn::app::link::audio::StateRec;
    auto flood = [](const StateRec& rec) { return message(std::vector<fr::LinkRecord>(500, notice(rec))); };
    auto events_before = events.size();
    mic_target_on_message(*ctl, 1, flood(StateRec{"live", std::nullopt, {}}), 1);
    EXPECT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(mic_status_snapshot(*ctl).targets[0].state, ShareState::Live);

    // One failure, and a "live" after it in the same message does not bring the target back.
    const auto delayed_before = delayed.size();
    auto body = flood(StateRec{"failed", std::nullopt, {}});
    const auto live = message({notice(StateRec{"live", std::nullopt, {}})});
    body.insert(body.end(), live.begin(), live.end());
    mic_target_on_message(*ctl, 1, body, 1);
    EXPECT_EQ(mic_status_snapshot(*ctl).targets[0].state, ShareState::Failed);
    EXPECT_EQ(delayed.size(), delayed_before + 1);
}

// A serving peer sending a notice in every message: the windows hear of the first at once and of the
// rest once at the spacing's end.
TEST_F(LinkMicChannel, NoticesInEveryMessageReachTheWindowsOnceASpacing) {
    add_link(1);
    mic_settings_set(*ctl, {true, {1}}, false);
    using velorn::app::link::audio::StateRec;
    const auto events_before = events.size();
    const auto delayed_before = delayed.size();
    for (int i = 0; i < 1000; ++i)
        mic_target_on_message(
            *ctl, 1, message({notice(StateRec{"live", std::nullopt, {{"via", std::to_string(i)}}})}), 1);
    EXPECT_EQ(events.size(), events_before + 1);
    ASSERT_EQ(delayed.size(), delayed_before + 1);
    EXPECT_LE(delayed.back().first, k_mic_peer_status_spacing);
    now += k_mic_peer_status_spacing;
    auto flush = std::move(delayed.back().second);
    delayed.pop_back();
    flush();
    ASSERT_EQ(events.size(), events_before + 2);
    EXPECT_EQ(events.back(), mic_status_value(mic_status_snapshot(*ctl)));
    EXPECT_EQ(mic_status_snapshot(*ctl).targets[0].via, std::optional<std::string>("999"));
}

// A target channel's close ends the target session that opened it, whoever closed it, this side's end
// of the whole link session among them, and holds a new one off for 5 s; the close of a session that
// had stopped leaves the device's newer session alone.
TEST_F(LinkMicChannel, AChannelCloseEndsOnlyTheTargetSessionItBelongsTo) {
    struct Case {
        const char* what;
        ls::CloseCause cause;
        bool restarted;  // the session stopped and a new one started before its channel's close came
    };
    const Case cases[] = {
        {"the peer closed it", ls::CloseCause::peer(0), false},
        {"this side ended the link session", ls::CloseCause::local(), false},
        {"a stopped session's own close", ls::CloseCause::local(), true},
        {"a stopped session's close by the peer", ls::CloseCause::peer(0), true},
    };
    follow = true;
    add_link(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        now += std::chrono::seconds(10);  // past an earlier case's back-off
        mic_settings_set(*ctl, {true, {}}, false);
        ASSERT_EQ(mic_status_snapshot(*ctl).targets.size(), 1u);
        auto first = sessions.back();
        auto h = mic_target_handler(ctl, 1, first);
        if (c.restarted) {
            mic_settings_set(*ctl, {false, {}}, false);
            EXPECT_TRUE(first->stopped());
            mic_settings_set(*ctl, {true, {}}, false);
            ASSERT_NE(sessions.back(), first);
        }
        const auto current = sessions.back();
        delayed.clear();
        h->on_close(c.cause);  // the end is handled off the link's thread
        for (auto& [delay, job] : std::exchange(delayed, {})) job();
        if (c.restarted) {
            EXPECT_EQ(mic_status_snapshot(*ctl).targets.size(), 1u);
            EXPECT_FALSE(current->stopped());
            std::lock_guard lock(ctl->m_targets_mutex);
            auto it = ctl->m_targets.find(1);
            EXPECT_TRUE(it != ctl->m_targets.end() && it->second.session == current);
        } else {
            EXPECT_TRUE(mic_status_snapshot(*ctl).targets.empty());
            EXPECT_TRUE(first->stopped());
            mic_session_run(*ctl);
            EXPECT_TRUE(mic_status_snapshot(*ctl).targets.empty()) << "5 s back-off";
            now += std::chrono::seconds(5);
            mic_session_run(*ctl);
            EXPECT_EQ(mic_status_snapshot(*ctl).targets.size(), 1u);
        }
        mic_settings_set(*ctl, {false, {}}, false);
    }
}

}  // namespace mic_channel_test
