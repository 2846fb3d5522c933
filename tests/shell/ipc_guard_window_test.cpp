// The IPC guard in a real web view: the bridge's call from the application's page reaches its command;
// requests a sandboxed frame inside that page can make (an image, no-cors and cors fetches) do not.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/src/ipc_guard/ipc_guard.hpp"
#include "app/src/lib/command_table.hpp"
#include "app/src/lib/dispatcher.hpp"
#include "shell/include/json_text.hpp"
#include "tests/support/gtk_harness.hpp"
#include "tests/support/log_capture.hpp"

namespace velorn::shell {
namespace ipc_guard_window_test {

using test::GtkHarness;

// Commands that only note that they ran.
class Ran {
  public:
    void add(std::string name) {
        std::lock_guard lock(m_mutex);
        m_names.push_back(std::move(name));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_names, {});
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_names;
};

TEST(IpcGuardWindow, SandboxedFrameCannotReachCommands) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    Ran ran;
    app::lib::CommandTable table;
    for (const char* name : {"app_show", "app_quit", "vault_lock"}) {
        table.add(name, app::lib::CommandMode::Sync, [&ran, name](app::lib::App&, app::lib::CommandCall call) {
            ran.add(name);
            call.resolver->resolve("null");
        });
    }
    app::lib::Dispatcher dispatcher(h->app(), table);
    app::ipc_guard::IpcGuard guard(dispatcher);
    GtkHarness::HandlerLoan loan(*h, guard);

    // The application's page, here without its content policy, as if a frame had slipped past it.
    ASSERT_TRUE(h->open(test::app_window("main")));
    const std::string frame_script =
        "const ipc = 'velorn-ipc://localhost/';"
        "const settle = (p) => p.then(() => 'answered', () => 'failed');"
        "const image = new Promise((done) => {"
        "  const i = new Image(); i.onload = i.onerror = done; i.src = ipc + 'app_show'; });"
        "Promise.all([image,"
        "  settle(fetch(ipc + 'app_quit', {mode: 'no-cors'})),"
        "  settle(fetch(ipc + 'app_quit', {mode: 'no-cors', method: 'POST', body: '{}'})),"
        "  settle(fetch(ipc + 'vault_lock', {method: 'POST', body: '{}'}))])"
        ".then(() => parent.postMessage('sent', '*'));";
    h->shell().load_html("main",
                         "<html><body><script src='velorn-app://localhost/bridge.js'></script></body></html>",
                         "velorn-app://localhost/frames.html");
    ASSERT_TRUE(h->wait_page("main", "velorn-app://localhost/frames.html"));

    // The bridge itself still gets through.
    auto own = h->eval("main", "return await velorn.invoke('app_show');");
    EXPECT_EQ(own.value_or(own.error()), "null");
    EXPECT_EQ(ran.take(), std::vector<std::string>{"app_show"});

    const std::string before = test::logged_text();
    auto sent = h->eval("main",
                        "const f = document.createElement('iframe');"
                        "f.sandbox = 'allow-scripts';"
                        "f.srcdoc = '<script>' + " +
                            json_string_literal(frame_script) +
                            " + '</scr' + 'ipt>';"
                            "const got = new Promise((done) => addEventListener('message', (e) => done(e.data)));"
                            "document.body.appendChild(f);"
                            "return await got;");
    EXPECT_EQ(sent.value_or(sent.error()), R"("sent")");
    EXPECT_TRUE(ran.take().empty());

    const std::string log = test::logged_text().substr(before.size());
    EXPECT_EQ(test::count_in(log, "[ipc-guard] komut reddedildi (pencere main, adres velorn-app://localhost, Origin"),
              4u)
        << log;
    EXPECT_NE(log.find("Origin -): app_show"), std::string::npos) << log;
    EXPECT_NE(log.find("Origin null): vault_lock"), std::string::npos) << log;
}

// The guard remembers the last allowed page address and Origin: the page under a new address of its
// own (history.pushState) is looked at again and allowed, and a frame it then makes with an opaque
// origin is still refused. (The windows that may call commands cannot show another origin's page or
// frame at all: their navigations stay on the application's own schemes.)
TEST(IpcGuardWindow, TheLastAllowedPageLetsOnlyThatPageThrough) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    Ran ran;
    app::lib::CommandTable table;
    table.add("app_show", app::lib::CommandMode::Sync, [&ran](app::lib::App&, app::lib::CommandCall call) {
        ran.add("app_show");
        call.resolver->resolve("null");
    });
    app::lib::Dispatcher dispatcher(h->app(), table);
    app::ipc_guard::IpcGuard guard(dispatcher);
    GtkHarness::HandlerLoan loan(*h, guard);
    if (!h->shell().has_window("main")) {
        ASSERT_TRUE(h->open(test::app_window("main")));
    }
    h->shell().load_html("main", "<html><body><script src='velorn-app://localhost/bridge.js'></script></body></html>",
                         "velorn-app://localhost/remembered.html");
    ASSERT_TRUE(h->wait_page("main", "velorn-app://localhost/remembered.html"));
    const std::string call = "return await velorn.invoke('app_show').then(() => 'allowed', (e) => String(e));";
    EXPECT_EQ(h->eval("main", call).value_or("?"), R"("allowed")");
    EXPECT_EQ(h->eval("main", "history.pushState({}, '', '/elsewhere?x=1#y');" + call).value_or("?"), R"("allowed")");
    EXPECT_EQ(ran.take().size(), 2u);

    const std::string frame_script =
        "fetch('velorn-ipc://localhost/app_show', {method: 'POST', body: '{}'})"
        ".then((r) => r.text(), () => 'failed').then((t) => parent.postMessage(t, '*'));";
    const auto framed = h->eval("main",
                                "const f = document.createElement('iframe'); f.sandbox = 'allow-scripts';"
                                "f.srcdoc = '<script>' + " + json_string_literal(frame_script) +
                                    " + '</scr' + 'ipt>';"
                                "const got = new Promise((done) => addEventListener('message', (e) => done(e.data)));"
                                "document.body.appendChild(f); return await got;");
    EXPECT_EQ(framed.value_or(framed.error()), R"("\"forbidden\"")");
    EXPECT_TRUE(ran.take().empty());
}

}  // namespace ipc_guard_window_test
}  // namespace velorn::shell
