// The window's script message road, in a real web view: the application's page calls the commands it
// may through it with the same answers as by request, and the invoke handler sees the same Origin,
// window, page and method; every call the road must leave (another command, a frame's call, bytes
// sent, headers of the caller's own) is a request.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/include/gtk_shell.hpp"
#include "shell/include/ipc.hpp"
#include "tests/support/gtk_harness.hpp"

namespace velorn::shell {
namespace ipc_message_window_test {

using test::GtkHarness;

struct Seen {
    std::string command;
    std::string road;  // "request" when the engine's request headers came with it
    std::string origin;
    std::string method;
    std::string window;
    std::string page;
};

class Recorder final : public InvokeHandler {
  public:
    bool on_invoke(InvokeCall call) override {
        if (call.command == "app_platform") return false;  // the window's first page asks it on its own
        {
            std::lock_guard lock(m_mutex);
            m_seen.push_back({call.command, find_header(call.headers, "user-agent") ? "request" : "message",
                              std::string(find_header(call.headers, "origin").value_or("-")), call.method,
                              call.window_label, call.page_url.value_or("-")});
        }
        auto& r = *call.resolver;
        if (call.command == "msg_value" || call.command == "plain") {
            r.resolve(R"({"got":)" + call.body + "}");
        } else if (call.command == "msg_reject") {
            r.reject(R"("refused")");
        } else if (call.command == "msg_bytes") {
            r.resolve_bytes(std::string("\0\1\xff", 3));
        } else if (call.command == "msg_secret") {
            r.resolve_secret(R"("s3cret")");
        } else {
            return false;
        }
        return true;
    }
    std::vector<Seen> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_seen, {});
    }

  private:
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

constexpr const char* k_page = "velorn-app://localhost/message.html";

// The outcome of velorn.invoke as text: "value <JSON>" or "error <JSON or the error's name>".
std::string outcome_of(const std::string& call) {
    return "const out = (v) => v instanceof Uint8Array ? 'bytes ' + Array.from(v).join(',') : JSON.stringify(v);"
           "try { return 'value ' + out(await " + call + "); }"
           "catch (e) { return 'error ' + (e instanceof Error ? e.name + ': ' + e.message : out(e)); }";
}

// The string an eval gave, or what went wrong.
std::string text_of(const ShellResult<std::string>& r) {
    if (!r) return "eval failed: " + r.error();
    const auto v = nlohmann::json::parse(*r, nullptr, false);
    return v.is_string() ? v.get<std::string>() : "not a string: " + *r;
}

void open_page(GtkHarness& h) {
    if (!h.shell().has_window("main")) {
        ASSERT_TRUE(h.open(test::app_window("main")));
    }
    // The document shown may be at the same address: it is marked, so that the wait cannot take it for
    // the new one.
    ASSERT_TRUE(h.eval("main", "window.__velornHarnessStale = true; return true;"));
    h.shell().load_html("main", "<html><body><script src='velorn-app://localhost/bridge.js'></script></body></html>",
                        k_page);
    ASSERT_TRUE(h.wait_page("main", k_page));
}

TEST(IpcMessageWindow, TheCommandsItMayAnswerAsByRequest) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    Recorder recorder;
    GtkHarness::HandlerLoan loan(*h, recorder);
    open_page(*h);
    // Each call by message, and the same command by request (a header of the caller's own).
    const std::vector<std::pair<std::string, std::string>> cases{
        {"msg_value", R"(value {"got":{"a":[1,"x\ny"]}})"},
        {"msg_reject", R"(error "refused")"},
        {"msg_bytes", "value bytes 0,1,255"},
        {"msg_secret", R"(value "s3cret")"},
        {"msg_unknown", R"(error "Command msg_unknown not found")"},
    };
    for (const auto& [command, expected] : cases) {
        const std::string args = R"(, {a: [1, "x\ny"]})";
        const auto by_message = h->eval("main", outcome_of("velorn.invoke('" + command + "'" + args + ")"));
        const auto by_request =
            h->eval("main", outcome_of("velorn.invoke('" + command + "'" + args + ", {headers: {'x-n': '1'}})"));
        EXPECT_EQ(text_of(by_message), expected) << command;
        EXPECT_EQ(text_of(by_request), expected) << command;
        const auto seen = recorder.take();
        ASSERT_EQ(seen.size(), 2u) << command;
        EXPECT_EQ(seen[0].road, "message") << command;
        EXPECT_EQ(seen[1].road, "request") << command;
        for (const Seen& s : seen) {
            EXPECT_EQ(s.command, command);
            EXPECT_EQ(s.origin, "velorn-app://localhost");
            EXPECT_EQ(s.method, "POST");
            EXPECT_EQ(s.window, "main");
            EXPECT_EQ(s.page, k_page);
        }
    }
}

// The web view of the window labelled `label`, found among the toplevel windows. GTK thread.
GObject* view_of(const std::string& label) {
    struct Look {
        const std::string& label;
        GObject* found = nullptr;
        static void in(GtkWidget* widget, gpointer data) {
            auto* look = static_cast<Look*>(data);
            const char* of = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "velorn-label"));
            if (std::string_view(G_OBJECT_TYPE_NAME(widget)) == "WebKitWebView" && of && look->label == of) {
                look->found = G_OBJECT(widget);
            } else if (GTK_IS_CONTAINER(widget)) {
                gtk_container_forall(GTK_CONTAINER(widget), in, data);
            }
        }
    } look{label};
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w && !look.found; w = w->next) Look::in(GTK_WIDGET(w->data), &look);
    g_list_free(windows);
    return look.found;
}

TEST(IpcMessageWindow, APageOfTheOriginHoldsItsStandingMessageUntilAnotherPageCommits) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    Recorder recorder;
    GtkHarness::HandlerLoan loan(*h, recorder);
    open_page(*h);
    GObject* view = view_of("main");
    ASSERT_NE(view, nullptr);
    // The page's message came before its load ended, on the same connection.
    EXPECT_NE(g_object_get_data(view, k_standing_message_key), nullptr);
    // A page of no listed origin posts none, and the one of the page before is let go.
    constexpr const char* other = "about:blank";
    h->shell().load_html("main", "<html><body>other</body></html>", other);
    ASSERT_TRUE(h->wait_page("main", other));
    EXPECT_EQ(g_object_get_data(view, k_standing_message_key), nullptr);
    // The next page of the origin holds its own from its start on.
    open_page(*h);
    EXPECT_NE(g_object_get_data(view, k_standing_message_key), nullptr);
    const auto answered = h->eval("main", outcome_of("velorn.invoke('msg_reject', {})"));
    EXPECT_EQ(text_of(answered), R"(error "refused")");
}

TEST(IpcMessageWindow, WhatItMustLeaveGoesByRequest) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    Recorder recorder;
    GtkHarness::HandlerLoan loan(*h, recorder);
    open_page(*h);
    // Page scripts cannot post to the road's handler themselves.
    const auto reach = h->eval("main", "return typeof (window.webkit && window.webkit.messageHandlers &&"
                                       " window.webkit.messageHandlers.velornIpc);");
    EXPECT_EQ(text_of(reach), "undefined");

    const auto plain = h->eval("main", outcome_of("velorn.invoke('plain', {})"));
    EXPECT_EQ(text_of(plain), R"(value {"got":{}})");
    const auto sent_bytes = h->eval("main", outcome_of("velorn.invoke('msg_value', new Uint8Array([1]))"));
    EXPECT_TRUE(text_of(sent_bytes).starts_with("value ")) << text_of(sent_bytes);
    // A frame of the page, of the same origin, calls through its own bridge.
    const auto framed = h->eval(
        "main",
        "const f = document.createElement('iframe');"
        "f.srcdoc = \"<script src='velorn-app://localhost/bridge.js'></scr\" + \"ipt>\";"
        "const loaded = new Promise((done) => f.onload = done);"
        "document.body.appendChild(f); await loaded;"
        "return await f.contentWindow.velorn.invoke('msg_value', {}).then(() => 'answered', (e) => String(e));");
    EXPECT_EQ(text_of(framed), "answered");
    const auto seen = recorder.take();
    ASSERT_EQ(seen.size(), 3u);
    const std::vector<std::string> commands{"plain", "msg_value", "msg_value"};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].command, commands[i]);
        EXPECT_EQ(seen[i].road, "request") << seen[i].command;
    }
}

}  // namespace ipc_message_window_test
}  // namespace velorn::shell
