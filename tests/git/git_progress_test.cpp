// Progress throttling and cancel, on the test clock.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/src/git/progress.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::app::git {
namespace git_progress_test {

TEST(GitProgress, FirstAtOnceThenEvery200msPlusPhaseEnds) {
    test::TestClock clock;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::vector<nlohmann::json> events;
    ProgressSink sink("op1", flag, [&](const nlohmann::json& p) { events.push_back(p); }, clock);
    using std::chrono::milliseconds;
    EXPECT_TRUE(sink.report({"receiving", 1, 10, 100}));  // first: emitted
    clock.advance(milliseconds(50));
    EXPECT_TRUE(sink.report({"receiving", 2, 10, 200}));  // dropped
    EXPECT_TRUE(sink.report({"receiving", 10, 10, 900}));  // completes the phase: emitted
    clock.advance(milliseconds(100));
    EXPECT_TRUE(sink.report({"checkout", 0, 0, 0}));  // total 0 never forces
    clock.advance(milliseconds(200));
    EXPECT_TRUE(sink.report({"checkout", 1, 0, 0}));  // 200 ms after the last one
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], nlohmann::json({{"opId", "op1"}, {"phase", "receiving"}, {"current", 1}, {"total", 10}, {"bytes", 100}}));
    EXPECT_EQ(events[1]["current"], 10);
    EXPECT_EQ(events[2]["phase"], "checkout");

    flag->store(true);
    clock.advance(milliseconds(1000));
    EXPECT_FALSE(sink.report({"receiving", 3, 10, 1}));
    EXPECT_EQ(events.size(), 3u);  // nothing after the cancel
}

}  // namespace git_progress_test
}  // namespace velorn::app::git
