// Outside content cannot take the screen or the pointer from the user: a window of an isolated context
// cannot put an element in full screen (it would cover the whole display with no notice, hiding what
// the window shows around the page) nor ask for a password in the engine's sign-in dialog (nor can a
// child view's page), and no web view's page may lock the pointer (the engine grants it unasked, and
// no page of the application needs it).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "tests/support/gtk_harness.hpp"
#include "tests/support/loopback_site.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::shell {
namespace outside_content_window_test {

using test::GtkHarness;

// A site on 127.0.0.1 that answers every request with 401 and a Basic challenge, until it goes.
test::LoopbackSite challenging_site() {
    return test::LoopbackSite([](const std::string&) {
        return test::LoopbackSite::reply("401 Unauthorized",
                                         "WWW-Authenticate: Basic realm=\"site\"\r\nContent-Type: text/html\r\n",
                                         "<title>denied</title>no entry");
    });
}

// The engine's sign-in dialog inside `widget`, if one shows.
GtkWidget* sign_in_dialog(GtkWidget* widget) {
    if (std::string_view(G_OBJECT_TYPE_NAME(widget)) == "WebKitAuthenticationDialog") return widget;
    GtkWidget* found = nullptr;
    if (GTK_IS_CONTAINER(widget)) {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* l = kids; l && !found; l = l->next) found = sign_in_dialog(GTK_WIDGET(l->data));
        g_list_free(kids);
        // The web view keeps its dialog as an internal child, outside the list above.
        if (!found) {
            gtk_container_forall(
                GTK_CONTAINER(widget),
                [](GtkWidget* kid, gpointer data) {
                    auto* out = static_cast<GtkWidget**>(data);
                    if (!*out) *out = sign_in_dialog(kid);
                },
                &found);
        }
    }
    return found;
}

// The web view labelled `label`, in whatever `widget` holds.
GtkWidget* labelled(GtkWidget* widget, const std::string& label) {
    const auto* named = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "velorn-label"));
    if (named && label == named) return widget;
    GtkWidget* found = nullptr;
    if (GTK_IS_CONTAINER(widget) && !WEBKIT_IS_WEB_VIEW(widget)) {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* l = kids; l && !found; l = l->next) found = labelled(GTK_WIDGET(l->data), label);
        g_list_free(kids);
    }
    return found;
}

GtkWidget* labelled(const std::string& label) {
    GtkWidget* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l && !found; l = l->next) found = labelled(GTK_WIDGET(l->data), label);
    g_list_free(tops);
    return found;
}

// Whether the load in `view` ends one way or the other: a sign-in dialog shows, or the engine is done
// with the page.
bool load_ends(GtkHarness& h, GtkWidget* view) {
    bool finished = false;
    const gulong watch = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
        if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
    }), &finished);
    const bool ended = h.shell().run_until([&] { return finished || sign_in_dialog(view); }, std::chrono::seconds(30));
    g_signal_handler_disconnect(view, watch);
    return ended;
}

// A page of outside content that answers 401 with a challenge asks nobody for a password in our
// window: the request is cancelled, the window stays, no sign-in dialog shows.
TEST(GtkOutsideWindow, ItsSiteCannotAskForAPassword) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    const auto site = challenging_site();
    ASSERT_NE(site.port(), 0);
    shell::WindowSpec outside;
    outside.label = "auth-site";
    outside.url = fmt::format("http://127.0.0.1:{}/", site.port());
    outside.isolated = true;
    h->free_navigation(outside.label);
    ASSERT_TRUE(h->shell().open_window(outside));
    GtkWidget* view = labelled(outside.label);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(load_ends(*h, view));
    EXPECT_EQ(sign_in_dialog(view), nullptr) << "the site's challenge raised a sign-in dialog";
    EXPECT_GE(static_cast<int>(site.lines().size()), 1);
    EXPECT_TRUE(h->shell().has_window("auth-site"));
    ASSERT_TRUE(h->shell().destroy_window("auth-site"));
}

// Nor does an application window: its page shows pictures from any https host, and none of them may put
// a sign-in dialog over the application's own page.
TEST(GtkOutsideWindow, AnApplicationWindowGetsNoSignInDialog) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    const auto site = challenging_site();
    ASSERT_NE(site.port(), 0);
    shell::WindowSpec own = test::app_window("auth-app");
    own.url = fmt::format("http://127.0.0.1:{}/", site.port());
    h->free_navigation(own.label);
    ASSERT_TRUE(h->shell().open_window(own));
    GtkWidget* view = labelled(own.label);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(load_ends(*h, view));
    EXPECT_EQ(sign_in_dialog(view), nullptr) << "the site's challenge raised a sign-in dialog";
    EXPECT_GE(static_cast<int>(site.lines().size()), 1);
    ASSERT_TRUE(h->shell().destroy_window(own.label));
}

// A child view's page (a program's, over an application window) gets no sign-in dialog either: its
// server's challenge is cancelled and the page gets the answer.
TEST(GtkOutsideWindow, ItsChildViewCannotAskForAPassword) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    const auto site = challenging_site();
    ASSERT_NE(site.port(), 0);
    ASSERT_TRUE(h->open(test::app_window("auth-parent")));
    test::TempDir folder;
    ChildViewSpec spec;
    spec.label = "auth-kid";
    spec.parent = "auth-parent";
    spec.url = fmt::format("http://127.0.0.1:{}/", site.port());
    spec.data_dir = (folder / "view").string();
    spec.width = 300;
    spec.height = 200;
    spec.navigation = [](const std::string&) { return true; };
    ASSERT_TRUE(h->shell().add_child_webview(spec));
    GtkWidget* view = labelled(spec.label);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(load_ends(*h, view));
    EXPECT_EQ(sign_in_dialog(view), nullptr) << "the server's challenge raised a sign-in dialog";
    EXPECT_GE(static_cast<int>(site.lines().size()), 1);
    EXPECT_TRUE(h->shell().close_webview(spec.label));
    (void)h->shell().destroy_window("auth-parent");
}

// The label showing `text` inside `widget`, if any.
GtkWidget* label_with(GtkWidget* widget, const std::string& text) {
    if (GTK_IS_LABEL(widget) && text == gtk_label_get_text(GTK_LABEL(widget))) return widget;
    GtkWidget* found = nullptr;
    if (GTK_IS_CONTAINER(widget) && !WEBKIT_IS_WEB_VIEW(widget)) {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* l = kids; l && !found; l = l->next) found = label_with(GTK_WIDGET(l->data), text);
        g_list_free(kids);
    }
    return found;
}

// A window's notice is the shell's, above the page: the page can cover all of its own view and remove
// all of its own document, and the notice still shows, whole, outside the view.
TEST(GtkOutsideWindow, ItsPageCannotCoverOrRemoveItsNotice) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    shell::WindowSpec outside;
    outside.label = "notice-site";
    outside.url = "data:text/html,<p>outside</p>";
    outside.isolated = true;
    outside.width = 600;
    outside.height = 300;
    outside.banner = "Bu sayfa <b>ayşe</b> kullanıcısının ağından doğrudan geliyor. Şifre girme.";
    h->free_navigation(outside.label);
    ASSERT_TRUE(h->open(outside));
    const char* cover = R"(
        document.body.replaceChildren();
        const d = document.createElement("div");
        d.style.cssText = "position:fixed;top:-100px;left:0;right:0;bottom:0;z-index:2147483647;background:#fff";
        document.documentElement.append(d);
        return document.elementFromPoint(5, 5) === d;)";
    EXPECT_EQ(h->eval(outside.label, cover).value_or("?"), "true");
    GtkWidget* view = labelled(outside.label);
    ASSERT_NE(view, nullptr);
    GtkWidget* window = gtk_widget_get_toplevel(view);
    GtkWidget* notice = label_with(window, outside.banner);  // the text as given, not read as markup
    ASSERT_NE(notice, nullptr) << "no notice outside the page";
    ASSERT_TRUE(h->shell().run_until(
        [&] { return gtk_widget_get_mapped(notice) && gtk_widget_get_allocated_height(notice) > 1; },
        std::chrono::seconds(30)));
    int notice_top = -1, notice_bottom = -1, view_top = -1;
    ASSERT_TRUE(gtk_widget_translate_coordinates(notice, window, 0, 0, nullptr, &notice_top));
    ASSERT_TRUE(gtk_widget_translate_coordinates(notice, window, 0, gtk_widget_get_allocated_height(notice), nullptr,
                                                 &notice_bottom));
    ASSERT_TRUE(gtk_widget_translate_coordinates(view, window, 0, 0, nullptr, &view_top));
    EXPECT_GE(notice_top, 0);
    EXPECT_LE(notice_bottom, view_top) << "the page's view lies over the notice";
    EXPECT_GT(gtk_widget_get_allocated_height(view), 0);
    ASSERT_TRUE(h->shell().destroy_window(outside.label));
}

TEST(GtkOutsideWindow, ItsPageCannotGoFullScreen) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    shell::WindowSpec outside;
    outside.label = "full-site";
    outside.url = "data:text/html,<p id=p>outside</p>";
    outside.isolated = true;
    h->free_navigation(outside.label);
    ASSERT_TRUE(h->open(outside));
    // A script the shell runs counts as the user's gesture, the most a page's own click could give.
    const char* ask = R"(
        try { await document.getElementById("p").requestFullscreen(); } catch (e) { return "refused"; }
        return document.fullscreenElement ? "entered" : "not entered";)";
    EXPECT_EQ(h->eval("full-site", ask).value_or("?"), "\"refused\"");
    ASSERT_TRUE(h->shell().destroy_window("full-site"));
}

TEST(GtkOutsideWindow, NoPageLocksThePointer) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "xdotool missing";
    const char* page = "data:text/html,<body style='margin:0;height:100vh'>outside</body>";
    // The page asks for the lock on the user's click, as a page must.
    const char* listen = R"(
        window.__lock = "none";
        document.addEventListener("pointerlockchange", () => { window.__lock = document.pointerLockElement ? "locked" : "unlocked"; });
        document.addEventListener("pointerlockerror", () => { window.__lock = "refused"; });
        document.addEventListener("mousedown", () => document.body.requestPointerLock());
        return true;)";
    test::TempDir data;
    struct Case {
        const char* label;
        int x, y;  // a point on its page, in screen pixels
    };
    // A window of outside content at (320, 40), and a child view over an application window at (0, 260).
    shell::WindowSpec outside;
    outside.label = "lock-site";
    outside.url = page;
    outside.isolated = true;
    outside.decorations = false;
    outside.x = 320;
    outside.y = 40;
    outside.width = 300;
    outside.height = 200;
    h->free_navigation(outside.label);
    ASSERT_TRUE(h->open(outside));
    auto host = test::app_window("lock-host");
    host.decorations = false;
    host.x = 0;
    host.y = 260;
    ASSERT_TRUE(h->open(host));
    ChildViewSpec kid;
    kid.label = "lock-kid";
    kid.parent = "lock-host";
    kid.url = page;
    kid.data_dir = (data / "kid").string();
    kid.width = 300;
    kid.height = 200;
    ASSERT_TRUE(h->shell().add_child_webview(kid));
    ASSERT_TRUE(h->shell().run_until([&] { return h->eval("lock-kid", "return document.readyState;").value_or("") == "\"complete\""; },
                                     std::chrono::seconds(30)));
    for (const Case& c : {Case{"lock-site", 420, 140}, Case{"lock-kid", 100, 360}}) {
        ASSERT_EQ(h->eval(c.label, listen).value_or("?"), "true") << c.label;
        std::string state;
        // Clicked until the page has its answer: the first click may only give the window the focus.
        EXPECT_TRUE(h->shell().run_until(
            [&] {
                (void)std::system(fmt::format("xdotool mousemove {} {} click 1", c.x, c.y).c_str());
                state = h->eval(c.label, "return window.__lock;").value_or("?");
                return state != "\"none\"";
            },
            std::chrono::seconds(30)))
            << c.label;
        EXPECT_EQ(state, "\"refused\"") << c.label;
        (void)h->eval(c.label, "document.exitPointerLock(); return true;");
    }
    ASSERT_TRUE(h->shell().destroy_window("lock-site"));
    ASSERT_TRUE(h->shell().destroy_window("lock-host"));
}

}  // namespace outside_content_window_test
}  // namespace velorn::shell
