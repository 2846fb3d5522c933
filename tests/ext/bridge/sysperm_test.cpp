#include <gtest/gtest.h>

#include <fstream>

#include "app/src/ext/bridge/dispatch.hpp"
#include "app/src/ext/bridge/frames.hpp"
#include "app/src/ext/sysperm/sysperm_rules.hpp"
#include "app/src/ext/sysperm/system_info.hpp"
#include "core/src/secret_store/base64.hpp"
#include "platform/fake/fixed_idle_time.hpp"
#include "platform/linux/input/x11_idle_time.hpp"
#include "tests/support/bridge_fixture.hpp"

namespace velorn::test_ext_bridge {
namespace sysperm_test {

using namespace std::chrono_literals;

std::string b64(std::string_view text) {
    return core::secret_store::b64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// "acme.sys" holds every system-service permission; "acme.idle" only `idle` and `downloads`.
class Sysperm : public BridgeTest {
  protected:
    std::shared_ptr<platform::FixedIdleTime> idle = std::make_shared<platform::FixedIdleTime>();
    std::shared_ptr<app::ext::SyspermState> sys;
    std::string key;

    void SetUp() override {
        extra_before_setup = [this](app::lib::App& app) {
            sys = std::make_shared<app::ext::SyspermState>(idle);
            sys->monitor.period = 20ms;
            app.states().manage(sys);
        };
        BridgeTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        OJson all = OJson::array({permission_item("print", true), permission_item("vibrate", true),
                                  permission_item("sensors", true), permission_item("share", true),
                                  permission_item("system", "info"), permission_item("downloads", "write"),
                                  permission_item("idle", true), permission_item("velorn.profile", "read"),
                                  permission_item("velorn.assistant", "ask")});
        publish(bridge_manifest("acme.sys", all));
        publish(bridge_manifest("acme.idle", OJson::array({permission_item("idle", true),
                                                            permission_item("downloads", "write")})));
        OJson installs = OJson::array();
        installs.push_back({{"id", "acme.sys"},
                            {"version", "1.0.0"},
                            {"grants",
                             {{"print", true},
                              {"vibrate", true},
                              {"sensors", true},
                              {"share", true},
                              {"system.info", true},
                              {"downloads.write", true},
                              {"idle", true},
                              {"velorn.profile.read", true},
                              {"velorn.assistant.ask", true}}}});
        installs.push_back({{"id", "acme.idle"}, {"version", "1.0.0"}, {"grants", {{"idle", true}, {"downloads.write", true}}}});
        installs.push_back({{"id", "acme.plain"}, {"version", "1.0.0"}});
        ASSERT_TRUE(service().call("POST", "/__test/ext/state",
                                   OJson{{"installs", installs}, {"blocklist", {{"items", OJson::array()}}}}.dump()));
        ASSERT_TRUE(call("ext_refresh").resolved);
        key = frame_key("acme.sys");
    }

    test::CallAnswer page(const std::string& ext_id, const std::string& method, OJson args,
                          const std::string& owner_key = {}) {
        return ext_call(ext_id, method, std::move(args), OJson{{"owner", owner_key.empty() ? key : owner_key}});
    }
    std::string background(const std::string& ext_id, const std::string& method, OJson args) {
        auto outcome = app::ext::ext_background_call(harness->app(), ext_id, method, std::move(args)).join();
        return outcome ? app::ext::bridge_envelope(*outcome) : std::string("cancelled");
    }
    std::vector<std::string> idle_events_wait(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto events = harness->shell().emitted_named("ext:idle");
            if (events.size() >= count) {
                std::vector<std::string> out;
                for (const auto& e : events) out.push_back(e.payload);
                return out;
            }
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "fewer than " << count << " ext:idle events within 10 s";
        return {};
    }
    std::size_t watchers() {
        std::lock_guard lock(sys->watchers.mutex);
        return sys->watchers.list.size();
    }
    bool monitor_stopped_wait() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(sys->monitor.mutex);
                if (!sys->monitor.running) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

TEST(SyspermRules, DownloadNames) {
    struct Case {
        std::string in, out;
    };
    const std::string long_txt = std::string(196, 'a') + ".txt";
    const std::string long_ext = std::string(188, 'a') + ".abcdefghijk";
    for (const auto& c : std::vector<Case>{
             {"  ..rapor?.pdf.. ", "rapor.pdf"},
             {"con.txt", "_con.txt"},
             {"COM1", "_COM1"},
             {"COM10.txt", "COM10.txt"},
             {"lpt9.log", "_lpt9.log"},
             {"...", "dosya"},
             {"???", "dosya"},
             {"a/b\\c:d", "abcd"},
             {"../../etc/passwd", "etcpasswd"},
             {"zero\xE2\x80\x8Bwidth\x01.txt", "zerowidth.txt"},
             {"\xE2\x80\xAEtxt.exe", "txt.exe"},
             {long_txt, std::string(140, 'a') + ".txt"},
             {long_ext, long_ext.substr(0, 150)},
         })
        EXPECT_EQ(app::ext::download_file_name(c.in), c.out) << c.in;

    EXPECT_EQ(app::ext::numbered_file_name("rapor.pdf", 0), "rapor.pdf");
    EXPECT_EQ(app::ext::numbered_file_name("rapor.pdf", 3), "rapor (3).pdf");
    EXPECT_EQ(app::ext::numbered_file_name(".env", 1), ".env (1)");
    EXPECT_EQ(app::ext::numbered_file_name("arsiv.backup-copy", 1), "arsiv.backup-copy (1)");
    EXPECT_EQ(app::ext::numbered_file_name("noext", 2), "noext (2)");
}

TEST(SyspermRules, MethodNamesBodiesAndServiceReplies) {
    EXPECT_TRUE(app::ext::is_sysperm_method("share.share"));
    EXPECT_FALSE(app::ext::is_sysperm_method("share"));
    EXPECT_FALSE(app::ext::is_sysperm_method("Print"));

    using app::ext::assistant_ask_body;
    EXPECT_EQ(assistant_ask_body(OJson{{"prompt", "   "}}).error().code, "bad_prompt");
    EXPECT_EQ(assistant_ask_body(OJson{{"prompt", 5}}).error().code, "bad_prompt");
    std::string emoji;
    for (int i = 0; i < 20000; ++i) emoji += "\xF0\x9F\x98\x80";
    EXPECT_EQ(assistant_ask_body(OJson{{"prompt", emoji}}).error().message, "prompt 1–20000 karakter");
    EXPECT_EQ(assistant_ask_body(OJson{{"prompt", " hi "}, {"system", "  "}})->dump(), R"({"prompt":"hi"})");
    EXPECT_EQ(assistant_ask_body(OJson{{"prompt", "hi"}, {"system", " be short "}})->dump(),
              R"({"prompt":"hi","system":" be short "})");
    EXPECT_EQ(assistant_ask_body(OJson{{"prompt", "hi"}, {"system", 1}}).error().message, "system metin olmalı");
    EXPECT_EQ(assistant_ask_body(OJson{{"prompt", "hi"}, {"system", std::string(4001, 's')}}).error().message,
              "system en çok 4000 karakter");

    using app::ext::sysperm_service_reply;
    auto r404 = sysperm_service_reply({404, "", ""});
    EXPECT_EQ(r404.error().to_json().dump(), R"({"code":"not_found","message":"HTTP 404"})");
    auto r403 = sysperm_service_reply({403, "", R"({"error":"permission_required","message":"m","permission":"p"})"});
    EXPECT_EQ(r403.error().to_json().dump(), R"({"code":"permission_required","message":"m","permission":"p"})");
    EXPECT_EQ(sysperm_service_reply({500, "", "oops"}).error().to_json().dump(), R"({"code":"error","message":"HTTP 500"})");
    EXPECT_EQ(sysperm_service_reply({200, "", R"({"success":true,"data":{"a":1}})"})->dump(), R"({"a":1})");
    EXPECT_EQ(sysperm_service_reply({204, "", ""})->dump(), "null");

    EXPECT_EQ(app::ext::os_version_of("6.1.0-18-amd64"), "6.1.0");
    EXPECT_EQ(app::ext::os_version_of("5.10"), "5.10");
    EXPECT_EQ(app::ext::os_version_of("x"), "");
}

TEST_F(Sysperm, PageOnlyMethodsAndTheirRefusals) {
    EXPECT_EQ(page("acme.sys", "print", nullptr).json, R"({"mode":"frame"})");
    EXPECT_EQ(page("acme.sys", "vibrate", nullptr).json, R"j({"code":"unsupported","message":"Titreşim yalnız mobilde"})j");
    EXPECT_EQ(page("acme.sys", "sensors.request", nullptr).json,
              R"j({"code":"unsupported","message":"Hareket sensörleri yalnız mobilde"})j");
    EXPECT_EQ(background("acme.sys", "print", nullptr),
              R"j({"ok":false,"error":{"code":"ui_only","message":"print yalnız arayüzden çağrılır"}})j");
    EXPECT_EQ(background("acme.sys", "downloads.save", OJson{{"name", "a.txt"}, {"base64", "eA=="}}),
              R"j({"ok":false,"error":{"code":"ui_only","message":"downloads.save yalnız arayüzden çağrılır"}})j");
    // The permission comes first, from a page and from the background alike.
    EXPECT_EQ(background("acme.plain", "downloads.save", nullptr),
              R"j({"ok":false,"error":{"code":"permission_required","message":"Bu işlem için downloads.write izni gerekli","permission":"downloads.write"}})j");
    EXPECT_EQ(page("acme.plain", "print", nullptr, frame_key("acme.plain")).json,
              R"j({"code":"permission_required","message":"Bu işlem için print izni gerekli","permission":"print"})j");
}

TEST_F(Sysperm, ShareRequests) {
    struct Case {
        OJson args;
        std::string answer;
    };
    for (const auto& c : std::vector<Case>{
             {OJson{{"title", "  "}, {"text", "t"}}, R"({"mode":"dialog","title":null,"text":"t","url":null})"},
             {OJson{{"url", " https://Example.COM./a?b=1 "}},
              R"({"mode":"dialog","title":null,"text":null,"url":"https://example.com/a?b=1"})"},
             {OJson{{"url", "https://example.com"}}, R"({"mode":"dialog","title":null,"text":null,"url":"https://example.com/"})"},
             {OJson::object(), R"j({"code":"bad_request","message":"title, text ya da url gerekli"})j"},
             {OJson{{"title", std::string(201, 'x')}}, R"j({"code":"bad_request","message":"title en çok 200 karakter"})j"},
             {OJson{{"text", 5}}, R"j({"code":"bad_request","message":"text metin olmalı"})j"},
             {OJson{{"url", "http://example.com/"}}, R"j({"code":"bad_request","message":"yalnız https bağlantıları açılır"})j"},
             {OJson{{"url", "https://127.0.0.1/"}},
              R"j({"code":"bad_request","message":"geçersiz alan adı (tam ad; IP, localhost, yerel ağ yok)"})j"},
             {OJson{{"title", "t"}, {"files", OJson::array({"a"})}},
              R"j({"code":"unsupported","message":"Bu cihazda dosya paylaşımı yok; downloads.save ya da ui.saveFile kullan"})j"},
         })
        EXPECT_EQ(page("acme.sys", "share.share", c.args).json, c.answer) << c.args.dump();
}

TEST_F(Sysperm, DownloadsAreNumberedAnnouncedAndLimited) {
    const auto dir = harness->folders().downloads();
    ASSERT_TRUE(dir);
    std::filesystem::create_directories(*dir);
    for (const char* expected : {"rapor.pdf", "rapor (1).pdf", "rapor (2).pdf"}) {
        const auto saved = page("acme.sys", "downloads.save", OJson{{"name", "rapor?.pdf"}, {"base64", b64("%PDF-x")}});
        EXPECT_EQ(saved.json, OJson({{"name", expected}, {"size", 6}}).dump());
    }
    std::ifstream in(*dir / "rapor (2).pdf");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF-x");
    const auto announced = harness->shell().emitted_named("ext:download-saved");
    ASSERT_EQ(announced.size(), 3u);
    EXPECT_EQ(announced[0].payload, OJson({{"extId", "acme.sys"}, {"app", "Bridge Test"}, {"name", "rapor.pdf"}, {"size", 6},
                                           {"path", (*dir / "rapor.pdf").string()}})
                                        .dump());
    EXPECT_EQ(announced[0].window, "main");

    struct Case {
        OJson args;
        std::string answer;
    };
    const std::string refused_type = R"j({"code":"forbidden_type","message":"Çalıştırılabilir dosya türleri İndirilenler'e sormadan kaydedilemez; ui.saveFile kullan"})j";
    for (const auto& c : std::vector<Case>{
             {OJson{{"name", "setup.EXE"}, {"base64", "eA=="}}, refused_type},
             {OJson{{"name", "a.tar.sh"}, {"base64", "eA=="}}, refused_type},
             {OJson{{"name", "run.ps1"}, {"base64", "eA=="}}, refused_type},
             {OJson{{"name", "a.txt"}, {"base64", "eA"}}, R"j({"code":"bad_request","message":"base64 geçersiz"})j"},
             {OJson{{"name", "a.txt"}, {"base64", "-_8="}}, R"j({"code":"bad_request","message":"base64 geçersiz"})j"},
             {OJson{{"name", "a.txt"}}, R"j({"code":"bad_request","message":"base64 gerekli"})j"},
             {OJson{{"base64", "eA=="}}, R"j({"code":"bad_request","message":"name gerekli"})j"},
         })
        EXPECT_EQ(page("acme.sys", "downloads.save", c.args).json, c.answer) << c.args.dump().substr(0, 80);
    EXPECT_FALSE(std::filesystem::exists(*dir / "setup.EXE"));

    // 20 saves a minute per extension: three are spent; the 21st is refused, another extension is not.
    for (int i = 3; i < 20; ++i)
        ASSERT_NE(page("acme.sys", "downloads.save", OJson{{"name", "n.txt"}, {"base64", "eA=="}}).json.find("\"name\""),
                  std::string::npos);
    EXPECT_EQ(page("acme.sys", "downloads.save", OJson{{"name", "n.txt"}, {"base64", "eA=="}}).json,
              R"j({"code":"rate_limited","message":"Dakikada en çok 20 dosya kaydedilir"})j");
    EXPECT_EQ(page("acme.idle", "downloads.save", OJson{{"name", "o.txt"}, {"base64", "eA=="}}, frame_key("acme.idle")).json,
              R"({"name":"o.txt","size":1})");
    harness->clock().advance(60s);
    EXPECT_NE(page("acme.sys", "downloads.save", OJson{{"name", "n.txt"}, {"base64", "eA=="}}).json.find("\"name\""),
              std::string::npos);
}

// A home whose desktop never made a Downloads folder (no user-dirs.dirs, no folder) gets ~/Downloads.
TEST_F(Sysperm, DownloadsGoToTheHomesDownloadsFolderMadeWhenMissing) {
    const auto dir = harness->folders().downloads();
    ASSERT_TRUE(dir);
    ASSERT_TRUE(harness->folders().home());
    ASSERT_EQ(*dir, *harness->folders().home() / "Downloads");
    ASSERT_FALSE(std::filesystem::exists(*harness->folders().config_home() / "user-dirs.dirs"));
    std::filesystem::remove_all(*dir);
    EXPECT_EQ(page("acme.sys", "downloads.save", OJson{{"name", "a.txt"}, {"base64", b64("abc")}}).json,
              R"({"name":"a.txt","size":3})");
    ASSERT_TRUE(std::filesystem::is_directory(*dir));
    std::ifstream in(*dir / "a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");
}

TEST_F(Sysperm, SystemInfoReportsTheMainWindowsMonitorAndTheLanguage) {
    harness->shell().set_monitors({{0, 0, 1920, 1080, 1, true}, {1920, 0, 2560, 1440, 2, false}});
    auto info = OJson::parse(page("acme.sys", "system.info", nullptr).json);
    EXPECT_EQ(info["os"], "linux");
    EXPECT_FALSE(info["arch"].get<std::string>().empty());
    EXPECT_EQ(info["language"], "tr");
    EXPECT_EQ(info["screen"].dump(), R"({"w":1920,"h":1080,"dpr":1.0})");
    std::vector<std::string> keys;
    for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.front(), "os");

    EXPECT_EQ(call("ext_ui_language", OJson{{"lang", "en-GB"}}).json, "null");
    EXPECT_EQ(call("ext_ui_language", OJson{{"lang", "en GB"}}).json, "null");
    EXPECT_EQ(call("ext_ui_language", OJson{{"lang", std::string(21, 'a')}}).json, "null");
    EXPECT_EQ(OJson::parse(background("acme.sys", "system.info", nullptr))["result"]["language"], "en-GB");
}

TEST_F(Sysperm, ProfileAndAssistantGoToTheService) {
    ASSERT_TRUE(service().call("POST", "/__test/ext/x",
                               OJson{{"path", "profile"}, {"status", 200},
                                     {"body", R"({"success":true,"data":{"username":"ayse"}})"}}.dump()));
    EXPECT_EQ(page("acme.sys", "profile.get", nullptr).json, R"({"username":"ayse"})");
    ASSERT_TRUE(service().call("POST", "/__test/ext/x",
                               OJson{{"path", "assistant/ask"}, {"status", 429},
                                     {"body", R"({"error":"ai_daily_limit","message":"Günlük sınır"})"}}.dump()));
    EXPECT_EQ(background("acme.sys", "assistant.ask", OJson{{"prompt", " merhaba "}, {"system", " "}}),
              R"j({"ok":false,"error":{"code":"ai_daily_limit","message":"Günlük sınır"}})j");
    const auto calls = nlohmann::json::parse(service().call("GET", "/__test/ext/x")->body);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back()["method"], "POST");
    EXPECT_EQ(calls.back()["body"], R"({"prompt":"merhaba"})");
    // A blank prompt never reaches the service.
    EXPECT_EQ(page("acme.sys", "assistant.ask", OJson{{"prompt", " "}}).json,
              R"j({"code":"bad_prompt","message":"prompt 1–20000 karakter"})j");
    EXPECT_EQ(nlohmann::json::parse(service().call("GET", "/__test/ext/x")->body).size(), calls.size());
}

TEST_F(Sysperm, IdleWatchersTheirLimitsAndTheMonitor) {
    // Without an idle time the method says so.
    EXPECT_EQ(page("acme.sys", "idle.watch", OJson{{"threshold", 60}}).json,
              R"j({"code":"unsupported","message":"Bu cihazda boşta süresi okunamıyor"})j");
    idle->set(10s);
    for (const OJson& bad : {OJson(59), OJson(86401), OJson(60.5), OJson(-60), OJson("60"), OJson(nullptr)})
        EXPECT_EQ(page("acme.sys", "idle.watch", OJson{{"threshold", bad}}).json,
                  R"j({"code":"bad_request","message":"threshold 60–86400 sn"})j")
            << bad.dump();
    EXPECT_EQ(page("acme.sys", "idle.watch", OJson{{"threshold", 86400}}).json, R"({"idle":false})");
    // The same owner replaces its watcher.
    EXPECT_EQ(page("acme.sys", "idle.watch", OJson{{"threshold", 60}}).json, R"({"idle":false})");
    EXPECT_EQ(watchers(), 1u);

    // The user goes idle, then comes back: one event each way.
    idle->set(61s);
    EXPECT_EQ(idle_events_wait(1).front(), OJson({{"extId", "acme.sys"}, {"owner", key}, {"idle", true}}).dump());
    idle->set(0s);
    EXPECT_EQ(idle_events_wait(2).back(), OJson({{"extId", "acme.sys"}, {"owner", key}, {"idle", false}}).dump());

    // Sixteen owners at most per extension; a present owner may watch again; another extension is free.
    std::vector<std::string> keys{key};
    for (int i = 1; i < 16; ++i) {
        keys.push_back(frame_key("acme.sys"));
        ASSERT_EQ(page("acme.sys", "idle.watch", OJson{{"threshold", 60}}, keys.back()).json, R"({"idle":false})");
    }
    EXPECT_EQ(page("acme.sys", "idle.watch", OJson{{"threshold", 60}}, frame_key("acme.sys")).json,
              R"j({"code":"too_many","message":"En çok 16 izleyici"})j");
    EXPECT_EQ(page("acme.sys", "idle.watch", OJson{{"threshold", 120}}, keys[3]).json, R"({"idle":false})");
    EXPECT_EQ(page("acme.idle", "idle.watch", OJson{{"threshold", 60}}, frame_key("acme.idle")).json, R"({"idle":false})");

    // A hidden copy may not watch.
    {
        std::lock_guard lock(state->mutex);
        state->registry.at("acme.idle").copy_of = "acme.sys";
    }
    EXPECT_EQ(background("acme.idle", "idle.watch", OJson{{"threshold", 60}}),
              R"j({"ok":false,"error":{"code":"forbidden","message":"Gizli kopya boşta izleyemez"}})j");
    {
        std::lock_guard lock(state->mutex);
        state->registry.at("acme.idle").copy_of.reset();
    }

    // ext_idle_release: not from a window of another extension; by owner; all.
    EXPECT_EQ(call("ext_idle_release", OJson{{"extId", "acme.sys"}}, "pip-other").json, "null");
    EXPECT_EQ(watchers(), 17u);
    EXPECT_EQ(call("ext_idle_release", OJson{{"extId", "acme.sys"}, {"owner", keys[0]}}).json, "null");
    EXPECT_EQ(watchers(), 16u);
    EXPECT_EQ(page("acme.sys", "idle.unwatch", nullptr, keys[1]).json, "null");
    EXPECT_EQ(watchers(), 15u);
    EXPECT_EQ(call("ext_idle_release", OJson{{"extId", "acme.sys"}}).json, "null");
    EXPECT_EQ(watchers(), 1u);

    // The permission taken away: the monitor drops the watcher without a word and stops.
    {
        std::lock_guard lock(state->mutex);
        state->registry.at("acme.idle").grants["idle"] = false;
    }
    harness->shell().clear_events();
    idle->set(100s);
    ASSERT_TRUE(monitor_stopped_wait());
    EXPECT_EQ(watchers(), 0u);
    EXPECT_TRUE(harness->shell().emitted_named("ext:idle").empty());

    // A later watch starts it again.
    idle->set(0s);
    EXPECT_EQ(page("acme.sys", "idle.watch", OJson{{"threshold", 60}}).json, R"({"idle":false})");
    idle->set(60s);
    EXPECT_EQ(idle_events_wait(1).front(), OJson({{"extId", "acme.sys"}, {"owner", key}, {"idle", true}}).dump());
}

// A window that reloads or closes never sends its frames' releases: their watchers go with the
// window, and the monitor stops once none is left.
TEST_F(Sysperm, AWindowThatGoesTakesItsFramesIdleWatchers) {
    idle->set(10s);
    const std::string pip = app::ext::ext_window_label("acme.idle");
    shell::WindowSpec pip_spec;
    pip_spec.label = pip;
    ASSERT_TRUE(harness->shell().open_window(pip_spec));
    const std::string in_pip = frame_key("acme.idle", "page", pip);
    const std::string second = frame_key("acme.sys");
    EXPECT_EQ(page("acme.sys", "idle.watch", OJson{{"threshold", 60}}).json, R"({"idle":false})");
    EXPECT_EQ(page("acme.sys", "idle.watch", OJson{{"threshold", 60}}, second).json, R"({"idle":false})");
    EXPECT_EQ(ext_call("acme.idle", "idle.watch", OJson{{"threshold", 60}}, OJson{{"owner", in_pip}}, pip).json,
              R"({"idle":false})");
    ASSERT_EQ(watchers(), 3u);

    app::ext::ext_frames_window_gone(harness->app(), "main");
    EXPECT_EQ(watchers(), 1u);
    {
        std::lock_guard lock(sys->watchers.mutex);
        EXPECT_EQ(sys->watchers.list.front().owner, in_pip);
    }
    app::ext::ext_frames_window_gone(harness->app(), pip);
    EXPECT_EQ(watchers(), 0u);
    EXPECT_TRUE(monitor_stopped_wait());
}

TEST(SyspermIdle, TheXServerReportsAnIdleTime) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    platform::X11IdleTime x11;
    const auto first = x11.idle();
    ASSERT_TRUE(first);
    EXPECT_GE(first->count(), 0);
    EXPECT_FALSE(platform::X11IdleTime(":no-such-display").idle());
}

}  // namespace sysperm_test
}  // namespace velorn::test_ext_bridge
