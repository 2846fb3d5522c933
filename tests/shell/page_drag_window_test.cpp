// A drag that a page starts is no drop of the user's files: a frame that puts file addresses into its
// own drag and has it dropped on the main window grants nothing; a drag from another program does.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/src/pathguard/path_guard.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/gtk_harness.hpp"

namespace velorn::shell {
namespace page_drag_window_test {

using test::GtkHarness;
using namespace std::chrono_literals;

// A window of another program at (600, 40), 200 pixels square, whose drag carries the address given.
constexpr const char* k_drag_source = R"py(
import sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk
w = Gtk.Window()
w.set_decorated(False)
w.set_default_size(200, 200)
w.move(600, 40)
box = Gtk.EventBox()
w.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()
box.connect("drag-data-get", lambda *a: a[2].set_uris([sys.argv[1]]))
w.connect("map-event", lambda *a: print("ready", flush=True))
w.show_all()
Gtk.main()
)py";

bool xdo(const std::string& args) { return std::system(("xdotool " + args).c_str()) == 0; }

TEST(GtkPageDrag, FilesAPageDragsAreNoDropAnotherProgramsAre) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "xdotool missing";
    test::TempDir dir;
    const auto secret = dir.path() / "id_secret";
    std::ofstream(secret) << "private";

    std::vector<std::string> dropped;
    h->shell().add_window_event_handler([&](const std::string& label, WindowEvent& e) {
        if (label == "main" && e.kind == WindowEvent::Kind::Drop)
            dropped.insert(dropped.end(), e.paths.begin(), e.paths.end());
    });
    auto spec = test::app_window("main");
    spec.x = 40;
    spec.y = 40;
    ASSERT_TRUE(h->open(spec));
    // A sandboxed frame (as an extension's frame is) over the whole page, one draggable element whose drag
    // carries the file's address; the frame takes the drop too, so the drag ends on the window. What
    // the frame saw reaches the page as messages.
    const std::string uri = "file://" + secret.string();
    const std::string frame = fmt::format(R"js(
        const el = document.createElement('div');
        el.draggable = true;
        el.textContent = 'drag me';
        el.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;background:#8cf';
        const tell = (what) => parent.postMessage(what, '*');
        el.addEventListener('dragstart', (e) => {{
            e.dataTransfer.setData('text/uri-list', '{}');
            e.dataTransfer.effectAllowed = 'copy';
            tell('__started');
        }});
        document.addEventListener('dragover', (e) => {{ e.preventDefault(); tell('__over'); }});
        document.addEventListener('drop', (e) => e.preventDefault());
        el.addEventListener('dragend', () => tell('__ended'));
        document.body.appendChild(el);
        tell('__ready');)js", uri);
    std::string escaped;
    for (char c : frame) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
    h->shell().load_html("main",
                         "<html><body style='margin:0'><script>window.addEventListener('message', (e) => {"
                         " window[e.data] = 1; });</script><iframe sandbox='allow-scripts' "
                         "style='border:0;position:fixed;left:0;top:0;width:100vw;height:100vh' srcdoc=\"<body "
                         "style='margin:0'><script>" +
                             escaped + "</script></body>\"></iframe></body></html>",
                         "velorn-app://localhost/drag.html");
    ASSERT_TRUE(h->wait_page("main", "velorn-app://localhost/drag.html"));
    // The pointer keeps moving (between two points) until the page has seen what is waited for: the
    // drag begins, and reaches the window, a few of the engine's turns after the press.
    int step = 0;
    const auto page_has = [&](const char* flag) {
        return h->shell().run_until(
            [&] {
                xdo(++step % 2 ? "mousemove 200 200" : "mousemove 240 220");
                return h->eval("main", fmt::format("return window.{} === 1;", flag)).value_or("") == "true";
            },
            30s);
    };

    ASSERT_TRUE(page_has("__ready"));
    ASSERT_TRUE(xdo("mousemove 140 140 mousedown 1 mousemove 150 150 mousemove 160 160"));
    ASSERT_TRUE(page_has("__started"));
    ASSERT_TRUE(page_has("__over"));
    ASSERT_TRUE(xdo("mouseup 1"));
    ASSERT_TRUE(page_has("__ended"));

    EXPECT_TRUE(dropped.empty()) << dropped.front();
    auto guard = h->app().states().get<app::pathguard::PathGuard>();
    ASSERT_TRUE(guard);
    EXPECT_FALSE(guard->check(secret.string()));

    // The same drag from another program's window (a file manager's) is the user's drop.
    const auto picked = dir.path() / "picked.txt";
    std::ofstream(picked) << "mine";
    auto source = test::ChildProcess::spawn({"/usr/bin/python3", "-c", k_drag_source, "file://" + picked.string()});
    ASSERT_TRUE(source) << source.error().text();
    auto shown = (*source)->read_line(30s);
    ASSERT_TRUE(shown) << shown.error().text();
    ASSERT_EQ(*shown, "ready");
    ASSERT_TRUE(h->eval("main", "window.__over = 0; return 1;"));
    ASSERT_TRUE(xdo("mousemove 700 140 mousedown 1 mousemove 710 150 mousemove 720 160"));
    ASSERT_TRUE(page_has("__over"));
    ASSERT_TRUE(xdo("mouseup 1"));
    EXPECT_TRUE(h->shell().run_until([&] { return !dropped.empty(); }, 30s));
    EXPECT_EQ(dropped, std::vector<std::string>{picked.string()});
    EXPECT_TRUE(guard->check(picked.string()));
}

}  // namespace page_drag_window_test
}  // namespace velorn::shell
