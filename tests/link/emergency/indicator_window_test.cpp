// The link indicator window: its text and size, a page state no peer name can break out of, the page
// kept to the application's own origin, the Stop link, the saved position and the keyboard-and-mouse
// hide rule, driven through the fake shell.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/src/lib/ui_lang.hpp"
#include "app/src/link/emergency/chord_watcher.hpp"
#include "app/src/link/indicator/page.hpp"
#include "app/src/link/indicator/position.hpp"
#include "app/src/link/indicator/refresh.hpp"
#include "app/src/link/indicator/window.hpp"
#include "core/src/link/audit/audit_log.hpp"
#include "core/src/link/consent/list.hpp"
#include "core/src/link/start/link_core_start.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/memory_limit.hpp"
#include "tests/support/temp_home.hpp"

namespace indicator_window_test {
namespace {

namespace ind = velorn::app::link::indicator;
namespace consent = velorn::core::link::consent;
namespace audit = velorn::core::link::audit;
using velorn::core::link::session::PeerRecord;
using velorn::test::AppHarness;
using velorn::test::core_task::eventually;
constexpr const char* k_label = "link-indicator";

ind::IndicatorRow row(const char* name, std::vector<std::uint8_t> scopes = {1}) {
    return ind::IndicatorRow{1, name, std::move(scopes), 0};
}

TEST(IndicatorPage, TextShortNamesAndWidth) {
    const std::string n20(20, 'n'), n27(27, 'n'), n28(28, 'n'), n29(29, 'n');
    std::string zw28;
    for (int i = 0; i < 28; ++i) zw28 += "\u200B";
    const struct {
        std::vector<ind::IndicatorRow> rows;
        std::string text;
    } cases[] = {
        {{row("Laptop")}, "Remotely connected: Laptop"},
        {{row("A"), row("B")}, "Remotely connected: A, B"},
        {{row("A"), row("B"), row("C")}, "Remotely connected: A +2"},
        {{row(n28.c_str())}, "Remotely connected: " + n28},
        {{row(n29.c_str())}, "Remotely connected: " + n28 + "\u2026"},
        {{row("ÇĞİÖŞÜçğıöşü-ÇĞİÖŞÜçğıöşü-ÇĞİÖŞÜ")}, "Remotely connected: ÇĞİÖŞÜçğıöşü-ÇĞİÖŞÜçğıöşü-ÇĞ\u2026"},
        // A name cannot reorder, hide or end the line: such characters show as their codes.
        {{row("Ece\u202Etxt.exe"), row("B")}, "Remotely connected: Ece<U+202E>txt.exe, B"},
        {{row("\u200B\u2066\u00A0"), row("B")}, "Remotely connected: <U+200B><U+2066><U+00A0>, B"},
        {{row("Ali\nBob\u2028x")}, "Remotely connected: Ali<U+000A>Bob<U+2028>x"},
        // Cut as shown, never inside a code: a name of hidden characters leaves the other peers in view.
        {{row((n27 + "\u202Exy").c_str())}, "Remotely connected: " + n27 + "\u2026"},
        {{row(zw28.c_str()), row("B")}, "Remotely connected: <U+200B><U+200B><U+200B>\u2026, B"},
        {{row(zw28.c_str()), row("B"), row("C")}, "Remotely connected: <U+200B><U+200B><U+200B>\u2026 +2"},
        {{row((n20 + "\u200Bzz").c_str())}, "Remotely connected: " + n20 + "<U+200B>\u2026"},
        {{row((n20 + "\U000E0001").c_str())}, "Remotely connected: " + n20 + "\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(ind::indicator_text(c.rows, true), c.text);
    EXPECT_EQ(ind::indicator_text({row("A")}, false), "Uzaktan bağlı: A");
    EXPECT_DOUBLE_EQ(ind::indicator_width("Remotely connected: Laptop", 2), 335.2);
    EXPECT_DOUBLE_EQ(ind::indicator_width("x", 0), 220.0);
    EXPECT_DOUBLE_EQ(ind::indicator_width(std::string(100, 'x'), 8), 460.0);
    EXPECT_EQ(ind::indicator_scopes({row("A", {2, 1}), row("B", {1, 6, 7})}), (std::vector<std::uint8_t>{1, 2, 6, 7}));
}

TEST(IndicatorPage, PeerNamesCannotLeaveTheScriptOrTheAddress) {
    const std::string hostile = "\u2028</script>\n'\xff\"";
    const auto state = ind::indicator_page_state({row(hostile.c_str())});
    const auto script = ind::indicator_update_script(state);
    for (unsigned char c : script) EXPECT_LT(c, 0x80) << script;
    EXPECT_EQ(script.find('\n'), std::string::npos);
    ASSERT_TRUE(script.starts_with("window.__vl&&window.__vl(") && script.ends_with(")"));
    // The argument is one JSON value whose text is the name (bad bytes replaced).
    const auto arg = nlohmann::json::parse(script.substr(25, script.size() - 26));
    EXPECT_EQ(arg["text"], "Uzaktan bağlı: <U+2028></script><U+000A>'\uFFFD\"");
    const auto url = ind::indicator_page_url(state);
    EXPECT_TRUE(url.starts_with("velorn-app://localhost/link-indicator.html?s=%7B%22text%22"));
    EXPECT_EQ(url.find_first_of("\"<>' \n#&"), std::string::npos);
    EXPECT_EQ(ind::indicator_percent_encode("aZ09-._~ /é"), "aZ09-._~%20%2F%C3%A9");
}

TEST(IndicatorPosition, SavedPlaceKeptOnAMonitorElseBottomRightOfThePrimary) {
    using M = velorn::shell::MonitorInfo;
    const std::vector<M> monitors{{1920, 0, 2560, 1440, 2, false}, {0, 0, 1920, 1080, 1, true}};
    const struct {
        ind::IndicatorPosition saved;
        std::optional<std::pair<int, int>> at;
    } cases[] = {
        {{}, std::pair{1920 - 300 - 24, 1080 - 36 - 72}},
        {{100, 500, {}, {}}, std::pair{100, 500}},
        {{100, 10, {}, {}}, std::pair{100, 56}},                      // under the monitor's top strip
        {{2000, 20, {}, {}}, std::pair{2000, 112}},                   // the scaled monitor
        {{1700, 500, {}, {}}, std::pair{1920 - 300 - 24, 1080 - 108}},  // would cross two monitors
        {{9000, 500, {}, {}}, std::pair{1920 - 300 - 24, 1080 - 108}},  // an unplugged monitor
    };
    for (const auto& c : cases) EXPECT_EQ(ind::indicator_place(monitors, c.saved, 300), c.at);
    EXPECT_EQ(ind::indicator_place({}, {}, 300), std::nullopt);

    velorn::test::TempDir dir;
    const auto file = dir.path() / "link_indicator.json";
    for (const char* text : {"[1, 2, 3, 4]", "{\"x\":1,\"y\":2,\"kx\":3,\"ky\":4}"}) {
        std::ofstream(file) << text;
        const auto p = ind::indicator_position_read(file);
        EXPECT_EQ(std::tuple(p.x, p.y, p.kx, p.ky), std::tuple(1, 2, 3, 4)) << text;
    }
    std::ofstream(file) << "{\"x\":";
    EXPECT_FALSE(ind::indicator_position_read(file).x);
}

// A position file of many gigabytes (sparse here) is no position and is not taken into memory, in a
// child whose memory may grow by 256 MiB at most; one far past what a position takes is never written.
TEST(IndicatorPosition, AHugeFileIsNoPosition) {
    velorn::test::TempDir dir;
    const auto file = dir.path() / "link_indicator.json";
    velorn::test::write_huge_sparse(file, "[1, 2, 3, 4]");
    const int status = velorn::test::run_with_memory_limit(std::size_t{256} << 20, [&] {
        const auto p = ind::indicator_position_read(file);
        return !p.x && !p.y && !p.kx && !p.ky ? 0 : 3;
    });
    EXPECT_EQ(status, 0) << "3: a position was read; 125: it threw (std::bad_alloc); -1: the child ended abnormally";
    EXPECT_EQ(std::filesystem::file_size(file), std::uintmax_t{64} << 30);
}

TEST(IndicatorWindow, FollowsConsentsRefusesCloseAndForeignPages) {
    AppHarness h;
    velorn::app::lib::set_ui_lang("en");
    auto app = h.application().app_handle();
    auto& shell = h.shell();
    shell.set_monitors({{0, 0, 1920, 1080, 1, true}});
    const PeerRecord laptop{"Laptop", "linux", "", 61};
    consent::consent_add(laptop, audit::ConsentScope::Audio, 1, 16, {});
    consent::consent_add(laptop, audit::ConsentScope::Screen, 2, 17, {});
    ind::link_indicator_refresh(app);
    ASSERT_TRUE(shell.has_window(k_label));
    const auto spec = shell.window_specs().back();
    EXPECT_FALSE(spec.closable);
    EXPECT_FALSE(spec.focusable);
    EXPECT_TRUE(spec.sticky && spec.skip_taskbar && spec.always_on_top && !spec.decorations && !spec.resizable);
    EXPECT_EQ(std::pair(spec.width, spec.height), std::pair(335, 36));
    EXPECT_TRUE(shell.visible(k_label));
    EXPECT_EQ(shell.position(k_label), std::pair(1920 - 335 - 24, 1080 - 108));

    // The user cannot close it; a move is remembered for the next start.
    shell.close_window(k_label);
    EXPECT_TRUE(shell.has_window(k_label));
    velorn::shell::WindowEvent moved{velorn::shell::WindowEvent::Kind::Moved, {}, false, 40, 300};
    shell.window_event(k_label, moved);
    const auto saved = ind::indicator_position_read(*velorn::core::link::start::link_data_folder() / "link_indicator.json");
    EXPECT_EQ(std::pair(saved.x, saved.y), std::pair(std::optional(40), std::optional(300)));

    // Unchanged rows touch nothing; a new consent updates the page in place.
    ind::link_indicator_refresh(app);
    EXPECT_TRUE(shell.scripts(k_label).empty());
    consent::consent_add(PeerRecord{"Desk", "linux", "", 62}, audit::ConsentScope::Files, 3, 18, {});
    ind::link_indicator_refresh(app);
    ASSERT_EQ(shell.scripts(k_label).size(), 1u);
    EXPECT_NE(shell.scripts(k_label)[0].find("Laptop, Desk"), std::string::npos);

    // Only the application's own page; the Stop link stops and is refused.
    const struct {
        const char* url;
        bool allowed;
    } navigations[] = {
        {"velorn-app://localhost/link-indicator.html?s=%7B%7D", true},
        {"velorn-app://localhost/index.html", false},
        {"velorn-app://evil/link-indicator.html", false},
        {"velorn-app://localhost:81/link-indicator.html", false},
        {"velorn-app://u@localhost/link-indicator.html", false},
        {"https://evil.test/link-indicator.html", false},
        {"file:///tmp/link-indicator.html", false},
        {"vllink://stop", false},
        {"vllink:other", false},
    };
    for (const auto& n : navigations) EXPECT_EQ(ind::link_indicator_on_navigation(app, n.url), n.allowed) << n.url;
    EXPECT_EQ(consent::consent_list().size(), 3u);  // nothing of these stopped anything
    EXPECT_FALSE(ind::link_indicator_on_navigation(app, "vllink:stop"));
    EXPECT_TRUE(eventually([] { return consent::consent_list().empty(); }));
    EXPECT_TRUE(eventually([&] {
        h.shell().drain();
        return !shell.has_window(k_label);
    }));
    // The Stop button shows no notification (a chord watcher that could not start, on a display out of
    // clients, may show its own).
    for (const auto& [title, body] : shell.notifications()) EXPECT_EQ(title.find("stopped"), std::string::npos) << title;
}

TEST(IndicatorWindow, MinimisedWhileControlledComesBackThenEndsControl) {
    AppHarness h;
    auto app = h.application().app_handle();
    auto& shell = h.shell();
    ind::indicator_kvm_controller_set(app, "Ctl", 70, 5);
    // Shown, with no refresh on its way. The chord watcher asks for one as its status leaves "starting":
    // the status is read first, so that a refresh it asks for is seen pending (or begun) after it.
    auto shown = [&] {
        return velorn::app::link::emergency::emergency_watcher_status() != "starting" &&
               !ind::link_indicator_refresh_pending() && shell.has_window(k_label) && shell.visible(k_label);
    };
    ASSERT_TRUE(eventually(shown));
    std::optional<std::chrono::steady_clock::time_point> mark;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ind::link_indicator_kvm_visibility(app, mark, t0), ind::KvmHideVerdict::Keep);
    EXPECT_FALSE(mark);
    // Minimised: rebuilt once, and control ends only after more than a second.
    shell.set_minimized(k_label, true);
    EXPECT_EQ(ind::link_indicator_kvm_visibility(app, mark, t0), ind::KvmHideVerdict::Keep);
    EXPECT_EQ(mark, t0);
    ASSERT_TRUE(eventually(shown));
    EXPECT_EQ(ind::link_indicator_kvm_visibility(app, mark, t0 + std::chrono::seconds(2)), ind::KvmHideVerdict::Keep);
    EXPECT_FALSE(mark);
    (void)shell.hide_window(k_label);
    EXPECT_EQ(ind::link_indicator_kvm_visibility(app, mark, t0), ind::KvmHideVerdict::Keep);
    ASSERT_TRUE(eventually(shown));
    (void)shell.hide_window(k_label);
    EXPECT_EQ(ind::link_indicator_kvm_visibility(app, mark, t0 + std::chrono::seconds(1)), ind::KvmHideVerdict::Keep);
    EXPECT_EQ(ind::link_indicator_kvm_visibility(app, mark, t0 + std::chrono::milliseconds(1001)),
              ind::KvmHideVerdict::EndControl);
    ind::indicator_kvm_controller_clear(app, 70);
}

}  // namespace
}  // namespace indicator_window_test
