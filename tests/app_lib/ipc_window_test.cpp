// The whole road in a real WebKitGTK window: a page calls a command and gets its answer; the IPC guard
// refuses other windows and other origins.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/src/ipc_guard/ipc_guard.hpp"
#include "app/src/lib/app_assets.hpp"
#include "tests/support/gtk_harness.hpp"
#include "tests/support/log_capture.hpp"

namespace velorn::test {
namespace {

#define NEED_DISPLAY()                 \
    GtkHarness* h = GtkHarness::get(); \
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a"

constexpr const char* k_try_invoke =
    "try { return ['ok', await velorn.invoke(%s)]; } catch (e) { return ['error', e]; }";

std::string try_invoke(const std::string& args) {
    std::string s = k_try_invoke;
    return s.replace(s.find("%s"), 2, args);
}

TEST(IpcWindow, PageOfTheAppOriginGetsTheAnswer) {
    NEED_DISPLAY();
    ASSERT_TRUE(h->open(app_window("main")));
    EXPECT_EQ(h->eval("main", try_invoke("'app_platform'")).value_or("?"), R"(["ok","linux-x86_64"])");
    EXPECT_EQ(h->eval("main", try_invoke("'app_set_ui_lang', {lang: 'tr-TR'}")).value_or("?"),
              R"(["ok",null])");
    EXPECT_EQ(h->eval("main", try_invoke("'no_such_command'")).value_or("?"),
              R"(["error","Command no_such_command not found"])");
    EXPECT_EQ(
        h->eval("main", try_invoke("'dbg_log', {}")).value_or("?"),
        R"(["error","invalid args `msg` for command `dbg_log`: command dbg_log missing required key msg"])");
    // The page's own script ran under the content policy and reached native code.
    EXPECT_EQ(h->eval("main", "return document.body.dataset.ready;").value_or("?"), R"("1")");
}

TEST(IpcWindow, ContentPolicyRefusesOtherInlineScripts) {
    NEED_DISPLAY();
    ASSERT_TRUE(h->open(app_window("main")));
    const std::string inject =
        "window.__ran = 0; const s = document.createElement('script'); s.textContent = 'window.__ran = 1;';"
        "document.body.appendChild(s); await new Promise((r) => setTimeout(r, 50)); return window.__ran;";
    EXPECT_EQ(h->eval("main", inject).value_or("?"), "0");
    const std::string header =
        "const r = await fetch('index.html'); return r.headers.get('content-security-policy').split('; "
        "')[4];";
    // Scripts only from the application's files: no hash, no inline script, no eval.
    EXPECT_EQ(h->eval("main", header).value_or("?"), R"("script-src 'self'")");
}

TEST(IpcWindow, PipWindowIsRefusedCommandsOffItsList) {
    NEED_DISPLAY();
    ASSERT_TRUE(h->open(app_window("pip-x")));
    EXPECT_EQ(h->eval("pip-x", try_invoke("'db_query', {sessionId: 's', sql: 'select 1'}")).value_or("?"),
              R"(["error","forbidden"])");
    EXPECT_EQ(h->eval("pip-x", try_invoke("'app_platform'")).value_or("?"), R"(["ok","linux-x86_64"])");
    EXPECT_NE(logged_text().find("[ipc-guard] komut reddedildi (pencere pip-x): db_query"),
              std::string::npos);
}

// Who may call is decided before the body is read, and the body is read no further than its bound: one
// byte past it is refused as the guard refuses.
TEST(IpcWindow, ABodyPastItsBoundIsRefused) {
    NEED_DISPLAY();
    auto* guard = dynamic_cast<app::ipc_guard::IpcGuard*>(&h->application().invoke_handler());
    ASSERT_NE(guard, nullptr);
    constexpr std::size_t k_bound = 1 << 20;  // the real one is some 270 MiB
    struct Restore {
        app::ipc_guard::IpcGuard* g;
        ~Restore() { g->set_max_body(app::ipc_guard::k_max_call_body); }
    } restore{guard};
    guard->set_max_body(k_bound);
    ASSERT_TRUE(h->open(app_window("main")));
    ASSERT_TRUE(h->open(app_window("pip-x")));
    const struct {
        const char* label;
        const char* command;
        std::size_t body;  // bytes of {"pad":"a..."}
        const char* answer;
        std::string logged;
    } cases[] = {
        {"main", "app_platform", k_bound, R"(["ok","linux-x86_64"])", ""},
        {"main", "app_platform", k_bound + 1, R"(["error","forbidden"])",
         fmt::format("(pencere main, gövde {} baytı aşıyor): app_platform", k_bound)},
        // Refused for its window before a byte of its body is read.
        {"pip-x", "db_query", 4 * k_bound, R"(["error","forbidden"])", "(pencere pip-x): db_query"},
    };
    for (const auto& c : cases) {
        const std::string call = fmt::format("'{}', {{pad: 'a'.repeat({})}}", c.command, c.body - 10);
        EXPECT_EQ(h->eval(c.label, try_invoke(call)).value_or("?"), c.answer) << c.label << " " << c.body;
        if (!c.logged.empty()) {
            EXPECT_NE(logged_text().find(c.logged), std::string::npos) << c.logged;
        }
    }
    EXPECT_EQ(logged_text().find("aşıyor): db_query"), std::string::npos);
    h->shell().close_window("pip-x");
}

// Every window that may call commands keeps to the application's own pages: a page of another origin
// never comes to stand in one (the IPC guard's refusal of such an origin stands behind it,
// ipc_guard_test's verdict table).
TEST(IpcWindow, PageOfAnotherOriginNeverStandsInACommandWindow) {
    NEED_DISPLAY();
    for (const std::string label : {"main", "pip-x"}) {
        ASSERT_TRUE(h->open(app_window(label))) << label;
        h->shell().load_html(label, "<html><body>elsewhere</body></html>", "http://other.test/page");
        const std::string refused = "[navguard] gezinme engellendi (" + label + "): http://other.test";
        EXPECT_TRUE(h->shell().run_until([&] { return logged_text().find(refused) != std::string::npos; },
                                         std::chrono::seconds(30)))
            << label;
        EXPECT_EQ(h->eval(label, "return location.origin;").value_or("?"), R"("velorn-app://localhost")") << label;
    }
    // Closing is a request the window takes in its own time: the window is gone before the next case,
    // which may open one of that label again.
    ASSERT_TRUE(h->shell().close_window("pip-x"));
    EXPECT_TRUE(h->shell().run_until([&] { return !h->shell().has_window("pip-x"); }, std::chrono::seconds(30)));
}

// No window's page goes to the command scheme, whatever the window's own rule allows; a window that
// no rule names keeps to the application's own pages.
TEST(IpcWindow, NoPageGoesToTheCommandSchemeAndAnUnnamedWindowKeepsToOurPages) {
    NEED_DISPLAY();
    struct Case {
        const char* label;
        std::string url;
        const char* refused;  // the log line's start; empty: the page is allowed
    };
    const Case cases[] = {
        {"main", "velorn-ipc://localhost/app_platform", "pencere: komut adresine gezinme engellendi (main): velorn-ipc:"},
        {"pip-x", "velorn-ipc://localhost/app_platform", "pencere: komut adresine gezinme engellendi (pip-x): velorn-ipc:"},
        {"odd-window", "http://velorn-ipc.localhost/app_platform",
         "pencere: komut adresine gezinme engellendi (odd-window): http://velorn-ipc.localhost"},
        {"odd-window", "http://127.0.0.1:9/page", "pencere: gezinme engellendi (odd-window): http://127.0.0.1"},
        {"odd-window", "data:text/html,elsewhere", "pencere: gezinme engellendi (odd-window): data:"},
        {"odd-window", app::lib::app_url("index.html?again"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.url);
        ASSERT_TRUE(h->open(app_window(c.label)));
        const std::size_t before = count_in(logged_text(), c.refused);
        h->shell().load_url(c.label, c.url);
        if (*c.refused == '\0') {
            EXPECT_TRUE(h->wait_page(c.label, c.url));
            continue;
        }
        EXPECT_TRUE(h->shell().run_until([&] { return count_in(logged_text(), c.refused) > before; },
                                         std::chrono::seconds(30)));
        EXPECT_EQ(h->eval(c.label, "return location.origin;").value_or("?"), R"("velorn-app://localhost")");
    }
    for (const char* label : {"pip-x", "odd-window"}) {
        ASSERT_TRUE(h->shell().close_window(label));
        EXPECT_TRUE(h->shell().run_until([&] { return !h->shell().has_window(label); }, std::chrono::seconds(30)));
    }
}

TEST(IpcWindow, ExtensionPageInTheMainWindowIsRefused) {
    NEED_DISPLAY();
    ASSERT_TRUE(h->open(app_window("main")));
    h->shell().load_url("main", "velorn-ext://someext/page.html");
    // The navigation guard takes the main frame back to the application's start page (the IPC
    // guard's refusal of the velorn-ext origin stands behind it, ipc_guard_test).
    ASSERT_TRUE(h->wait_page("main", "velorn-app://localhost/"));
    // On a loaded machine the page's script can run before it is taken back: whatever it asked for
    // was refused.
    const std::string log = logged_text();
    const std::string asked = "(pencere main, adres velorn-ext://someext";
    const std::string refused = "[ipc-guard] komut reddedildi ";
    for (auto at = log.find(asked); at != std::string::npos; at = log.find(asked, at + 1))
        EXPECT_TRUE(at >= refused.size() && log.compare(at - refused.size(), refused.size(), refused) == 0)
            << log.substr(at, 200);
}

TEST(IpcWindow, EventsTravelBackAndTheMainWindowHidesWhenClosed) {
    NEED_DISPLAY();
    ASSERT_TRUE(h->open(app_window("main")));
    const std::string open_and_close =
        "const got = []; const closed = new Promise((r) => velorn.listen('pip:core-closed', (p) => {"
        " got.push(p); r(); }));"
        "const label = await velorn.invoke('pip_media_open', {title: 'Film'});"
        "await velorn.invoke('pip_media_control', {action: 'close'});"
        "await closed; return [label, got];";
    EXPECT_EQ(h->eval("main", open_and_close).value_or("?"), R"(["pip-core",[null]])");
    EXPECT_FALSE(h->shell().has_window("pip-core"));

    ASSERT_TRUE(h->shell().close_window("main"));
    h->shell().run_until([&] { return h->shell().is_visible("main") == false; }, std::chrono::seconds(10));
    EXPECT_TRUE(h->shell().has_window("main"));
    EXPECT_EQ(h->shell().is_visible("main"), false);
    ASSERT_TRUE(h->shell().show_window("main"));
}

}  // namespace
}  // namespace velorn::test
