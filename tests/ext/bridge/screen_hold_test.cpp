// The screen hold of extension wake locks against a screen saver whose answers come when the test
// lets them: a hold let go, wanted again or closed before its answer came is given back once that
// answer is there, and a refused one is asked again only after the screen was let go.

#include "app/src/ext/devices/screen_hold.hpp"

#include <gtest/gtest.h>

#include <future>

#include "platform/fake/gated_screen_saver.hpp"

namespace velorn::test_ext_bridge {
namespace screen_hold_test {

using Calls = std::vector<std::string>;

struct Held {
    platform::GatedScreenSaver* saver;
    std::unique_ptr<app::ext::ScreenHold> hold;
};

Held make_hold() {
    auto saver = std::make_unique<platform::GatedScreenSaver>();
    auto* seen = saver.get();
    return {seen, std::make_unique<app::ext::ScreenHold>(std::move(saver), "test")};
}

TEST(ScreenHold, AnAnswerThatComesAfterTheReleaseIsGivenBack) {
    struct Case {
        const char* name;
        std::function<void(Held&)> meanwhile;  // while the first answer is on its way
        Calls before_close;                    // once the answer came and the hold settled
    };
    const std::vector<Case> cases = {
        {"let go", [](Held& h) { h.hold->want(false); }, {"inhibit 1", "uninhibit 1"}},
        {"let go and wanted again", [](Held& h) {
             h.hold->want(false);
             h.hold->want(true);
         }, {"inhibit 1"}},
        {"wanted again", [](Held& h) { h.hold->want(true); }, {"inhibit 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = make_hold();
        h.hold->want(true);
        ASSERT_TRUE(h.saver->wait_asked());
        c.meanwhile(h);
        h.saver->answer_one();
        EXPECT_EQ(h.saver->wait_calls(c.before_close.size()), c.before_close);
        // A hold still wanted is given back at the close.
        h.hold->close();
        Calls all = c.before_close;
        if (all.back() == "inhibit 1") all.push_back("uninhibit 1");
        EXPECT_EQ(h.saver->calls(), all);
    }
}

TEST(ScreenHold, AClosingWaitsForTheAnswerOnItsWayAndThenWantsNothing) {
    auto h = make_hold();
    h.hold->want(true);
    ASSERT_TRUE(h.saver->wait_asked());
    auto closed = std::async(std::launch::async, [&] { h.hold->close(); });
    h.saver->answer_one();
    closed.get();
    EXPECT_EQ(h.saver->calls(), (Calls{"inhibit 1", "uninhibit 1"}));
    h.hold->want(true);
    h.hold->close();
    EXPECT_EQ(h.saver->calls(), (Calls{"inhibit 1", "uninhibit 1"}));
}

TEST(ScreenHold, ARefusedHoldIsAskedForAgainOnlyAfterTheScreenWasLetGo) {
    auto h = make_hold();
    h.saver->refuse_next();
    h.saver->answer_one();
    h.hold->want(true);
    EXPECT_EQ(h.saver->wait_calls(1), (Calls{"inhibit refused"}));
    h.hold->want(true);
    h.hold->want(false);
    h.saver->answer_one();
    h.hold->want(true);
    EXPECT_EQ(h.saver->wait_calls(2), (Calls{"inhibit refused", "inhibit 1"}));
    h.hold->close();
    EXPECT_EQ(h.saver->calls(), (Calls{"inhibit refused", "inhibit 1", "uninhibit 1"}));
}

}  // namespace screen_hold_test
}  // namespace velorn::test_ext_bridge
