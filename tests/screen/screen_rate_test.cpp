// The screen bitrate: start tables by path and monitor count, the reset when captures come and go, and
// the feedback rules (loss, round trip against its recent minimum, bandwidth cap, key-frame requests).

#include <gtest/gtest.h>

#include <vector>

#include "app/src/link/media/rate/screen_rate.hpp"

namespace velorn::app::link::media::rate {
namespace screen_rate_test {

using namespace std::chrono_literals;

class FixedFeedback : public mt::VideoTrackInput {
  public:
    bool push(const mt::Nv12Picture&) override { return true; }
    mt::SendFeedback feedback(std::uint64_t* version) const override {
        if (version) *version = m_version;
        return m_value;
    }
    std::string track_id() const override { return "video:t"; }
    void publish(mt::SendFeedback value) {
        m_value = value;
        ++m_version;
    }

  private:
    mt::SendFeedback m_value;
    std::uint64_t m_version = 0;
};

class Capture : public RateCapture {
  public:
    Capture(std::uint8_t path, std::uint32_t n, Clock::time_point now)
        : state(rate_state_new(path, n, first_bitrate(path, n), now)) {}
    RateState& rate() override { return state; }
    const mt::VideoTrackInput* feedback() const override { return &input; }
    void set_bitrate(std::uint32_t kbps) override { told.push_back(kbps); }
    void request_key_frame() override { ++keys; }

    RateState state;
    FixedFeedback input;
    std::vector<std::uint32_t> told;
    int keys = 0;
};

TEST(ScreenRate, StartTablesByPathAndMonitorCount) {
    struct Row {
        std::uint8_t path;
        std::uint32_t n;
        std::uint32_t first;
        std::uint32_t ceiling;
    };
    const Row rows[] = {
        {1, 2, 6000, 7500},     // srflx: a host pair between public addresses is srflx, divided too
        {1, 3, 4000, 5000},   {2, 4, 1500, 2000},  // relay
        {0, 1, 25000, 60000}, {0, 4, 25000, 60000}, {4, 3, 25000, 60000}, {5, 2, 25000, 60000},
        {255, 1, 4000, 8000}, {1, 20, 1500, 750},  // floors: 1500 to start, 500 running
        {3, 1, 1500, 500},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(first_bitrate(r.path, r.n), r.first) << int(r.path) << " x" << r.n;
        EXPECT_EQ(running_ceiling(r.path, r.n), r.ceiling) << int(r.path) << " x" << r.n;
    }
    const auto now = Clock::now();
    EXPECT_EQ(rate_state_new(3, 1, first_bitrate(3, 1), now).applied, 500u) << "lowered to the running ceiling";
}

TEST(ScreenRate, ResetRaisesTheCeilingOfTheSurvivorAndKeepsItsBitrate) {
    const auto now = Clock::now();
    Capture a(1, 2, now);
    Capture b(1, 2, now);
    std::vector<RateCapture*> both{&a, &b};
    rate_reset(both, 1, now);
    EXPECT_TRUE(a.told.empty());
    std::vector<RateCapture*> one{&a};
    rate_reset(one, 1, now);
    EXPECT_EQ(a.state.ceiling, 15000u);
    EXPECT_EQ(a.state.applied, 6000u);
    EXPECT_TRUE(a.told.empty());
    // Three at once: the ceiling falls below the applied bitrate, which follows it down.
    Capture c(1, 1, now);
    std::vector<RateCapture*> three{&a, &b, &c};
    rate_reset(three, 1, now);
    EXPECT_EQ(c.told, std::vector<std::uint32_t>{5000});
}

TEST(ScreenRate, LossLowersAtMostEvery300msAndQuietRaisesAfterTwoSeconds) {
    const auto t0 = Clock::now();
    Capture c(0, 1, t0);  // 25000 of 60000
    std::vector<RateCapture*> list{&c};
    c.input.publish({0, 0, 0, 51});
    rate_pass(list, t0);
    EXPECT_EQ(c.told, std::vector<std::uint32_t>{21250});
    c.input.publish({0, 0, 0, 52});
    rate_pass(list, t0 + 100ms);
    EXPECT_EQ(c.told.size(), 1u) << "a second decrease within 300 ms";
    c.input.publish({0, 0, 0, 20});  // congestion, neither up nor down
    rate_pass(list, t0 + 400ms);
    EXPECT_EQ(c.told.size(), 1u);
    c.input.publish({0, 0, 0, 0});
    rate_pass(list, t0 + 2s);
    EXPECT_EQ(c.told.size(), 1u) << "a rise within 2 s of congestion";
    c.input.publish({0, 0, 0, 1});
    rate_pass(list, t0 + 2400ms + 1ms);
    ASSERT_EQ(c.told.size(), 2u);
    EXPECT_EQ(c.told[1], 22313u);  // 21250 x 1.05, rounded
    // An unchanged value is not read twice.
    rate_pass(list, t0 + 10s);
    EXPECT_EQ(c.told.size(), 2u);
}

TEST(ScreenRate, RoundTripWellAboveItsRecentMinimumCountsAsCongestion) {
    struct Row {
        std::uint32_t first, second;
        bool lowered;
    };
    for (const Row& r : {Row{30, 51, true}, Row{30, 50, false}, Row{100, 150, false}, Row{100, 151, true}}) {
        const auto t0 = Clock::now();
        Capture c(0, 1, t0);
        std::vector<RateCapture*> list{&c};
        c.input.publish({0, r.first, 0, 0});
        rate_pass(list, t0);
        c.input.publish({0, r.second, 0, 0});
        rate_pass(list, t0 + 500ms);
        EXPECT_EQ(!c.told.empty(), r.lowered) << r.first << " then " << r.second;
    }
}

TEST(ScreenRate, BandwidthEstimateCapsAndKeyRequestsPassOn) {
    const auto t0 = Clock::now();
    Capture c(0, 1, t0);
    std::vector<RateCapture*> list{&c};
    c.input.publish({0, 0, 5000, 0});
    rate_pass(list, t0);
    EXPECT_EQ(c.told, std::vector<std::uint32_t>{4500});
    c.input.publish({2, 0, 5000, 0});  // only the key-frame count moved
    rate_pass(list, t0 + 50ms);
    EXPECT_EQ(c.keys, 1);
    EXPECT_EQ(c.told.size(), 1u);
    c.input.publish({2, 0, 100, 0});  // the floor
    rate_pass(list, t0 + 100ms);
    EXPECT_EQ(c.told.back(), 500u);
}

TEST(ScreenRate, SmallMovesAreNotPassedOn) {
    const auto t0 = Clock::now();
    RateState s = rate_state_new(0, 1, 10000, t0);
    // Loss between 2% and 5% holds the target where it is; only the move from the applied value counts.
    s.target = 10200;
    EXPECT_FALSE(rate_on_feedback(s, {0, 0, 0, 30}, t0).bitrate) << "2% is not passed on";
    s.target = 10300;
    EXPECT_EQ(rate_on_feedback(s, {0, 0, 0, 31}, t0).bitrate, std::optional<std::uint32_t>(10300)) << "3% is";
    // Reaching the bandwidth cap is passed on however small the move.
    s.target = 10400;
    EXPECT_EQ(rate_on_feedback(s, {0, 0, 11500, 32}, t0).bitrate, std::optional<std::uint32_t>(10350));
}

}  // namespace screen_rate_test
}  // namespace velorn::app::link::media::rate
