// How often download progress goes out, and the event's form.

#include <gtest/gtest.h>

#include "app/src/programs/installed/progress.hpp"
#include "tests/support/app_harness.hpp"

namespace velorn::test {
namespace progress_test {

using namespace std::chrono_literals;

TEST(ProgramProgress, MoreThan250MillisecondsApart) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    app::programs::installed::ProgressPacer pacer(t0);
    struct Step {
        std::chrono::milliseconds at;
        bool due;
    };
    const std::vector<Step> steps = {{200ms, false}, {250ms, false}, {251ms, true},
                                     {400ms, false}, {502ms, true},  {100ms, false}};  // a clock that went back
    for (const auto& s : steps) EXPECT_EQ(pacer.due(t0 + s.at), s.due) << s.at.count();
}

TEST(ProgramProgress, EventForm) {
    AppHarness h;
    app::programs::installed::emit_program_progress(h.app(), "dev.tool", 40, 100);
    h.shell().drain();
    auto events = h.shell().emitted_named("program:progress");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().payload, R"({"id":"dev.tool","received":40,"total":100})");
}

TEST(ProgramUninstall, RefusesEveryRequest) {
    AppHarness h;
    EXPECT_EQ(h.call("program_uninstall", R"({"id":"dev.tool"})", "pip-1").json, "\"forbidden\"");
    EXPECT_EQ(h.call("program_uninstall", R"({"id":"../x"})").json, "\"bad_id\"");
    EXPECT_EQ(h.call("program_uninstall", R"({"id":"dev.tool"})").json, "\"unsupported\"");
}

}  // namespace progress_test
}  // namespace velorn::test
