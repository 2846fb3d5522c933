// A program's own view in the main window: placement, the addresses it shows itself, the gate that
// offers other addresses for the browser, and the view's life through open, reload and stop.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "app/src/lib/ui_lang.hpp"
#include "app/src/programs/ui/bg_parts.hpp"
#include "app/src/programs/ui/program_view.hpp"
#include "tests/programs/ui/fake_program.hpp"
#include "tests/programs/ui/runtime_dir.hpp"
#include "tests/support/app_harness.hpp"

namespace velorn::test {
namespace program_view_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace app::programs::ui;

constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double k_inf = std::numeric_limits<double>::infinity();

TEST(ProgramViewPlace, RectangleInLogicalPixels) {
    struct Case {
        ViewBounds b;
        double scale;
        std::optional<ViewPlace> want;
    };
    const std::vector<Case> cases = {
        {{10, 20, 300, 200, 2, true}, 1, ViewPlace{20, 40, 600, 400}},     // dpr 2 on scale 1 doubles
        {{10, 20, 300, 200, 1.25, true}, 1.25, ViewPlace{10, 20, 300, 200}},
        {{10, 20, 300, 200, 0, true}, 1, ViewPlace{10, 20, 300, 200}},     // dpr 0: k = 1
        {{10, 20, 300, 200, -3, true}, 1, ViewPlace{10, 20, 300, 200}},
        {{10, 20, 30, 20, 12, true}, 1, ViewPlace{50, 100, 150, 100}},     // k at most 5
        {{100, 200, 400, 800, 0.1, true}, 1, ViewPlace{25, 50, 100, 200}},  // k at least 0.25
        {{-30, 0, 100, 100, 1, true}, 1, ViewPlace{0, 0, 100, 100}},
        {{0, 0, 0.4, 100, 1, true}, 1, std::nullopt},  // rounds to width 0
        {{0, 0, 0.5, 100, 1, true}, 1, ViewPlace{0, 0, 1, 100}},
        {{0, 0, 20000, 100, 1, true}, 1, ViewPlace{0, 0, 16384, 100}},
        {{16384.4, 0, 10, 10, 1, true}, 1, ViewPlace{16384, 0, 10, 10}},
        {{16385, 0, 10, 10, 1, true}, 1, std::nullopt},
        {{0, 16385, 10, 10, 1, true}, 1, std::nullopt},
        {{0, 0, 10, 10, 1, false}, 1, std::nullopt},
        {{k_nan, 0, 10, 10, 1, true}, 1, std::nullopt},
        {{0, 0, k_inf, 10, 1, true}, 1, std::nullopt},
        {{0, 0, 10, 10, k_nan, true}, 1, std::nullopt},
        {{0, 0, 10, 10, 1, true}, 0, std::nullopt},
        {{0, 0, 10, 10, 1, true}, k_nan, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(program_view_place(c.b, c.scale), c.want)
            << c.b.x << "," << c.b.y << "," << c.b.w << "," << c.b.h << " dpr " << c.b.dpr << " scale " << c.scale;
    }
}

TEST(ProgramViewAddress, StartPageAndOwnAddresses) {
    const std::vector<std::pair<std::string, std::string>> urls = {
        {"", "vlprog://acme.notes/"},
        {"/app/index.html", "vlprog://acme.notes/app/index.html"},
        {"/a/../b", "vlprog://acme.notes/"},
        {"/a//b", "vlprog://acme.notes/"},
        {"/a?x=1", "vlprog://acme.notes/"},
        {"a/b", "vlprog://acme.notes/"},
        {"/" + std::string(199, 'a'), "vlprog://acme.notes/" + std::string(199, 'a')},
        {"/" + std::string(200, 'a'), "vlprog://acme.notes/"},
    };
    for (const auto& [path, want] : urls) EXPECT_EQ(vlprog_url("acme.notes", path), want) << path;

    const std::vector<std::pair<std::string, bool>> allowed = {
        {"vlprog://acme.notes/", true},
        {"vlprog://acme.notes/deep/page?x=1#top", true},
        {"VLPROG://acme.notes/", true},
        {"vlprog://other.tool/", false},
        {"vlprog://acme.notes.evil/", false},
        {"about:blank", true},
        {"about:srcdoc", true},
        {"about:config", false},
        {"blob:vlprog://acme.notes/4f1c", true},
        {"blob:vlprog://other.tool/4f1c", false},
        {"blob:blob:vlprog://acme.notes/4f1c", false},
        {"http://vlprog.localhost/acme.notes/", false},  // a real address here: never loaded in the view
        {"https://example.com/", false},
        {"data:text/html,hi", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& [url, want] : allowed) EXPECT_EQ(program_view_url_allowed(url, "acme.notes"), want) << url;
}

TEST(ProgramViewAddress, WhatMayBeOfferedForTheBrowser) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://example.com/a?b=1", "example.com"},
        {"http://Docs.Example.ORG./x", "docs.example.org"},
        {"https://user@example.com/", std::nullopt},
        {"https://user:pw@example.com/", std::nullopt},
        {"ftp://example.com/", std::nullopt},
        {"vlprog://acme.notes/", std::nullopt},
        {"https://intranet/", std::nullopt},
        {"https://printer.local/", std::nullopt},
        {"https://app.localhost./", std::nullopt},
        {"http://127.0.0.1/", std::nullopt},
        {"http://10.1.2.3:8080/", std::nullopt},
        {"http://[::1]/", std::nullopt},
        {"http://[2001:db8::1]/", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"about:config", std::nullopt},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(program_external_host(url), want) << url;
}

TEST(ProgramViewAddress, PromptTextsFollowTheLanguage) {
    const std::string long_url = "https://example.com/" + std::string(400, 'q');
    app::lib::set_ui_lang("tr");
    auto tr = program_link_prompt("Acme Notes", long_url, "example.com");
    EXPECT_EQ(tr.title, "Bağlantı açılsın mı?");
    EXPECT_EQ(tr.open, "Aç");
    EXPECT_EQ(tr.cancel, "Vazgeç");
    EXPECT_EQ(tr.message, "“Acme Notes” bu adresi tarayıcında açmak istiyor:\n\n" + long_url.substr(0, 300) +
                              "\n\nSite: example.com");
    app::lib::set_ui_lang("en");
    auto en = program_link_prompt("Acme Notes", "https://example.com/ä" + std::string(300, 'x'), "example.com");
    EXPECT_EQ(en.title, "Open link");
    EXPECT_EQ(en.open, "Open");
    EXPECT_EQ(en.cancel, "Cancel");
    // Characters, not bytes: "ä" counts once.
    EXPECT_EQ(en.message, "“Acme Notes” wants to open this address in your browser:\n\nhttps://example.com/ä" +
                              std::string(279, 'x') + "\n\nSite: example.com");
    app::lib::set_ui_lang("tr");
}

class ProgramViewCommands : public ::testing::Test {
  protected:
    ProgramViewCommands() : prog("acme.web", FakeProgram::Kind::PythonUi) {
        const json endpoint = {{"transport", "http"}, {"portFile", "acme.json"}, {"handshake", "env"}};
        auto web = prog.ui_record(endpoint, std::vector<std::string>{"--port-file", "acme.json"});
        web["name"] = "Acme Web";
        web["ui"]["urlPath"] = "/start.html";
        FakeProgram::write_installed(h.app().dirs().data / "programs", {{"acme.web", web}});
    }
    json call(const std::string& cmd, const json& args, const std::string& label = "main") {
        return json::parse(h.call(cmd, args.dump(), label).json);
    }
    json bounds(double x, double y, double w, double hh, double dpr, bool visible = true,
                const std::string& label = "main") {
        return call("program_view_bounds",
                    {{"id", "acme.web"}, {"x", x}, {"y", y}, {"w", w}, {"h", hh}, {"dpr", dpr}, {"visible", visible}},
                    label);
    }
    // Runs the shell's posted work until `done` holds; false after 10 s.
    bool pump_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            h.shell().drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    TempDir m_runtime;
    RuntimeDirVariable m_runtime_variable{m_runtime.path()};
    FakeProgram prog;
    AppHarness h;
    const std::string label = "prog-acme:web";
};

TEST_F(ProgramViewCommands, PlacesOneViewThatStaysWithItsProgram) {
    EXPECT_EQ(bounds(0, 0, 100, 100, 1, true, label), "forbidden");
    EXPECT_EQ(bounds(0, 0, 100, 100, 1, false, label), "forbidden");
    EXPECT_EQ(call("program_view_bounds", {{"id", "x"}, {"x", 0}, {"y", 0}, {"w", 9}, {"h", 9}, {"dpr", 1}, {"visible", true}}),
              "bad_id");
    EXPECT_EQ(bounds(0, 0, 100, 100, 1, false), false);  // nothing to hide
    EXPECT_EQ(bounds(0, 0, 100, 100, 1, true), "not_open");
    EXPECT_EQ(h.shell().children_built(), 0);

    h.shell().answer_dialogs_with("ok");
    ASSERT_EQ(call("program_open", {{"id", "acme.web"}}), "embedded");
    h.shell().set_scale("main", 1);
    EXPECT_EQ(bounds(10, 20, 300, 200, 2), true);
    auto view = h.shell().child(label);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->spec.parent, "main");
    EXPECT_EQ(view->spec.url, "vlprog://acme.web/start.html");
    EXPECT_EQ(view->spec.schemes, std::vector<std::string>{"vlprog"});
    EXPECT_EQ(fs::path(view->spec.data_dir), h.app().dirs().data / "programs" / "webdata" / "acme.web");
    EXPECT_TRUE(fs::is_directory(view->spec.data_dir));
    EXPECT_EQ(std::tie(view->x, view->y, view->width, view->height), std::make_tuple(20, 40, 600, 400));
    EXPECT_TRUE(view->visible);
    EXPECT_TRUE(program_views(h.app()).visible("acme.web"));
    EXPECT_EQ(call("program_run_info", {{"id", "acme.web"}})["view"], true);

    // Placed again, not built again; hidden, it keeps its page.
    h.shell().fail_scale_factor(true);  // read as 1
    EXPECT_EQ(bounds(5, 6, 70, 80, 1), true);
    view = h.shell().child(label);
    EXPECT_EQ(std::tie(view->x, view->y, view->width, view->height), std::make_tuple(5, 6, 70, 80));
    EXPECT_EQ(h.shell().children_built(), 1);
    EXPECT_EQ(bounds(5, 6, 70, 80, 1, false), false);
    EXPECT_FALSE(h.shell().child(label)->visible);
    EXPECT_FALSE(program_views(h.app()).visible("acme.web"));
    EXPECT_EQ(bounds(5, 6, 70, 80, 1), true);
    EXPECT_TRUE(h.shell().child(label)->visible);

    // Reload sends the view to its start page; stopping closes it.
    EXPECT_EQ(call("program_view_reload", {{"id", "acme.web"}}), nullptr);
    EXPECT_EQ(h.shell().child(label)->loads,
              (std::vector<std::string>{"vlprog://acme.web/start.html", "vlprog://acme.web/start.html"}));
    EXPECT_EQ(call("program_ui_stop", {{"id", "acme.web"}}), nullptr);
    EXPECT_FALSE(h.shell().child(label));
    EXPECT_EQ(call("program_run_info", {{"id", "acme.web"}})["view"], false);
    EXPECT_EQ(bounds(5, 6, 70, 80, 1), "not_open");
}

TEST_F(ProgramViewCommands, OtherAddressesGoToTheBrowserAfterAsking) {
    h.shell().answer_dialogs_with("ok");
    ASSERT_EQ(call("program_open", {{"id", "acme.web"}}), "embedded");
    ASSERT_EQ(bounds(0, 0, 300, 200, 1), true);
    const auto asked = h.shell().messages().size();

    EXPECT_TRUE(h.shell().child_navigate(label, "vlprog://acme.web/next.html"));
    EXPECT_TRUE(h.shell().child_navigate(label, "about:blank"));
    EXPECT_FALSE(h.shell().child_navigate(label, "vlprog://other.tool/"));  // refused, not offered
    EXPECT_FALSE(h.shell().child_navigate(label, "http://127.0.0.1:8080/"));
    h.shell().child_new_window(label, "vlprog://acme.web/popup");  // no window, and nothing to offer

    const std::string link = "https://example.com/docs?q=1";
    h.shell().answer_dialogs_with("ok");
    EXPECT_FALSE(h.shell().child_navigate(label, link));  // the view stays where it is
    ASSERT_TRUE(pump_until([&] { return !h.shell().opened_paths().empty(); })) << "the link was not opened";
    EXPECT_EQ(h.shell().opened_paths(), std::vector<std::string>{link});
    ASSERT_EQ(h.shell().messages().size(), asked + 1);
    EXPECT_EQ(h.shell().messages().back().title, "Bağlantı açılsın mı?");
    EXPECT_EQ(h.shell().messages().back().message,
              "“Acme Web” bu adresi tarayıcında açmak istiyor:\n\n" + link + "\n\nSite: example.com");

    // Within 3 s of the last prompt nothing is asked; afterwards a new window's address is.
    h.shell().child_new_window(label, "https://example.org/");
    h.clock().advance(std::chrono::seconds(3));
    h.shell().child_new_window(label, "https://example.net/");  // cancelled: nothing opens
    ASSERT_TRUE(pump_until([&] { return h.shell().messages().size() == asked + 2; })) << "no second prompt";
    EXPECT_EQ(h.shell().messages().back().message.find("https://example.net/") != std::string::npos, true);
    EXPECT_EQ(h.shell().opened_paths().size(), 1u);
}

}  // namespace program_view_test
}  // namespace velorn::test
