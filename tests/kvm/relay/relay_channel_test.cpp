// The input channel's state machine: both handshakes end to end, frames dispatched to the injection
// thread and the controller, probes, batching and the control texts of the relay and of the reader.

#include <gtest/gtest.h>

#include "tests/kvm/relay/relay_fixture.hpp"

namespace relay_channel_test {
namespace {

using namespace velorn;
using namespace velorn::test::kvm_relay;
using namespace std::chrono_literals;

struct Ends {
    test::TestClock clock;
    Recorder ini_rec, res_rec;
    RelayChannel ini, res;

    explicit Ends(bool plain) {
        auto c = keyed_configs();
        ini = kvm_relay_new(c.initiator, plain, ini_rec.event_sink(), {}, clock);
        res = kvm_relay_new(c.responder, plain, res_rec.event_sink(), res_rec.controller_sink(), clock);
    }

    // The handshake up to both ends being ready, without carrying the initiator's first ping.
    Frames connect() {
        auto first = kvm_relay_handshake(ini);
        EXPECT_TRUE(first && *first);
        auto none = kvm_relay_handshake(res);
        EXPECT_TRUE(none && !*none);
        const Frames answer = expect_frames(kvm_relay_hello(res, **first));
        EXPECT_EQ(answer.size(), 1u);
        return expect_frames(kvm_relay_hello(ini, answer.at(0)));
    }
};

class BothModes : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Relay, BothModes, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? std::string("Plain") : std::string("Noise"); });

TEST_P(BothModes, TheResponderSeesTheHelloWithTheFirstDataFrameAndThePingComesBack) {
    Ends e(GetParam());
    const Frames after_hello = e.connect();
    EXPECT_TRUE(e.ini.ready());
    EXPECT_TRUE(e.res.ready());
    EXPECT_TRUE(e.res_rec.events_of<EvPeerHello>().empty());
    const auto ini_hello = e.ini_rec.events_of<EvPeerHello>();
    ASSERT_EQ(ini_hello.size(), 1u);
    EXPECT_EQ(ini_hello[0].hello.screens.at(0).w, 2560);
    ASSERT_EQ(after_hello.size(), 1u);  // the first ping
    EXPECT_EQ(e.ini.pings.size(), 1u);

    e.clock.advance(37ms);
    exchange(e.ini, e.res, after_hello);
    const auto res_hello = e.res_rec.events_of<EvPeerHello>();
    ASSERT_EQ(res_hello.size(), 1u);
    EXPECT_EQ(res_hello[0].hello.screens.at(0).w, 1920);
    const auto rtt = e.ini_rec.events_of<EvRoundTrip>();
    ASSERT_EQ(rtt.size(), 1u);
    EXPECT_EQ(rtt[0].ms, 37u);
    EXPECT_TRUE(e.ini.pings.empty());
    EXPECT_EQ(e.res_rec.injected_of<core::kvm::inject::InjectPingDone>(), 1u);
    EXPECT_EQ(e.res_rec.injected_of<core::kvm::inject::InjectFrameDone>(), 1u);
}

TEST_P(BothModes, InputGoesToTheInjectionThreadAndHandOverMessagesAlsoToTheController) {
    Ends e(GetParam());
    exchange(e.ini, e.res, e.connect());
    const std::vector<ki::InputMsg> sent{ki::Key{7, 0x04, ki::k_key_down}, ki::Enter{0, 100, 0, 0, ki::Point{5, 6}},
                                         ki::TextMsg{"hi"}, ki::Rel{3, -4}};
    exchange(e.ini, e.res, expect_frames(kvm_relay_queue_flush(e.ini, sent)));
    const auto injected = e.res_rec.injected_input();
    ASSERT_EQ(injected.size(), 3u);
    EXPECT_EQ(injected[0], sent[0]);
    EXPECT_EQ(injected[1], sent[1]);
    EXPECT_EQ(injected[2], sent[3]);
    const auto kept = e.res_rec.events_of<EvMessages>();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].messages, (std::vector<ki::InputMsg>{sent[1], sent[2]}));
}

TEST(RelayChannel, NoiseFramesThatWereAlteredOrOutOfShapeEndTheChannel) {
    Ends e(false);
    exchange(e.ini, e.res, e.connect());
    auto frames = expect_frames(kvm_relay_queue_flush(e.ini, std::vector<ki::InputMsg>{ki::Key{7, 4, 1}}));
    ASSERT_EQ(frames.size(), 1u);
    Bytes tampered = frames[0];
    tampered[10] ^= 0x01;
    EXPECT_EQ(kvm_relay_hello(e.res, tampered).error(), "decrypt_failed");
    EXPECT_EQ(kvm_relay_hello(e.res, Bytes{1}).error(), "bad_frame");
    EXPECT_EQ(kvm_relay_hello(e.res, Bytes{1, 3, 0}).error(), "bad_frame");
}

TEST(RelayChannel, ANoiseHandshakeWithTheWrongPeerKeyFails) {
    Ends e(false);
    auto other = keyed_configs();
    e.res.config.keys = other.responder.keys;
    auto first = kvm_relay_handshake(e.ini);
    ASSERT_TRUE(first && *first);
    ASSERT_TRUE(kvm_relay_handshake(e.res));
    EXPECT_EQ(kvm_relay_hello(e.res, **first).error(), "handshake_failed");
    EXPECT_FALSE(e.res.handshake.has_value());
}

// What a relay in the middle can do with the Noise road's messages: replay them, swap them, replay
// the handshake, or carry a handshake bound to another session. Each fails the channel, and nothing
// of it reaches the injection thread.
TEST(RelayChannel, ReplayedReorderedOrMisboundNoiseMessagesInjectNothing) {
    enum class Attack { replay, reorder, handshake_again, other_binding };
    for (const Attack attack : {Attack::replay, Attack::reorder, Attack::handshake_again, Attack::other_binding}) {
        Ends e(false);
        const auto label = static_cast<int>(attack);
        if (attack == Attack::other_binding) {
            e.res.config.binding = ki::kvm_binding_text("0f0e-5a", 11, 23);
            auto first = kvm_relay_handshake(e.ini);
            ASSERT_TRUE(first && *first);
            ASSERT_TRUE(kvm_relay_handshake(e.res));
            EXPECT_EQ(kvm_relay_hello(e.res, **first).error(), "handshake_failed");
            EXPECT_TRUE(e.res_rec.injected_input().empty());
            continue;
        }
        auto first = kvm_relay_handshake(e.ini);
        ASSERT_TRUE(first && *first);
        ASSERT_TRUE(kvm_relay_handshake(e.res));
        const Bytes message1 = **first;
        const Frames answer = expect_frames(kvm_relay_hello(e.res, message1));
        ASSERT_EQ(answer.size(), 1u);
        exchange(e.ini, e.res, expect_frames(kvm_relay_hello(e.ini, answer[0])));  // the first ping
        auto a = expect_frames(kvm_relay_queue_flush(e.ini, std::vector<ki::InputMsg>{ki::Key{7, 4, 1}}));
        auto b = expect_frames(kvm_relay_queue_flush(e.ini, std::vector<ki::InputMsg>{ki::Key{7, 5, 1}}));
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(b.size(), 1u);
        e.res_rec.injected.clear();
        TextResult<Frames> got;
        switch (attack) {
            case Attack::replay:
                ASSERT_TRUE(kvm_relay_hello(e.res, a[0]));
                e.res_rec.injected.clear();
                got = kvm_relay_hello(e.res, a[0]);
                break;
            case Attack::reorder:
                got = kvm_relay_hello(e.res, b[0]);
                break;
            default:
                got = kvm_relay_hello(e.res, message1);
                break;
        }
        ASSERT_FALSE(got) << label;
        EXPECT_EQ(got.error(), "decrypt_failed") << label;
        EXPECT_TRUE(e.res_rec.injected_input().empty()) << label;
    }
}

TEST(RelayChannel, PlainFramesBeforeTheHelloAreDroppedAndASecondHelloIsIgnored) {
    Ends e(true);
    ASSERT_TRUE(kvm_relay_handshake(e.res));
    const Bytes early = ki::kvm_frame_header(1, 0, ki::kvm_frame_encode(1, 0, std::vector<ki::InputMsg>{ki::Key{7, 4, 1}}));
    EXPECT_TRUE(expect_frames(kvm_relay_hello(e.res, early)).empty());
    EXPECT_TRUE(e.res_rec.injected_input().empty());
    const Bytes hello = ki::kvm_frame_header(1, 2, ki::kvm_hello_encode({1, 0, {}}));
    EXPECT_EQ(expect_frames(kvm_relay_hello(e.res, hello)).size(), 1u);  // its own hello
    EXPECT_TRUE(expect_frames(kvm_relay_hello(e.res, hello)).empty());
}

TEST(RelayChannel, PeerHellosAreCheckedForTheirVersion) {
    struct Case {
        Bytes hello;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases{{{0x02, 0x00, 0x0C, 0x01, 0x00}, "proto_version"},
                                  {{0x01, 0x00}, std::nullopt},
                                  {{0x01}, "hello"}};
    for (const auto& c : cases) {
        Ends e(true);
        ASSERT_TRUE(kvm_relay_handshake(e.res));
        auto r = kvm_relay_hello(e.res, ki::kvm_frame_header(1, 2, c.hello));
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(e.res.hello_done);
        }
    }
}

TEST(RelayChannel, APongWithoutARingEntryOnlyCountsAsPingDone) {
    Ends e(true);
    e.ini.controller = e.ini_rec.controller_sink();
    exchange(e.ini, e.res, e.connect());
    e.ini.pings.clear();
    const Bytes pong = ki::kvm_frame_header(1, 0, ki::kvm_frame_encode(9, 0, std::vector<ki::InputMsg>{ki::Ping{12345}}));
    EXPECT_TRUE(expect_frames(kvm_relay_hello(e.ini, pong)).empty());
    EXPECT_EQ(e.ini_rec.events_of<EvRoundTrip>().size(), 1u);  // only the first ping's
    EXPECT_EQ(e.ini_rec.injected_of<core::kvm::inject::InjectPingDone>(), 2u);
}

// Every answer to a frame's pings carries that frame's number: a frame packed with pings gets one
// answer, not a frame back for each of them.
TEST_P(BothModes, AFrameOfManyPingsIsAnsweredOnce) {
    Ends e(GetParam());
    exchange(e.ini, e.res, e.connect());
    e.res_rec.injected.clear();
    const Frames in = expect_frames(kvm_relay_queue_flush(e.ini, std::vector<ki::InputMsg>(2'000, ki::Ping{0})));
    ASSERT_EQ(in.size(), 1u);
    const Frames answers = expect_frames(kvm_relay_hello(e.res, in[0]));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(e.res_rec.injected_of<core::kvm::inject::InjectPingDone>(), 1u);
    e.ini.pings.push_back({e.ini.send_seq, e.clock.now()});
    EXPECT_TRUE(expect_frames(kvm_relay_hello(e.ini, answers[0])).empty());
    EXPECT_TRUE(e.ini.pings.empty());
}

TEST(RelayChannel, TheRingKeepsTheSixteenNewestPings) {
    Ends e(true);
    exchange(e.ini, e.res, e.connect());
    for (int i = 0; i < 17; ++i) ASSERT_TRUE(kvm_relay_ping(e.ini));
    ASSERT_EQ(e.ini.pings.size(), 16u);
    EXPECT_EQ(e.ini.pings.front().seq + 15, e.ini.pings.back().seq);
    EXPECT_EQ(e.ini.pings.back().seq, e.ini.send_seq);
    auto none = kvm_relay_ping(e.res);  // a responder never pings
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(RelayChannel, PlainFlushPutsClipboardKindsOnTheirChannelAfterTheInput) {
    Ends e(true);
    exchange(e.ini, e.res, e.connect());
    const std::vector<ki::InputMsg> msgs{ki::Key{7, 4, 1}, ki::ClipOffer{1, 10, 1, {}}, ki::Key{7, 4, 0}};
    const Frames frames = expect_frames(kvm_relay_queue_flush(e.ini, msgs));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0][0], 1);
    EXPECT_EQ(frames[1][0], 2);
    auto input = ki::kvm_frame_decode(std::span(frames[0]).subspan(2));
    ASSERT_TRUE(input);
    EXPECT_EQ(input->messages, (std::vector<ki::InputMsg>{msgs[0], msgs[2]}));
}

TEST(RelayChannel, MessagesOfANotReadyChannelAreDropped) {
    Ends e(false);
    EXPECT_TRUE(expect_frames(kvm_relay_queue_flush(e.ini, std::vector<ki::InputMsg>{ki::Key{7, 4, 1}})).empty());
    EXPECT_EQ(e.ini.send_seq, 0u);
}

TEST(RelayChannel, MotionIsSentAsFewRelStepsAfterTheQueue) {
    Ends e(true);
    e.ini.send_queue.push_back(ki::Key{7, 4, 1});
    kvm_relay_add_motion(e.ini, 70'000, 0);
    EXPECT_EQ(kvm_relay_take_queue(e.ini),
              (std::vector<ki::InputMsg>{ki::Key{7, 4, 1}, ki::Rel{32'767, 0}, ki::Rel{32'767, 0}, ki::Rel{4'466, 0}}));
    EXPECT_TRUE(kvm_relay_take_queue(e.ini).empty());
    kvm_relay_add_motion(e.ini, 2'000'000'000, -5);
    kvm_relay_add_motion(e.ini, 2'000'000'000, -40'000);
    EXPECT_EQ(e.ini.motion_x, 2'147'483'647);
    EXPECT_EQ(e.ini.motion_y, -40'005);
}

TEST(RelayChannel, PeerLeftForgetsThePeerAndReleasesTheInjectedInput) {
    Ends e(false);
    exchange(e.ini, e.res, e.connect());
    e.res.send_queue.push_back(ki::Key{7, 4, 1});
    auto r = kvm_relay_control(e.res, R"({"t":"peer_left"})", ControlOrigin::Wire);
    ASSERT_TRUE(r);
    EXPECT_FALSE(e.res.ready());
    EXPECT_TRUE(e.res.send_queue.empty());
    EXPECT_EQ(e.res_rec.injected_of<core::kvm::inject::InjectReset>(), 1u);
    EXPECT_EQ(e.res_rec.events_of<EvPeerLeft>().size(), 1u);
}

// A relay (or a link peer) that starts the handshake again without saying the peer left: what was
// injected under the old keys or hello is released before anything of the new one.
TEST_P(BothModes, AHandshakeStartedAgainReleasesTheInjectedInput) {
    Ends e(GetParam());
    exchange(e.ini, e.res, e.connect());
    exchange(e.ini, e.res, expect_frames(kvm_relay_queue_flush(e.ini, std::vector<ki::InputMsg>{ki::Key{7, 4, 1}})));
    ASSERT_EQ(e.res_rec.injected_input().size(), 1u);
    e.res_rec.injected.clear();
    ASSERT_TRUE(kvm_relay_control(e.res, R"({"t":"peer"})", ControlOrigin::Wire));
    EXPECT_EQ(e.res_rec.injected_of<core::kvm::inject::InjectReset>(), 1u);
    // The first start of a channel has nothing to release.
    Ends fresh(GetParam());
    ASSERT_TRUE(kvm_relay_control(fresh.res, R"({"t":"peer"})", ControlOrigin::Wire));
    EXPECT_EQ(fresh.res_rec.injected_of<core::kvm::inject::InjectReset>(), 0u);
}

struct ControlCase {
    const char* text;
    ControlOrigin origin;
    std::optional<std::string> error;
    std::optional<ControlEnd> end;
};

TEST(RelayChannel, ControlTextsOfTheRelayAndOfTheReader) {
    using O = ControlOrigin;
    const std::vector<ControlCase> cases{
        {R"({"t":"end"})", O::Wire, {}, ControlEnd{"ended", true}},
        {R"({"t":"end","reason":"not ok"})", O::Wire, {}, ControlEnd{"ended", true}},
        {R"({"t":"end","reason":"a.b"})", O::Wire, {}, ControlEnd{"ended", true}},
        {R"({"t":"end","reason":"  Busy "})", O::Wire, {}, ControlEnd{"busy", true}},
        {R"({"t":"end","reason":"Error"})", O::Wire, {}, ControlEnd{"error", true}},
        {R"({"t":"end","reason":"error"})", O::Wire, {}, ControlEnd{"ended", true}},
        {R"({"t":"end","reason":" RATE_limited "})", O::Wire, {}, ControlEnd{"rate_limited", true}},
        {R"({"t":"end","reason":"abcdefghijabcdefghijabcdefghijabc"})", O::Wire, {}, ControlEnd{"ended", true}},
        {R"({"t":"__close"})", O::Reader, "closed", {}},
        {R"({"t":"__close","reason":null})", O::Reader, "closed", {}},
        {R"({"t":"__close","reason":"bye"})", O::Reader, "closed", {}},
        {R"({"t":"__close","reason":"slow_consumer"})", O::Reader, "close:slow_consumer", {}},
        {R"({"t":"__close","reason":" Rate_Limited"})", O::Reader, "close:rate_limited", {}},
        {R"({"t":"__close","reason":"text_not_allowed"})", O::Reader, {}, ControlEnd{"text_not_allowed", false}},
        {R"({"t":"__close","reason":"frame_too_large"})", O::Reader, {}, ControlEnd{"frame_too_large", false}},
        {R"({"t":"__close","reason":"user"})", O::Reader, {}, ControlEnd{"user", true}},
        {R"({"t":"__error","msg":"ws: reset"})", O::Reader, "ws: reset", {}},
        {R"({"t":"__error","msg":7})", O::Reader, "ws closed", {}},
        // The same texts from the relay or a peer are nobody's notes.
        {R"({"t":"__close","reason":"user"})", O::Wire, {}, {}},
        {R"({"t":"__close"})", O::Wire, {}, {}},
        {R"({"t":"__error","msg":"x"})", O::Wire, {}, {}},
        {R"({"t":5})", O::Wire, {}, {}},
        {R"({"t":"bogus"})", O::Wire, {}, {}},
        {"not json", O::Reader, {}, {}},
        {"", O::Wire, {}, {}},
    };
    for (const auto& c : cases) {
        Ends e(false);
        auto r = kvm_relay_control(e.res, c.text, c.origin);
        if (c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), *c.error) << c.text;
            continue;
        }
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        if (c.end) {
            const auto* end = std::get_if<ControlEnd>(&*r);
            ASSERT_NE(end, nullptr) << c.text;
            EXPECT_EQ(end->reason, c.end->reason) << c.text;
            EXPECT_EQ(end->server_ended, c.end->server_ended) << c.text;
        } else {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(*r)) << c.text;
        }
    }
}

TEST(RelayChannel, WaitAndPeerStartTheHandshake) {
    Ends e(false);
    ASSERT_TRUE(kvm_relay_control(e.ini, R"({"t":"wait"})", ControlOrigin::Wire));
    EXPECT_EQ(e.ini_rec.events_of<EvWaiting>().size(), 1u);
    auto first = kvm_relay_control(e.ini, R"({"t":"peer"})", ControlOrigin::Wire);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<Bytes>(*first));
    auto res = kvm_relay_control(e.res, R"({"t":"peer"})", ControlOrigin::Wire);
    ASSERT_TRUE(res);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*res));
    EXPECT_TRUE(e.res.handshake.has_value());
    EXPECT_EQ(e.ini_rec.events_of<EvHandshakeStarted>().size(), 1u);
}

TEST(RelayChannel, CloseReasonTable) {
    EXPECT_EQ(kvm_relay_close_reason("  RATE_LIMITED \t"), (CloseReason{"rate_limited", true}));
    EXPECT_EQ(kvm_relay_close_reason("slow_consumer"), (CloseReason{"slow_consumer", true}));
    EXPECT_EQ(kvm_relay_close_reason("Key_Changed"), (CloseReason{"key_changed", false}));
    EXPECT_FALSE(kvm_relay_close_reason("bye"));
    EXPECT_FALSE(kvm_relay_close_reason("link_closed"));
    EXPECT_FALSE(kvm_relay_close_reason(""));
}

}  // namespace
}  // namespace relay_channel_test
