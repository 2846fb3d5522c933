// A view's frame channel in the real application: a channel the page of a closed window left waiting
// is not handed to the next window under the same label.

#include <gtest/gtest.h>

#include "app/src/link/media/view/frame_channel.hpp"
#include "tests/support/gtk_harness.hpp"

namespace velorn::shell {
namespace frame_channel_window_test {

using test::GtkHarness;
namespace view = app::link::media::view;

TEST(FrameChannelWindow, AClosedWindowsWaitingChannelIsNotHandedOn) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    const std::string id = "closedwindowchannel01";
    ASSERT_TRUE(h->open(test::app_window("viewer-closed")));
    // Two opens of one id: whichever comes second is refused at once (409, which the page may not
    // read), so the other is held waiting.
    const auto opened = h->eval("viewer-closed",
                                "const open = () => fetch('velorn-frames://view/" + id + "');"
                                "return await Promise.race([open(), open()]).then(() => 'read', () => 'refused');");
    ASSERT_EQ(opened.value_or(opened.error()), R"("refused")");
    ASSERT_TRUE(h->shell().destroy_window("viewer-closed"));
    ASSERT_TRUE(h->shell().run_until([&] { return !h->shell().has_window("viewer-closed"); }, std::chrono::seconds(10)));

    ASSERT_TRUE(h->open(test::app_window("viewer-closed")));
    EXPECT_FALSE(view::frame_channel_take("viewer-closed", id)) << "the closed window's channel was handed on";
    ASSERT_TRUE(h->shell().destroy_window("viewer-closed"));
}

}  // namespace frame_channel_window_test
}  // namespace velorn::shell
