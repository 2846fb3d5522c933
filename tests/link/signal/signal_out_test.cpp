#include "core/src/link/signal/signal_out.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/test_clock.hpp"

namespace velorn::core::link::signal {
namespace {

using namespace std::chrono_literals;

struct Recorded {
    std::string event;
    nlohmann::ordered_json payload;
};

class SignalOutTest : public ::testing::Test {
protected:
    std::shared_ptr<const ctx::Emitter> emitter = std::make_shared<const ctx::Emitter>(
        [this](std::string_view event, const nlohmann::ordered_json& payload) { sent.push_back({std::string(event), payload}); });
    test::TestClock clock;
    std::vector<Recorded> sent;
};

// An offer whose compact JSON text is exactly `bytes` long.
SigOffer offer_of_size(std::size_t bytes) {
    const std::size_t frame = std::string(R"({"t":"offer","sdp":""})").size();
    return SigOffer{std::string(bytes - frame, 'x')};
}

TEST_F(SignalOutTest, EmitsTheMessageWithItsSession) {
    SignalOut out(emitter, clock);
    ASSERT_TRUE(out.send("s-1", SigIce{"cand", std::nullopt, std::nullopt}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, "link:signal-out");
    // Members in the order the front end and the service read them.
    EXPECT_EQ(sent[0].payload.dump(),
              R"({"sessionId":"s-1","payload":{"t":"candidate","candidate":"cand","sdpMid":null,"sdpMLineIndex":null}})");
    ASSERT_TRUE(out.send("s-2", SigOffer{"v=0"}));
    EXPECT_EQ(sent[1].payload.dump(), R"({"sessionId":"s-2","payload":{"t":"offer","sdp":"v=0"}})");
}

TEST_F(SignalOutTest, RefusesAMessageOverTheSizeLimit) {
    SignalOut out(emitter, clock);
    EXPECT_TRUE(out.send("s", offer_of_size(k_signal_max_bytes)));
    auto refused = out.send("s", offer_of_size(k_signal_max_bytes + 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_text(), "too_large");
    EXPECT_EQ(out.send("s", SigOffer{std::string("\xff\xfe")}).error().to_text(), "too_large");
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(SignalOutTest, Allows180MessagesInAnyTenSeconds) {
    SignalOut out(emitter, clock);
    for (int i = 0; i < 180; ++i) {
        ASSERT_TRUE(out.send("s", SigAnswer{"a"})) << i;
        clock.advance(50ms);  // 180 messages over 9 s
    }
    auto refused = out.send("s", SigAnswer{"a"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_text(), "rate_limited");
    // A too-large message is not counted either way.
    EXPECT_EQ(out.send("s", offer_of_size(k_signal_max_bytes + 1)).error().to_text(), "too_large");
    clock.advance(1s - 1ms);  // the oldest is 9.999 s old
    EXPECT_FALSE(out.send("s", SigAnswer{"a"}));
    clock.advance(1ms);
    EXPECT_TRUE(out.send("s", SigAnswer{"a"}));
    EXPECT_FALSE(out.send("s", SigAnswer{"a"}));
    EXPECT_EQ(sent.size(), 181u);

    // Each session has its own window.
    SignalOut other(emitter, clock);
    EXPECT_TRUE(other.send("t", SigAnswer{"a"}));
}

}  // namespace
}  // namespace velorn::core::link::signal
