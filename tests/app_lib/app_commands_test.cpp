// The application's own commands: platform facts, language, ids, start at login, the picture-in-picture
// window and the dispatcher's glue commands.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "app/src/confirm/broker_state.hpp"
#include "app/src/startup/dispatcher_commands.hpp"
#include "app/src/lib/pip_window.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "app/src/pathguard/path_guard.hpp"
#include "app/src/pathguard/risky_extensions.hpp"
#include "app/src/self_update/pending_update.hpp"
#include "tests/support/app_harness.hpp"

namespace velorn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(AppCommands, InterfaceLanguage) {
    AppHarness h;
    struct Row {
        const char* lang;
        bool english;
    };
    for (const Row r : {Row{"TR", false}, Row{"tr-TR", false}, Row{"trk", false}, Row{"t", true},
                        Row{"", true}, Row{"en-US", true}, Row{"de", true}, Row{"tr", false}}) {
        EXPECT_EQ(h.call("app_set_ui_lang", json{{"lang", r.lang}}.dump()).json, "null");
        EXPECT_EQ(app::lib::ui_english(), r.english) << r.lang;
    }
}

TEST(AppCommands, ObjectIdsAreUrlSafeAndFresh) {
    AppHarness h;
    const auto a = json::parse(h.call("secure_new_oid").json).get<std::string>();
    const auto b = json::parse(h.call("secure_new_oid").json).get<std::string>();
    EXPECT_EQ(a.size(), 22u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
}

TEST(AppCommands, StartAtLogin) {
    AppHarness h;
    EXPECT_EQ(h.call("app_set_autostart", R"({"enabled":true})").json, "true");
    EXPECT_EQ(h.call("app_set_autostart", R"({"enabled":true})").json, "true");
    const fs::path entry = h.root() / "config/autostart/com.velorn.omnidesk.desktop";
    std::ifstream in(entry);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Exec=/usr/bin/velorn --hidden"), std::string::npos) << text;
    EXPECT_EQ(h.call("app_set_autostart", R"({"enabled":false})").json, "false");
    EXPECT_FALSE(fs::exists(entry));
}

TEST(AppCommands, FixedFacts) {
    AppHarness h;
    EXPECT_EQ(h.call("app_install_kind").json, R"("standard")");
    EXPECT_EQ(h.call("pip_on_top_support").json, R"("native")");
    EXPECT_EQ(
        h.call("android_clip_watch_status").json,
        R"({"readLogs":false,"overlay":false,"active":false,"restricted":false,"a11y":false,"legacy":false,)"
        R"("legacyDenied":false,"battery":false})");
    EXPECT_TRUE(h.call("app_hostname").resolved);
}

TEST(AppCommands, ShowBringsTheHiddenMainWindowBack) {
    AppHarness::Options o;
    o.args = {"velorn", "--hidden"};
    AppHarness h(o);
    EXPECT_FALSE(h.shell().visible("main"));
    EXPECT_EQ(h.call("app_show").json, "null");
    EXPECT_TRUE(h.shell().visible("main"));
}

TEST(OpenPath, RiskyKindsAreNotOpened) {
    AppHarness h;
    const fs::path dir = fs::canonical(h.root() / "home/Downloads");
    for (const char* name : {"setup.EXE", "notes.pdf.", "README", "tool.app/", "run.desktop\t"}) {
        fs::path p = dir / name;
        if (std::string(name).ends_with("/")) {
            fs::create_directories(p);
        } else {
            std::ofstream(p) << "x";
        }
    }
    auto open = [&](const fs::path& p) {
        return h.call("app_open_path", json{{"path", p.string()}}.dump()).json;
    };
    EXPECT_EQ(open(dir / "setup.EXE"), R"("risky")");
    EXPECT_EQ(open(dir / "notes.pdf."), "null");
    EXPECT_EQ(open(dir / "README"), "null");
    EXPECT_EQ(open(dir / "tool.app"), R"("risky")");
    EXPECT_EQ(open(dir / "run.desktop\t"), R"("risky")");
    EXPECT_EQ(open(dir / "missing.txt"), R"("bulunamadı")");
    EXPECT_EQ(open("/etc/passwd"), "\"" + std::string(app::pathguard::k_refusal) + "\"");
    EXPECT_EQ(h.shell().opened_paths(),
              (std::vector<std::string>{(dir / "notes.pdf.").string(), (dir / "README").string()}));
}

// Links a person clicks in the main window (a terminal's output) go to the browser; anything else, and
// any other window, is refused without starting a program.
TEST(OpenUrl, OnlyPlainWebAddressesFromTheMainWindow) {
    AppHarness h;
    const auto open = [&](const std::string& url) { return h.call("app_open_url", json{{"url", url}}.dump()).json; };
    EXPECT_EQ(open("https://example.test/a?b=1#c"), "null");
    EXPECT_EQ(open("http://127.0.0.1:8080/"), "null");
    const struct {
        std::string url;
        const char* why;
    } refused[] = {
        {"file:///etc/passwd", "another scheme"},
        {"javascript:alert(1)", "no host"},
        {"mailto:a@example.test", "no host"},
        {"https://user:pw@example.test/", "credentials"},
        {"https://user@example.test/", "a user"},
        {"https://exa mple.test/", "a space"},
        {"https://example.test/\x1b[31m", "a control"},
        {std::string("https://example.test/") + '\0', "a NUL"},
        {"https://example.test/" + std::string(5000, 'a'), "too long"},
        {"https:///path", "an empty host"},
        {"", "empty"},
    };
    for (const auto& r : refused) EXPECT_EQ(open(r.url), R"("bad_url")") << r.why;
    EXPECT_EQ(h.shell().opened_paths(), (std::vector<std::string>{"https://example.test/a?b=1#c", "http://127.0.0.1:8080/"}));
    const auto other = h.call("app_open_url", R"({"url":"https://example.test/"})", "pip-core");
    EXPECT_FALSE(other.resolved);
    EXPECT_EQ(other.json, R"("forbidden")");
    EXPECT_EQ(h.shell().opened_paths().size(), 2u);
}

TEST(OpenPath, ExtensionCleaning) {
    using app::pathguard::clean_extension;
    EXPECT_EQ(clean_extension("/a/b/Report.PDF"), "pdf");
    EXPECT_EQ(clean_extension("x.pdf. . "), "pdf");
    EXPECT_EQ(clean_extension("C:\\dir.d\\file"), "");
    EXPECT_EQ(clean_extension("evil\xE2\x80\xAE"
                              "fdp.exe"),
              "exe");
    EXPECT_EQ(clean_extension("run.s\xE2\x80\x8Bh"), "sh");
    // Blanks of every kind are cut, not only the space.
    for (const char* name : {"x.desktop\t", "x.desktop\xC2\xA0", "x.desktop\xE2\x80\xAF.", "x.desktop\n", "x.desktop\xE2\x81\xA6"})
        EXPECT_EQ(clean_extension(name), "desktop") << name;
}

TEST(Pip, OpenTitleSizeAndAgain) {
    AppHarness h;
    EXPECT_EQ(h.call("pip_media_open", R"({"title":"Film","opts":{"width":100,"height":2000,"x":5}})").json,
              R"("pip-core")");
    auto specs = h.shell().window_specs();
    auto pip = std::find_if(specs.begin(), specs.end(), [](const auto& s) { return s.label == "pip-core"; });
    ASSERT_NE(pip, specs.end());
    EXPECT_EQ(pip->title, "Film · PiP");
    EXPECT_EQ(pip->width, 200);
    EXPECT_EQ(pip->height, 1200);
    EXPECT_FALSE(pip->x);  // x without y leaves the placement to the shell
    EXPECT_FALSE(pip->decorations);
    EXPECT_TRUE(pip->always_on_top);
    EXPECT_EQ(pip->url, "velorn-app://localhost/pip-media");
    // A second open keeps the window and changes its title.
    EXPECT_EQ(h.call("pip_media_open", R"({"title":"   ","opts":{"alwaysOnTop":false}})").json,
              R"("pip-core")");
    EXPECT_EQ(h.shell().title("pip-core"), "Velorn · PiP");
    EXPECT_FALSE(h.shell().always_on_top("pip-core"));
    EXPECT_EQ(h.call("pip_media_control", R"({"action":"alwaysOnTop"})", "pip-core").json, "null");
    EXPECT_TRUE(h.shell().always_on_top("pip-core"));
    EXPECT_EQ(h.call("pip_media_control", R"({"action":"Close"})").json, R"("bad_request")");
    EXPECT_EQ(h.call("pip_media_open", "{}", "pip-core").json, R"("forbidden")");
    EXPECT_EQ(h.call("pip_media_control", R"({"action":"close"})", "pip-ext1").json, R"("forbidden")");
    EXPECT_EQ(h.call("pip_media_control", R"({"action":"close"})", "pip-core").json, "null");
    EXPECT_FALSE(h.shell().has_window("pip-core"));
    EXPECT_EQ(h.shell().emitted_named("pip:core-closed").size(), 1u);              // reaches "main"
    EXPECT_EQ(h.call("pip_media_control", R"({"action":"pause"})").json, "null");  // no window: nothing to do
    EXPECT_FALSE(h.call("pip_media_open", R"({"opts":{"width":"wide"}})").resolved);
}

TEST(Pip, APlaceFarOffEveryScreenIsKeptWithinScreenCoordinates) {
    AppHarness h;
    ASSERT_EQ(h.call("pip_media_open", R"({"opts":{"x":1e300,"y":-1e300}})").json, R"("pip-core")");
    auto specs = h.shell().window_specs();
    auto pip = std::find_if(specs.begin(), specs.end(), [](const auto& s) { return s.label == "pip-core"; });
    ASSERT_NE(pip, specs.end());
    EXPECT_EQ(pip->x, 32767);
    EXPECT_EQ(pip->y, -32768);
}

TEST(Pip, ChosenTitle) {
    using app::lib::pip_chosen_title;
    std::string eighty_turkish;
    for (int i = 0; i < 80; ++i) eighty_turkish += "ş";
    std::string twenty_overrides, nine_codes;
    for (int i = 0; i < 20; ++i) twenty_overrides += "\u202E";
    for (int i = 0; i < 9; ++i) nine_codes += "<U+202E>";
    const struct {
        std::string title;
        std::string fallback;
        std::string shown;
    } cases[] = {
        {std::string(80, 'a'), "Velorn", std::string(80, 'a')},
        {std::string(81, 'a'), "Velorn", "Velorn"},
        {eighty_turkish, "Velorn", eighty_turkish},
        {" \t", "Velorn", "Velorn"},
        // A bidi override would show the " · PiP" after it reversed; a filler shows as nothing.
        {"Film\u202E\u3164", "Velorn", "Film<U+202E><U+3164>"},
        // Codes are cut as shown, never split, so the suffix stays in sight.
        {"ab" + twenty_overrides, "Velorn", "ab" + nine_codes + "\u2026"},
        // The fallback (an extension's name) is outside text too.
        {"", "Ac\u202Eme", "Ac<U+202E>me"},
    };
    for (const auto& c : cases) EXPECT_EQ(pip_chosen_title(c.title, c.fallback), c.shown) << c.title;
}

TEST(ViewReport, DerivedCapability) {
    using app::startup::derive_view_decode_cap;
    using app::startup::ViewDecodeReport;
    auto cap = [](const char* report) {
        return derive_view_decode_cap(*ViewDecodeReport::from_arg(json::parse(report))).dump();
    };
    EXPECT_EQ(cap(R"({"webCodecs":true,"codecs":["avc1.42E01E"],"hardware":true})"),
              R"({"state":"supported","detail":{"decoder":"webcodecs","codecs":"h264","hw":"yes"}})");
    EXPECT_EQ(cap(R"([true,["avc1"],null,null])"),
              R"({"state":"supported","detail":{"decoder":"webcodecs","codecs":"h264","hw":"unknown"}})");
    EXPECT_EQ(cap(R"({"webCodecs":true,"codecs":["avc1"],"decodeOk":false,"mse":true})"),
              R"({"state":"supported","detail":{"decoder":"mse","codecs":"h264"}})");
    EXPECT_EQ(
        cap(R"({"webCodecs":true,"codecs":["avc1"],"decodeOk":false,"engine":"WebKit","error":"bad"})"),
        R"({"state":"unsupported","reason":{"code":"view_decode_failed","params":{"engine":"WebKit","error":"bad"}}})");
    EXPECT_EQ(cap(R"({"webCodecs":true,"codecs":["avc"],"engine":"W"})"),
              R"({"state":"unsupported","reason":{"code":"no_h264_decoder","params":{"engine":"W"}}})");
    EXPECT_EQ(cap(R"({"webCodecs":false,"mse":true})"),
              R"({"state":"supported","detail":{"decoder":"mse","codecs":"h264"}})");
    EXPECT_EQ(cap(R"({"webCodecs":false,"engine":"W","error":"x"})"),
              R"({"state":"unsupported","reason":{"code":"webkit_no_webcodecs","params":{"engine":"W"}}})");
    const std::string long_error(500, 'e');
    EXPECT_NE(cap((R"({"webCodecs":true,"codecs":[],"error":")" + long_error + "\"}").c_str())
                  .find("\"error\":\"" + std::string(120, 'e') + "\""),
              std::string::npos);
    EXPECT_FALSE(ViewDecodeReport::from_arg(json::parse(R"({"codecs":[]})")));
}

TEST(ViewReport, PublishesOnlyWhenTheCapabilityChanges) {
    AppHarness h;
    int published = 0;
    h.app().feature_hooks().publish_local_caps = [&] { ++published; };
    const std::string report = R"({"report":{"webCodecs":false,"mse":true,"codecs":[]}})";
    EXPECT_EQ(h.call("link_caps_report_view", report).json, "null");
    EXPECT_EQ(h.call("link_caps_report_view", report).json, "null");
    EXPECT_EQ(published, 1);
    EXPECT_EQ(h.call("link_caps_report_view", report, "pip-core").json, R"("forbidden")");
    EXPECT_EQ(h.call("link_caps_report_view", R"({"report":{"webCodecs":true,"webCodecs":false}})").json,
              R"("invalid args `report` for command `link_caps_report_view`: duplicate_key: webCodecs")");
}

TEST(DispatcherCommands, MainOnlyChecksComeAfterTheArguments) {
    AppHarness h;
    std::vector<std::int64_t> keyframes;
    h.app().feature_hooks().view_request_keyframe = [&](std::int64_t id, const std::optional<std::string>&) {
        keyframes.push_back(id);
    };
    EXPECT_EQ(h.call("link_view_keyframe", R"({"deviceId":42})").json, "null");
    EXPECT_EQ(keyframes, std::vector<std::int64_t>{42});
    EXPECT_FALSE(h.call("link_view_keyframe", R"({"deviceId":"42"})").resolved);
    EXPECT_FALSE(h.call("link_view_keyframe", R"({"deviceId":4.5})").resolved);
    EXPECT_EQ(h.call("link_auto_prompt", R"({"feature":"clip_text"})").json, "null");
    EXPECT_EQ(
        h.call("link_auto_prompt", R"({"feature":"teleport"})").json,
        R"("invalid args `feature` for command `link_auto_prompt`: invalid value: found the string \"teleport\", expected a link capability name")");
}

TEST(DispatcherCommands, PendingConfirmationsForMainOnly) {
    AppHarness h;
    auto broker = h.app().states().get<app::confirm::ConfirmBrokerState>();
    ASSERT_TRUE(broker);
    broker->add({"b", "agent_job", 30, 2000,
                 std::make_shared<nlohmann::ordered_json>(nlohmann::ordered_json{{"x", 1}, {"b", 2}})});
    broker->add({"a", "ssh_host_key", 60, 1000, nullptr});
    EXPECT_EQ(h.call("security_confirm_pending").json,
              R"([{"id":"a","kind":"ssh_host_key","timeoutSecs":60,"expiresAt":1000,"data":null},)"
              R"({"id":"b","kind":"agent_job","timeoutSecs":30,"expiresAt":2000,"data":{"x":1,"b":2}}])");
}

TEST(DispatcherCommands, InstallNowKeepsTheUpdateWhenTheInstallFails) {
    AppHarness h;
    EXPECT_EQ(h.call("self_update_install_now").json, R"("no_pending")");
    auto slot = h.app().states().get<app::self_update::PendingUpdateSlot>();
    ASSERT_TRUE(slot);
    int rearmed = 0;
    h.app().exit_hooks().write_crash_session = [&] { ++rearmed; };
    slot->set_installer(
        [](const app::self_update::PendingUpdate&) -> Result<> { return fail("install_failed", "disk"); });
    slot->put({"0.4.0", {1, 2, 3}});
    EXPECT_EQ(h.call("self_update_install_now").json, R"("install_failed: disk")");
    EXPECT_EQ(h.call("self_update_install_now").json, R"("install_failed: disk")");
    EXPECT_TRUE(slot->has());
    EXPECT_EQ(rearmed, 2);
    slot->set_installer([](const app::self_update::PendingUpdate&) -> Result<> { return {}; });
    EXPECT_EQ(h.call("self_update_install_now").json, "null");
    EXPECT_TRUE(h.shell().restarted());
    EXPECT_TRUE(fs::exists(h.app().dirs().runtime / "velorn-exiting"));
}

// A newer update prepared while a failed install ran stays: the one that failed is put back only where
// nothing newer waits.
TEST(DispatcherCommands, AFailedInstallNowLeavesANewerUpdatePreparedMeanwhile) {
    AppHarness h;
    auto slot = h.app().states().get<app::self_update::PendingUpdateSlot>();
    ASSERT_TRUE(slot);
    slot->set_installer([&](const app::self_update::PendingUpdate&) -> Result<> {
        EXPECT_TRUE(slot->put_if_newer({"0.5.0", {4, 5, 6}}));
        return fail("install_failed", "disk");
    });
    slot->put({"0.4.0", {1, 2, 3}});
    EXPECT_EQ(h.call("self_update_install_now").json, R"("install_failed: disk")");
    EXPECT_EQ(slot->version(), "0.5.0");
}

TEST(ExitCommands, QuitAsksTheShellToExit) {
    AppHarness h;
    EXPECT_EQ(h.call("app_quit").json, "null");
    EXPECT_EQ(h.shell().exit_requests(), std::vector<int>{0});
}

// The Secure Area form of a staged upload is served: with the Secure Area locked it answers "locked",
// and its arguments are read as the shell reads them.
TEST(AppCommands, EncryptStagedIsServed) {
    AppHarness h;
    const auto answer =
        h.call("secure_encrypt_staged", R"({"id":"u1","contentType":"text/plain","oid":"AAAAAAAAAAAAAAAAAAAAAA"})");
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.json, R"("locked")");
    const auto missing = h.call("secure_encrypt_staged", R"({"id":"u1","oid":"x"})");
    EXPECT_FALSE(missing.resolved);
    EXPECT_NE(missing.json.find("contentType"), std::string::npos) << missing.json;
}

}  // namespace
}  // namespace velorn::test
