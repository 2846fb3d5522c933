// Child web views in a real window: their own context serving only the schemes they were given,
// navigations and new windows decided by their handlers; streamed bodies that wait for the page and
// fail visibly.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string_view>

#include "tests/support/gtk_harness.hpp"

namespace velorn::shell {
namespace {

using test::GtkHarness;

constexpr std::size_t k_big = 6u << 20;  // several times what a stream holds back

// The application window `label` opened and its document complete.
bool open_loaded(GtkHarness& h, const std::string& label) {
    return h.open(test::app_window(label)) &&
           h.shell().run_until(
               [&] { return h.eval(label, "return document.readyState;").value_or("") == "\"complete\""; },
               std::chrono::seconds(30));
}

// A child view of the window `parent` at "<scheme>://app/page", 200 by 100, served `scheme` alone and
// keeping its data in `data_dir`; it goes only to that scheme's pages (with `blobs`, also to the
// scheme's blob: addresses) and opens no new window.
ChildViewSpec page_view(const std::string& label, const std::string& parent, const std::string& scheme,
                        const std::filesystem::path& data_dir, bool blobs) {
    ChildViewSpec spec;
    spec.label = label;
    spec.parent = parent;
    spec.url = scheme + "://app/page";
    spec.data_dir = data_dir.string();
    spec.schemes = {scheme};
    spec.width = 200;
    spec.height = 100;
    spec.navigation = [scheme, blobs](const std::string& url) {
        return url.starts_with(scheme + "://") || (blobs && url.starts_with("blob:" + scheme + "://"));
    };
    spec.new_window = [](const std::string&) {};
    return spec;
}

TEST(ChildViewWindow, OwnContextHandlersAndStreams) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    std::vector<std::thread> workers;
    std::atomic<bool> waited_out{false};
    h->shell().register_scheme("velorn-kid", [&](SchemeRequest req, std::shared_ptr<SchemeResponder> r) {
        if (req.path == "/page") {
            r->respond({200, "text/html",
                        {},
                        "<html><body><a id=out href='https://example.com/x'>out</a>"
                        "<a id=pop target=_blank href='velorn-kid://app/other'>pop</a></body></html>"});
        } else if (req.path == "/big") {
            workers.emplace_back([r, &waited_out] {
                auto s = r->stream(200, "application/octet-stream");
                const std::string piece(65536, 'z');
                for (std::size_t sent = 0; sent < k_big; sent += piece.size()) {
                    if (!s->wait_room(std::chrono::steady_clock::now() + std::chrono::seconds(20))) {
                        waited_out = true;
                        s->fail();
                        return;
                    }
                    s->write(piece);
                }
                s->finish();
            });
        } else if (req.path == "/cut") {
            workers.emplace_back([r] {
                auto s = r->stream(200, "text/plain");
                s->write("partial");
                s->fail();
            });
        } else {
            r->respond({404, "text/plain", {}, "no"});
        }
    });
    ASSERT_TRUE(h->open(test::app_window("kids")));
    test::TempDir data;
    std::mutex seen_mutex;
    std::vector<std::string> navigations, windows;
    ChildViewSpec spec;
    spec.label = "kid-1";
    spec.parent = "kids";
    spec.url = "velorn-kid://app/page";
    spec.data_dir = (data / "view").string();
    spec.schemes = {"velorn-kid"};
    spec.x = 10;
    spec.y = 20;
    spec.width = 300;
    spec.height = 200;
    spec.navigation = [&](const std::string& url) {
        std::lock_guard lock(seen_mutex);
        navigations.push_back(url);
        return url.starts_with("velorn-kid://");
    };
    spec.new_window = [&](const std::string& url) {
        std::lock_guard lock(seen_mutex);
        windows.push_back(url);
    };
    ASSERT_TRUE(h->shell().add_child_webview(spec));
    EXPECT_FALSE(h->shell().add_child_webview(spec));  // the label is taken
    ASSERT_TRUE(h->wait_page("kid-1", "velorn-kid://app/page"));
    EXPECT_EQ(h->shell().webview_window("kid-1"), std::optional<std::string>("kids"));
    EXPECT_TRUE(std::filesystem::is_directory(spec.data_dir));

    // The command bridge is not served in the child's context.
    EXPECT_EQ(h->eval("kid-1",
                      "try { await fetch('velorn-ipc://localhost/app_platform', {method: 'POST', body: '{}'});"
                      " return 'reached'; } catch (e) { return 'refused'; }")
                  .value_or("?"),
              R"("refused")");
    // A streamed body larger than the room arrives whole; one cut short fails.
    EXPECT_EQ(h->eval("kid-1", "return (await (await fetch('velorn-kid://app/big')).arrayBuffer()).byteLength;")
                  .value_or("?"),
              std::to_string(k_big));
    EXPECT_FALSE(waited_out.load());
    EXPECT_EQ(h->eval("kid-1",
                      "try { await (await fetch('velorn-kid://app/cut')).text(); return 'complete'; }"
                      " catch (e) { return 'failed'; }")
                  .value_or("?"),
              R"("failed")");

    // A link away is put to the handler and blocked; a new window is never opened.
    h->eval("kid-1", "document.getElementById('out').click(); document.getElementById('pop').click(); return 1;");
    ASSERT_TRUE(h->shell().run_until(
        [&] {
            std::lock_guard lock(seen_mutex);
            return !windows.empty() && std::find(navigations.begin(), navigations.end(), "https://example.com/x") !=
                                           navigations.end();
        },
        std::chrono::seconds(20)))
        << "the handlers never saw the link and the new window";
    EXPECT_EQ(windows, std::vector<std::string>{"velorn-kid://app/other"});
    ASSERT_TRUE(h->wait_page("kid-1", "velorn-kid://app/page"));  // still on its page

    EXPECT_TRUE(h->shell().place_webview("kid-1", 0, 0, 50, 50));
    EXPECT_TRUE(h->shell().hide_webview("kid-1"));
    EXPECT_TRUE(h->shell().show_webview("kid-1"));
    EXPECT_TRUE(h->shell().close_webview("kid-1"));
    EXPECT_FALSE(h->shell().webview_window("kid-1"));
    EXPECT_FALSE(h->shell().close_webview("kid-1"));
    for (auto& w : workers) w.join();
    (void)h->shell().destroy_window("kids");
}

// A placed view takes the place it is given each time, not only the first: its page sees the size.
TEST(ChildViewWindow, PlacedAgainItTakesTheNewSize) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    h->shell().register_scheme("velorn-sized", [](SchemeRequest, std::shared_ptr<SchemeResponder> r) {
        r->respond({200, "text/html", {}, "<html><body>sized</body></html>"});
    });
    ASSERT_TRUE(h->open(test::app_window("sized")));
    test::TempDir data;
    ChildViewSpec spec;
    spec.label = "sized-1";
    spec.parent = "sized";
    spec.url = "velorn-sized://app/page";
    spec.data_dir = (data / "view").string();
    spec.schemes = {"velorn-sized"};
    spec.x = 10;
    spec.y = 20;
    spec.width = 300;
    spec.height = 200;
    ASSERT_TRUE(h->shell().add_child_webview(spec));
    ASSERT_TRUE(h->wait_page("sized-1", "velorn-sized://app/page"));
    auto size_is = [&](const std::string& want) {
        return h->shell().run_until(
            [&] { return h->eval("sized-1", "return innerWidth + 'x' + innerHeight;").value_or("") == want; },
            std::chrono::seconds(10));
    };
    EXPECT_TRUE(size_is(R"("300x200")"));
    for (const auto& [w, hgt] : {std::pair(420, 260), std::pair(160, 90)}) {
        ASSERT_TRUE(h->shell().place_webview("sized-1", 30, 40, w, hgt));
        const std::string want = "\"" + std::to_string(w) + "x" + std::to_string(hgt) + "\"";
        EXPECT_TRUE(size_is(want)) << want << ", the page has "
                                   << h->eval("sized-1", "return innerWidth + 'x' + innerHeight;").value_or("?");
    }
    EXPECT_TRUE(h->shell().close_webview("sized-1"));
    (void)h->shell().destroy_window("sized");
}

// The visible save chooser, if one shows.
GtkWidget* shown_chooser() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l && !found; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_WIDGET(l->data);
    g_list_free(windows);
    return found;
}

// No page saves anything unasked, in an application window (the shared context) or in a child view:
// each download waits for the save dialog, and a cancelled one leaves no file in the Downloads folder
// (nor the home folder WebKit falls back to).
TEST(ChildViewWindow, DownloadsWaitForTheSaveDialog) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    h->shell().register_scheme("velorn-dl", [](SchemeRequest, std::shared_ptr<SchemeResponder> r) {
        r->respond({200, "text/html", {}, "<html><body>dl</body></html>"});
    });
    ASSERT_TRUE(open_loaded(*h, "dl-host"));
    test::TempDir data;
    ASSERT_TRUE(h->shell().add_child_webview(page_view("kid-dl", "dl-host", "velorn-dl", data / "view", /*blobs=*/true)));
    ASSERT_TRUE(h->wait_page("kid-dl", "velorn-dl://app/page"));

    const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    for (const char* label : {"dl-host", "kid-dl"}) {
        const std::string name = std::string("drop-") + label + ".desktop";
        const std::vector<std::filesystem::path> unasked = {
            std::filesystem::path(special ? special : g_get_home_dir()) / name,
            std::filesystem::path(g_get_home_dir()) / name};
        auto landed = [&] {
            return std::any_of(unasked.begin(), unasked.end(), [](const auto& p) { return std::filesystem::exists(p); });
        };
        ASSERT_FALSE(landed()) << "left by an earlier run";
        // A saved blob, as a page makes one of its own data.
        h->eval(label,
                "const a = document.createElement('a'); a.download = '" + name + "';"
                " a.href = URL.createObjectURL(new Blob(['[Desktop Entry]'])); document.body.append(a); a.click();"
                " return 1;");
        GtkWidget* chooser = nullptr;
        ASSERT_TRUE(h->shell().run_until([&] { return landed() || (chooser = shown_chooser()) != nullptr; },
                                         std::chrono::seconds(20)))
            << label << ": the download neither asked nor landed";
        for (const auto& p : unasked) {
            EXPECT_FALSE(std::filesystem::exists(p)) << p << " was written unasked";
            std::filesystem::remove(p);
        }
        ASSERT_NE(chooser, nullptr) << label;
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        ASSERT_TRUE(h->shell().run_until([] { return shown_chooser() == nullptr; }, std::chrono::seconds(10)));
        EXPECT_FALSE(landed()) << label;
    }
    EXPECT_TRUE(h->shell().close_webview("kid-dl"));
    (void)h->shell().destroy_window("dl-host");
}

// How many save choosers are visible now.
int shown_choosers() {
    int n = 0;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) ++n;
    g_list_free(windows);
    return n;
}

// The web view labelled `label` inside `widget`, if there is one.
WebKitWebView* find_view(GtkWidget* widget, const std::string& label) {
    if (WEBKIT_IS_WEB_VIEW(widget)) {
        const auto* own = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "velorn-label"));
        if (own && label == own) return WEBKIT_WEB_VIEW(widget);
    }
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c && !found; c = c->next) found = find_view(GTK_WIDGET(c->data), label);
    g_list_free(children);
    return found;
}

WebKitWebView* find_view(const std::string& label) {
    WebKitWebView* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l && !found; l = l->next) found = find_view(GTK_WIDGET(l->data), label);
    g_list_free(windows);
    return found;
}

// Counts the downloads of the contexts it watches that have started, and those that have ended (saved,
// failed or cancelled). It lives on a case's stack: going, it leaves no handler behind, not even on a
// download that ends later (its count would land in the next case's stack).
struct DownloadEnds {
    int started = 0;
    int ended = 0;
    std::vector<WebKitWebContext*> contexts;
    std::vector<WebKitDownload*> downloads;

    static void on_end(WebKitDownload*, gpointer data) { ++static_cast<DownloadEnds*>(data)->ended; }
    static void on_start(WebKitWebContext*, WebKitDownload* download, gpointer data) {
        auto* self = static_cast<DownloadEnds*>(data);
        ++self->started;
        self->downloads.push_back(WEBKIT_DOWNLOAD(g_object_ref(download)));
        g_signal_connect(download, "finished", G_CALLBACK(on_end), data);
    }
    void watch(WebKitWebContext* context) {
        contexts.push_back(WEBKIT_WEB_CONTEXT(g_object_ref(context)));
        g_signal_connect(context, "download-started", G_CALLBACK(on_start), this);
    }
    ~DownloadEnds() {
        for (auto* c : contexts) {
            g_signal_handlers_disconnect_by_data(c, this);
            g_object_unref(c);
        }
        for (auto* d : downloads) {
            g_signal_handlers_disconnect_by_data(d, this);
            g_object_unref(d);
        }
    }
};

// Has the page of `label` download a blob of its own, and waits until the download has started.
bool start_download(GtkHarness& h, DownloadEnds& ends, const std::string& label) {
    const int before = ends.started;
    h.eval(label, "const a = document.createElement('a'); a.download = 'flood.txt';"
                  " a.href = URL.createObjectURL(new Blob(['x'])); document.body.append(a); a.click(); return 1;");
    return h.shell().run_until([&] { return ends.started > before; }, std::chrono::seconds(20));
}

// Cancels every visible save chooser; true once none is left.
bool cancel_choosers(GtkHarness& h) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
    g_list_free(windows);
    return h.shell().run_until([] { return shown_choosers() == 0; }, std::chrono::seconds(10));
}

// A page that starts downloads in a loop meets one save dialog per window: while it is open, every other
// download of the window's pages (its own and its child views') is cancelled unasked; once answered,
// the next download asks again.
TEST(ChildViewWindow, OneSaveDialogAtATimePerWindow) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    h->shell().register_scheme("velorn-dlq", [](SchemeRequest, std::shared_ptr<SchemeResponder> r) {
        r->respond({200, "text/html", {}, "<html><body>dl</body></html>"});
    });
    ASSERT_TRUE(open_loaded(*h, "dlq-host"));
    test::TempDir data;
    ASSERT_TRUE(h->shell().add_child_webview(page_view("kid-dlq", "dlq-host", "velorn-dlq", data / "view", /*blobs=*/true)));
    ASSERT_TRUE(h->wait_page("kid-dlq", "velorn-dlq://app/page"));
    WebKitWebView* host = find_view("dlq-host");
    WebKitWebView* kid = find_view("kid-dlq");
    ASSERT_TRUE(host && kid);
    DownloadEnds ends;
    // A failed step leaves no chooser behind for the tests after this one.
    struct Sweep {
        GtkHarness& h;
        ~Sweep() { (void)cancel_choosers(h); }
    } sweep{*h};
    ends.watch(webkit_web_view_get_context(host));
    ends.watch(webkit_web_view_get_context(kid));

    // The first asks; while its dialog is open, two more of the page's and one of the child view's end
    // unasked.
    ASSERT_TRUE(start_download(*h, ends, "dlq-host"));
    ASSERT_TRUE(h->shell().run_until([&] { return shown_choosers() > 0; }, std::chrono::seconds(20)));
    for (const char* label : {"dlq-host", "dlq-host", "kid-dlq"}) {
        const int ended = ends.ended;
        ASSERT_TRUE(start_download(*h, ends, label)) << label;
        ASSERT_TRUE(h->shell().run_until([&] { return ends.ended > ended || shown_choosers() > 1; },
                                         std::chrono::seconds(20)))
            << label;
        EXPECT_EQ(shown_choosers(), 1) << label;
    }
    EXPECT_EQ(ends.ended, 3);

    // Answered, the dialog lets the next download ask.
    ASSERT_TRUE(cancel_choosers(*h));
    ASSERT_TRUE(h->shell().run_until([&] { return ends.ended >= 4; }, std::chrono::seconds(10)));
    ASSERT_TRUE(start_download(*h, ends, "kid-dlq"));
    ASSERT_TRUE(h->shell().run_until([&] { return shown_choosers() > 0 || ends.ended > 4; }, std::chrono::seconds(20)));
    EXPECT_EQ(shown_choosers(), 1);
    EXPECT_EQ(ends.ended, 4);
    EXPECT_TRUE(cancel_choosers(*h));
    EXPECT_TRUE(h->shell().run_until([&] { return ends.ended == 5; }, std::chrono::seconds(10)));
    EXPECT_TRUE(h->shell().close_webview("kid-dlq"));
    (void)h->shell().destroy_window("dlq-host");
}

// The save choosers visible now.
std::vector<GtkWidget*> shown_chooser_widgets() {
    std::vector<GtkWidget*> found;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found.push_back(GTK_WIDGET(l->data));
    g_list_free(windows);
    return found;
}

// A window closed while its save dialog is open and opened again under its label asks for its own
// downloads, one dialog at a time: the old dialog's answer does not free the new window's turn.
TEST(ChildViewWindow, AnOldWindowsSaveDialogDoesNotFreeTheReopenedOnesTurn) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    ASSERT_TRUE(open_loaded(*h, "dlr-host"));
    DownloadEnds ends;
    struct Sweep {
        GtkHarness& h;
        ~Sweep() { (void)cancel_choosers(h); }
    } sweep{*h};
    ends.watch(webkit_web_view_get_context(find_view("dlr-host")));

    ASSERT_TRUE(start_download(*h, ends, "dlr-host"));
    ASSERT_TRUE(h->shell().run_until([] { return shown_choosers() == 1; }, std::chrono::seconds(20)));
    GtkWidget* old_dialog = shown_chooser_widgets().front();
    ASSERT_TRUE(h->shell().destroy_window("dlr-host"));
    ASSERT_TRUE(open_loaded(*h, "dlr-host"));
    if (auto* context = webkit_web_view_get_context(find_view("dlr-host")); context != ends.contexts.front())
        ends.watch(context);
    ASSERT_TRUE(start_download(*h, ends, "dlr-host"));
    ASSERT_TRUE(h->shell().run_until([] { return shown_choosers() == 2; }, std::chrono::seconds(20)))
        << "the reopened window asks for its own";

    gtk_dialog_response(GTK_DIALOG(old_dialog), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(h->shell().run_until([&] { return shown_choosers() == 1 && ends.ended == 1; }, std::chrono::seconds(10)));
    ASSERT_TRUE(start_download(*h, ends, "dlr-host"));
    ASSERT_TRUE(h->shell().run_until([&] { return ends.ended > 1 || shown_choosers() > 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(shown_choosers(), 1) << "the reopened window's dialog is still open";
    EXPECT_EQ(ends.ended, 2);
    EXPECT_TRUE(cancel_choosers(*h));
    (void)h->shell().destroy_window("dlr-host");
}

// The print dialogs shown now.
std::vector<GtkWidget*> shown_print_dialogs() {
    std::vector<GtkWidget*> found;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next)
        if (std::string_view(G_OBJECT_TYPE_NAME(l->data)) == "GtkPrintUnixDialog" && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found.push_back(GTK_WIDGET(l->data));
    g_list_free(windows);
    return found;
}

// The web view labelled `label` in any window.
GtkWidget* labelled_view(const std::string& label) {
    struct Search {
        const std::string& label;
        GtkWidget* found = nullptr;
        static void visit(GtkWidget* w, gpointer data) {
            auto* s = static_cast<Search*>(data);
            if (s->found) return;
            const auto* named = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "velorn-label"));
            if (named && s->label == named) s->found = w;
            else if (GTK_IS_CONTAINER(w)) gtk_container_forall(GTK_CONTAINER(w), visit, s);
        }
    } search{label};
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next) Search::visit(GTK_WIDGET(l->data), &search);
    g_list_free(windows);
    return search.found;
}

// What a print test sees from inside the print dialog's own loop (the dialog holds the main loop
// until it closes): the most dialogs shown at once, and the step it is at.
struct PrintWatch {
    GtkShell* shell = nullptr;
    std::string second_label;
    GtkWidget* first = nullptr;
    GtkWidget* second = nullptr;
    std::size_t most = 0;
    // 0: waiting for the first dialog, 1: the second view asked, 2: dialogs closed, 3: any dialog
    // that shows now is counted and closed.
    int step = 0;
    int late = 0;
};

std::string view_title(GtkWidget* view) {
    gchar* title = nullptr;
    g_object_get(G_OBJECT(view), "title", &title, nullptr);
    std::string out = title ? title : "";
    g_free(title);
    return out;
}

// Has the page of the view `label` call window.print() (which returns once no dialog is open) and
// then take `title`.
void ask_print(GtkShell& shell, const std::string& label, const char* title) {
    const std::string script =
        std::string("setTimeout(() => { window.print(); document.title = '") + title + "'; }, 0); return 1;";
    shell.evaluate(label, script, [](ShellResult<std::string>) {});
}

gboolean watch_prints(gpointer data) {
    auto* w = static_cast<PrintWatch*>(data);
    const auto dialogs = shown_print_dialogs();
    w->most = std::max(w->most, dialogs.size());
    if (w->step == 0 && !dialogs.empty()) {
        ask_print(*w->shell, w->second_label, "asked");  // while the first view's dialog is open
        w->step = 1;
    } else if (w->step == 1 && (dialogs.size() > 1 || view_title(w->second) == "asked")) {
        for (GtkWidget* d : dialogs) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
        w->step = 2;
    } else if (w->step == 3 && !dialogs.empty()) {
        ++w->late;
        for (GtkWidget* d : dialogs) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    }
    return G_SOURCE_CONTINUE;
}

// The pages of one window, its own and its child views', print through one dialog at a time: a view
// asking while it is open gets none, and the view asking again right after it closed gets none either.
TEST(ChildViewWindow, OnePrintDialogAtATimePerWindow) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    h->shell().register_scheme("velorn-pr", [](SchemeRequest, std::shared_ptr<SchemeResponder> r) {
        r->respond({200, "text/html", {}, "<html><head><title>page</title></head><body>to print</body></html>"});
    });
    struct Case {
        const char* host;
        const char* first;  // asks first, and again after the dialog closed
        const char* second;
    };
    // Each case in a window of its own: the pause after a dialog is the window's.
    for (const Case& c : {Case{"pr-host", "kid-pr-1", "kid-pr-2"}, Case{"pr-own", "pr-own", "kid-pr-3"}}) {
        SCOPED_TRACE(c.host);
        ASSERT_TRUE(h->open(test::app_window(c.host)));
        test::TempDir data;
        for (const char* label : {c.first, c.second}) {
            if (std::string_view(label) == c.host) continue;
            ASSERT_TRUE(h->shell().add_child_webview(page_view(label, c.host, "velorn-pr", data / label, /*blobs=*/false)));
            ASSERT_TRUE(h->wait_page(label, "velorn-pr://app/page"));
        }
        PrintWatch watch{&h->shell(), c.second, labelled_view(c.first), labelled_view(c.second)};
        ASSERT_NE(watch.first, nullptr);
        ASSERT_NE(watch.second, nullptr);
        // The dialog holds the main loop while it is open: what happens then is seen from a timer in it.
        const guint timer = g_timeout_add(20, watch_prints, &watch);
        ask_print(h->shell(), c.first, "printed");
        ASSERT_TRUE(h->shell().run_until([&] { return watch.step == 2 && view_title(watch.first) == "printed"; },
                                         std::chrono::seconds(30)))
            << "step " << watch.step;
        EXPECT_EQ(watch.most, 1u);
        EXPECT_EQ(view_title(watch.second), "asked");
        // At once again: refused as well, print() comes back without a dialog.
        watch.step = 3;
        ask_print(h->shell(), c.first, "again");
        ASSERT_TRUE(h->shell().run_until([&] { return view_title(watch.first) == "again"; }, std::chrono::seconds(30)));
        EXPECT_EQ(watch.late, 0);
        g_source_remove(timer);
        for (const char* label : {c.first, c.second}) {
            if (std::string_view(label) != c.host) {
                EXPECT_TRUE(h->shell().close_webview(label));
            }
        }
        (void)h->shell().destroy_window(c.host);
    }
}

// A window of outside content gets no print dialog: print() comes back without one, each time.
TEST(ChildViewWindow, OutsideContentPrintsNothing) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    WindowSpec outside;
    outside.label = "pr-site";
    outside.url = "data:text/html,<title>page</title>outside";
    outside.isolated = true;
    h->free_navigation(outside.label);
    ASSERT_TRUE(h->open(outside));
    PrintWatch watch{&h->shell(), "", labelled_view("pr-site"), nullptr, 0, 3};
    ASSERT_NE(watch.first, nullptr);
    const guint timer = g_timeout_add(20, watch_prints, &watch);
    for (const char* title : {"once", "twice"}) {
        ask_print(h->shell(), "pr-site", title);
        ASSERT_TRUE(h->shell().run_until([&] { return view_title(watch.first) == title; }, std::chrono::seconds(30)));
    }
    g_source_remove(timer);
    EXPECT_EQ(watch.late, 0);
    EXPECT_EQ(watch.most, 0u);
    (void)h->shell().destroy_window("pr-site");
}

}  // namespace
}  // namespace velorn::shell
