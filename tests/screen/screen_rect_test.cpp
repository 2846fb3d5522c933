// What a viewer is shown on the serving side: the monitors shared with that viewer, in the order it
// asked for them, each as the rectangle of this computer's monitor with that id.

#include <gtest/gtest.h>

#include "app/src/link/media/screen/cursor_state.hpp"
#include "app/src/link/media/screen/rect.hpp"

namespace screen_rect_test {
namespace {

using namespace velorn::app::link::media::screen;
using velorn::core::kvm::session::ScreenDto;
using velorn::platform::input::Rect;
using Shown = std::vector<std::optional<Rect>>;

TEST(ScreenRect, TheShownListFollowsTheSharedListAndTheLocalMonitors) {
    auto state = cursor_state_for(4242);  // held: the registry keeps states weakly
    state->set_monitors({"right", "left", "flat", "gone"});
    int reads = 0;
    auto shown = shown_screens_resolver(4242, [&reads] {
        ++reads;
        return std::vector<ScreenDto>{{"left", std::nullopt, 0, 0, 640, 480, std::nullopt},
                                      {"right", std::nullopt, 640, 0, 800, 600, std::nullopt},
                                      {"flat", std::nullopt, 0, 480, 640, 0, std::nullopt},
                                      {"unshared", std::nullopt, 1440, 0, 640, 480, std::nullopt}};
    });
    // An empty rectangle and a monitor this desktop no longer has keep their places without one.
    const Shown want{Rect{640, 0, 800, 600}, Rect{0, 0, 640, 480}, std::nullopt, std::nullopt};
    EXPECT_EQ(shown(), want);
    EXPECT_EQ(shown(), want);
    EXPECT_EQ(reads, 1) << "the local monitors are read once within 2 s";

    state->set_monitors({"left"});
    EXPECT_EQ(shown(), (Shown{Rect{0, 0, 640, 480}}));
    state->set_monitors({});
    EXPECT_EQ(shown(), Shown{});
    // A viewer without a screen channel here views nothing.
    EXPECT_EQ(shown_screens_resolver(4343, [] { return std::vector<ScreenDto>{}; })(), std::nullopt);
}

}  // namespace
}  // namespace screen_rect_test
