#include "app/src/link/automation_timings.hpp"

#include <gtest/gtest.h>

namespace velorn::app::link {
namespace {

using std::chrono::milliseconds;

TEST(AutomationTimings, ReadsEachNamedWait) {
    auto all = parse_automation_timings("accept_wait=10000  silence=8000 tick=1000");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->accept_wait, milliseconds(10'000));
    EXPECT_EQ(all->silence, milliseconds(8'000));
    EXPECT_EQ(all->tick, milliseconds(1'000));
    auto one = parse_automation_timings("silence=500");
    ASSERT_TRUE(one);
    EXPECT_FALSE(one->accept_wait);
    EXPECT_EQ(one->silence, milliseconds(500));
    auto none = parse_automation_timings("");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->accept_wait || none->silence || none->tick);
}

TEST(AutomationTimings, RejectsWhatItCannotRead) {
    for (const char* text : {"accept_wait", "accept_wait=", "accept_wait=0", "accept_wait=-5", "accept_wait=5s",
                             "tick=1000 later=5", "silence=99999999999999999999"}) {
        EXPECT_FALSE(parse_automation_timings(text)) << text;
    }
}

}  // namespace
}  // namespace velorn::app::link
