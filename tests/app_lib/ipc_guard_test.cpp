// The IPC guard's window policy and origin check as tables.

#include <gtest/gtest.h>

#include "app/src/ipc_guard/origin.hpp"
#include "app/src/ipc_guard/window_policy.hpp"
#include "app/src/lib/command_catalog.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/log_capture.hpp"

namespace velorn::app::ipc_guard {
namespace {

using lib::Url;

TEST(WindowPolicy, ByLabelClass) {
    struct Row {
        const char* label;
        const char* command;
        bool allowed;
    };
    const Row rows[] = {
        {"main", "db_query", true},
        {"main", "not_a_command", true},
        {"Main", "app_platform", false},
        {"pip-", "ext_call", true},
        {"pip-core", "ext_call", true},
        {"pip-core", "db_query", false},
        {"PIP-core", "ext_call", false},
        {"pip", "ext_call", false},
        {"scene-", "link_scene_keyframe", true},
        {"scene-7", "link_scene_keyframe", true},
        {"scene-7", "ext_call", false},
        {"scene", "link_scene_keyframe", false},
        {"link-indicator", "app_platform", false},
        {"prog-notes", "app_platform", false},
        {"", "app_platform", false},
        {"pip-x", "pip_media_control", true},
        {"pip-x", "pip_media_open", false},
        {"scene-1", "app_set_ui_lang", true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(window_may_invoke(r.label, r.command), r.allowed) << r.label << " " << r.command;
}

TEST(WindowPolicy, EveryListedCommandIsInTheCatalogue) {
    for (auto name : pip_commands()) EXPECT_TRUE(lib::catalog_mode(name)) << name;
    for (auto name : scene_commands()) EXPECT_TRUE(lib::catalog_mode(name)) << name;
    EXPECT_EQ(pip_commands().size(), 31u);
    EXPECT_EQ(scene_commands().size(), 12u);
}

TEST(Origin, VerdictTable) {
    struct Row {
        const char* label;
        const char* page;    // empty: the address cannot be read
        const char* origin;  // empty: no header
        Verdict verdict;
    };
    const Row rows[] = {
        {"main", "velorn-app://localhost/index.html", "", Verdict::Allowed},
        {"main", "velorn-app://localhost/index.html", "velorn-app://localhost", Verdict::Allowed},
        {"main", "velorn-app://localhost:8080/index.html", "", Verdict::OriginRefused},
        {"main", "velorn-app://user@localhost/index.html", "", Verdict::OriginRefused},
        {"main", "velorn-app://user:pw@localhost/", "", Verdict::OriginRefused},
        {"main", "velorn-ext://abc/page.html", "velorn-ext://abc", Verdict::OriginRefused},
        {"main", "velorn-app://localhost/index.html", "null", Verdict::OriginRefused},
        {"main", "velorn-app://localhost/index.html", "http://other.test", Verdict::OriginRefused},
        {"main", "http://other.test/", "http://other.test", Verdict::OriginRefused},
        {"main", "", "", Verdict::OriginRefused},
        {"pip-core", "velorn-app://localhost/pip-media", "", Verdict::Allowed},
        {"kvm-indicator", "velorn-app://localhost/", "", Verdict::WindowRefused},
        {"link-indicator", "velorn-app://localhost/link-indicator.html", "velorn-app://localhost", Verdict::WindowRefused},
    };
    for (const auto& r : rows) {
        std::optional<Url> page = *r.page ? Url::parse(r.page) : std::nullopt;
        std::optional<std::string> origin = *r.origin ? std::optional<std::string>(r.origin) : std::nullopt;
        EXPECT_EQ(
            origin_allowed(r.label, "app_platform", page, origin, std::nullopt, OriginForm::CustomScheme),
            r.verdict)
            << r.label << " " << r.page << " " << r.origin;
    }
}

TEST(Origin, WebFormDropsDefaultPortsOnly) {
    const auto form = OriginForm::Web;
    EXPECT_TRUE(origin_matches(*Url::parse("http://velorn-app.localhost/"), std::nullopt, form));
    EXPECT_TRUE(origin_matches(*Url::parse("http://velorn-app.localhost:80/x"), std::nullopt, form));
    EXPECT_TRUE(origin_matches(*Url::parse("https://VELORN-APP.localhost:443"), std::nullopt, form));
    EXPECT_FALSE(origin_matches(*Url::parse("https://velorn-app.localhost:8443/"), std::nullopt, form));
    EXPECT_FALSE(origin_matches(*Url::parse("velorn-app://localhost/"), std::nullopt, form));
}

TEST(Origin, SameOriginAsCurrentPageForWebPagesOnly) {
    const auto current = Url::parse("https://scene.example:443/a");
    EXPECT_TRUE(origin_matches(*Url::parse("https://scene.example/b"), current, OriginForm::Web));
    EXPECT_FALSE(origin_matches(*Url::parse("https://scene.example:444/b"), current, OriginForm::Web));
    EXPECT_FALSE(
        origin_matches(*Url::parse("velorn-ext://x/"), Url::parse("velorn-ext://x/"), OriginForm::Web));
}

TEST(Origin, LogText) {
    EXPECT_EQ(ipc_guard_origin_text(Url::parse("velorn-ext://abc/page?x=1")), "velorn-ext://abc");
    EXPECT_EQ(ipc_guard_origin_text(Url::parse("file:///tmp/x.html")), "file://");
    EXPECT_EQ(ipc_guard_origin_text(std::nullopt), "?");
}

TEST(IpcGuard, OnlyAPostWithAnAcceptedOriginPasses) {
    test::AppHarness h;
    const std::string app = "velorn-app://localhost";
    struct Row {
        const char* method;
        std::vector<shell::Header> headers;
        bool passes;
    };
    const Row rows[] = {
        {"POST", {{"origin", app}}, true},
        {"GET", {{"origin", app}}, false},
        {"HEAD", {{"origin", app}}, false},
        {"post", {{"origin", app}}, false},
        {"POST", {}, false},
        {"POST", {{"origin", ""}}, false},
        {"POST", {{"origin", "null"}}, false},
        // bytes outside visible ASCII: the header counts as missing
        {"POST", {{"origin", app + "\x7f"}}, false},
        {"POST", {{"referer", app + "/index.html"}}, false},
    };
    for (const auto& r : rows) {
        shell::InvokeCall c;
        c.command = "app_platform";
        c.method = r.method;
        c.window_label = "main";
        c.page_url = app + "/index.html";
        c.headers = r.headers;
        c.body = "{}";
        const auto a = h.shell().send(std::move(c));
        if (r.passes) {
            EXPECT_TRUE(a.resolved) << r.method << " " << a.json;
        } else {
            EXPECT_EQ(a.json, R"("forbidden")") << r.method;
        }
    }
    EXPECT_NE(test::logged_text().find("[ipc-guard] komut reddedildi (pencere main, adres "
                                       "velorn-app://localhost, Origin -): app_platform"),
              std::string::npos);
}

// Calls in a row through one guard: an allowed call's page and Origin vouch for no call with another
// page, another Origin or a window without the right to the command.
TEST(IpcGuard, AnAllowedCallVouchesForNoOther) {
    test::AppHarness h;
    const std::string app = "velorn-app://localhost";
    struct Row {
        const char* label;
        const char* command;
        std::string page;
        std::string origin;
        bool passes;
    };
    const Row rows[] = {
        {"main", "app_platform", app + "/index.html", app, true},
        {"main", "app_platform", "https://other.test/", app, false},
        {"main", "app_platform", app + "/index.html", "https://other.test", false},
        {"main", "app_platform", app + "/index.html", app, true},
        {"pip-x", "db_query", app + "/index.html", app, false},
        {"main", "app_platform", app + ":1/index.html", app, false},
        {"main", "app_platform", app + "/index.html#/other", app, true},
    };
    for (const auto& r : rows) {
        shell::InvokeCall c;
        c.command = r.command;
        c.method = "POST";
        c.window_label = r.label;
        c.page_url = r.page;
        c.headers = {{"origin", r.origin}};
        c.body = "{}";
        const auto a = h.shell().send(std::move(c));
        if (r.passes) {
            EXPECT_TRUE(a.resolved) << r.page << " " << r.origin << " " << a.json;
        } else {
            EXPECT_EQ(a.json, R"("forbidden")") << r.label << " " << r.page << " " << r.origin;
        }
    }
}

TEST(IpcGuard, RefusalIsLoggedWithTheWindowAndCommand) {
    test::AppHarness h;
    EXPECT_EQ(h.call("ext_call", "{}", "scene-9").json, R"("forbidden")");
    EXPECT_NE(test::logged_text().find("[ipc-guard] komut reddedildi (pencere scene-9): ext_call"),
              std::string::npos);
}

// A refused name is the page's text: it is logged cut after the longest command name, with what would
// hide or reorder the line as codes, on either road to a refusal.
TEST(IpcGuard, ARefusedNameIsLoggedShortAndShown) {
    test::AppHarness h;
    const std::string app = "velorn-app://localhost";
    const std::string long_tail(100'000, 'z');
    const struct {
        const char* label;
        std::string origin;
        std::string command;
        std::string logged;   // after "): "
        std::string absent;   // never in the log
    } cases[] = {
        {"scene-9", app, "bogus_" + long_tail, "bogus_" + std::string(25, 'z') + "\u2026\n", long_tail.substr(0, 26)},
        {"main", "https://other.test", "rev_\u202Etxt.exe\u200B", "rev_<U+202E>txt.exe<U+200B>\n", "\u202E"},
        {"scene-9", app, std::string("nul\0after", 9), "nul<U+0000>after\n", "nul\\x00"},
    };
    for (const auto& c : cases) {
        shell::InvokeCall call;
        call.command = c.command;
        call.method = "POST";
        call.window_label = c.label;
        call.page_url = app + "/index.html";
        call.headers = {{"origin", c.origin}};
        call.body = "{}";
        EXPECT_EQ(h.shell().send(std::move(call)).json, R"("forbidden")") << c.logged;
        const std::string log = test::logged_text();
        EXPECT_NE(log.find("): " + c.logged), std::string::npos) << c.logged;
        EXPECT_EQ(log.find(c.absent), std::string::npos) << c.logged;
    }
}

}  // namespace
}  // namespace velorn::app::ipc_guard
