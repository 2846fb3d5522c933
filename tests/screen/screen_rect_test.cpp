// A viewer's screen numbers on the serving side: the n-th monitor shared with that viewer, as the
// rectangle of this computer's monitor with that id.

#include <gtest/gtest.h>

#include "app/src/link/media/screen/cursor_state.hpp"
#include "app/src/link/media/screen/screen_rect.hpp"

namespace screen_rect_test {
namespace {

using namespace velorn::app::link::media::screen;
using velorn::core::kvm::ScreenDto;
using velorn::platform::input::Rect;

TEST(ScreenRect, NumbersFollowTheSharedListAndTheLocalMonitors) {
    auto state = cursor_state_for(4242);  // held: the registry keeps states weakly
    state->set_monitors({"right", "left", "flat", "gone"});
    int reads = 0;
    auto resolve = screen_rect_resolver(4242, [&reads] {
        ++reads;
        return std::vector<ScreenDto>{{"left", std::nullopt, 0, 0, 640, 480, std::nullopt},
                                      {"right", std::nullopt, 640, 0, 800, 600, std::nullopt},
                                      {"flat", std::nullopt, 0, 480, 640, 0, std::nullopt}};
    });
    struct Case {
        std::uint8_t screen;
        std::optional<Rect> rect;
    };
    for (const Case& c : {Case{0, std::nullopt}, Case{1, Rect{640, 0, 800, 600}}, Case{2, Rect{0, 0, 640, 480}},
                          Case{3, std::nullopt}, Case{4, std::nullopt}, Case{5, std::nullopt},
                          Case{255, std::nullopt}}) {
        EXPECT_EQ(resolve(c.screen), c.rect) << int(c.screen);
    }
    EXPECT_EQ(reads, 1) << "the local monitors are read once within 2 s";

    // Another viewer, or a viewer this device shares nothing with, points at nothing.
    EXPECT_EQ(screen_rect_resolver(4343, [] { return std::vector<ScreenDto>{}; })(1), std::nullopt);
    state->set_monitors({"left"});
    EXPECT_EQ(resolve(1), (Rect{0, 0, 640, 480}));
}

}  // namespace
}  // namespace screen_rect_test
