// A view's frame channel in the real application: a channel the page of a closed window left waiting
// is not handed to the next window under the same label, and a frame of another origin in the page
// opens none (it would push the page's own waiting channel out).

#include <gtest/gtest.h>

#include "app/src/link/media/view/frame_channel.hpp"
#include "shell/include/json_text.hpp"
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

// Opens a channel under each id in turn; two opens of one id, so that the one refused (409) says the
// other is held waiting. Settles with how the last open went.
const char* const k_open_each =
    "const each = async (ids) => { let last = '';"
    "  for (const id of ids) {"
    "    const open = () => fetch('velorn-frames://view/' + id);"
    "    last = await Promise.race([open(), open()]).then(() => 'read', () => 'refused'); }"
    "  return last; };";

TEST(FrameChannelWindow, AFrameOfAnotherOriginOpensNoChannel) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    const std::string own = "pageownchannel000001";
    ASSERT_TRUE(h->open(test::app_window("viewer-framed")));
    h->shell().load_html("viewer-framed", "<html><body>viewer</body></html>", "velorn-app://localhost/viewer.html");
    ASSERT_TRUE(h->wait_page("viewer-framed", "velorn-app://localhost/viewer.html"));
    const auto opened = h->eval("viewer-framed", std::string(k_open_each) + "return await each(['" + own + "']);");
    ASSERT_EQ(opened.value_or(opened.error()), R"("refused")");

    // A sandboxed frame (an opaque origin, as an extension's frame has) tries to open four of its own.
    const std::string frame_script = std::string(k_open_each) +
                                     "each(['framechannel000000a', 'framechannel000000b', 'framechannel000000c',"
                                     " 'framechannel000000d']).then((how) => parent.postMessage(how, '*'));";
    const auto framed = h->eval("viewer-framed",
                                "const f = document.createElement('iframe'); f.sandbox = 'allow-scripts';"
                                "f.srcdoc = '<script>' + " + json_string_literal(frame_script) +
                                    " + '</scr' + 'ipt>';"
                                "const got = new Promise((done) => addEventListener('message', (e) => done(e.data)));"
                                "document.body.appendChild(f); return await got;");
    EXPECT_EQ(framed.value_or(framed.error()), R"("refused")");
    EXPECT_FALSE(view::frame_channel_take("viewer-framed", "framechannel000000d")) << "the frame opened a channel";
    EXPECT_TRUE(view::frame_channel_take("viewer-framed", own)) << "the page's own channel was pushed out";
    ASSERT_TRUE(h->shell().destroy_window("viewer-framed"));
}

}  // namespace frame_channel_window_test
}  // namespace velorn::shell
