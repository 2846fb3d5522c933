// The scenes' commands as the front end calls them, through the application core with the fake shell:
// configuration, hotkeys through a recording global-shortcut facility, viewer windows and refusals.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/src/link/media/scenes/apply.hpp"
#include "app/src/link/media/scenes/state.hpp"
#include "shell/include/global_shortcuts.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/log_capture.hpp"

namespace scenes_commands_test {

using namespace velorn::app::link::media::scenes;
using nlohmann::json;
using velorn::test::AppHarness;
namespace shell = velorn::shell;

class RecordingShortcuts final : public shell::GlobalShortcuts {
  public:
    bool supported = true;
    std::set<std::string> held_elsewhere;

    shell::ShellResult<> available() override {
        if (!supported) return std::unexpected(std::string("Bu masaüstünde genel kısayol desteklenmiyor"));
        return {};
    }
    shell::ShellResult<> bind(const std::string& accel, std::function<void()> pressed) override {
        std::lock_guard lock(m_mutex);
        if (held_elsewhere.contains(accel)) return std::unexpected("the chord is held by another client: " + accel);
        m_bound[accel] = std::move(pressed);
        return {};
    }
    void unbind(const std::string& accel) override {
        std::lock_guard lock(m_mutex);
        m_bound.erase(accel);
    }
    std::set<std::string> bound() {
        std::lock_guard lock(m_mutex);
        std::set<std::string> out;
        for (const auto& [k, v] : m_bound) out.insert(k);
        return out;
    }
    bool press(const std::string& accel) {
        std::function<void()> fn;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_bound.find(accel);
            if (it == m_bound.end()) return false;
            fn = it->second;
        }
        fn();
        return true;
    }

  private:
    std::mutex m_mutex;
    std::map<std::string, std::function<void()>> m_bound;
};

// Two local monitors: M1 left of M2. Set before the application starts: its start-up task loads
// the scenes' monitor list on the runtime, and a source set later races it.
struct TwoMonitors {
    TwoMonitors() {
        scenes_set_monitor_source([] {
            return std::vector<velorn::core::kvm::session::ScreenDto>{{"M1", "left", 0, 0, 1920, 1080, 1.0},
                                                             {"M2", "right", 1920, 0, 2560, 1440, 1.0}};
        });
    }
    ~TwoMonitors() { scenes_set_monitor_source({}); }
};

void two_shell_monitors(AppHarness& h) {
    h.shell().set_monitors({{0, 0, 1920, 1080, 1, true, "left"}, {1920, 0, 2560, 1440, 1, false, "right"}});
}

json config_with(std::vector<json> scenes) {
    return json{{"scenes", scenes}, {"audio", true}, {"mic", false}, {"prewarm", true}};
}

json scene_json(int id, const std::string& hotkey, std::vector<json> screens = {}) {
    return json{{"id", id}, {"name", ""}, {"hotkey", hotkey}, {"mic", false}, {"screens", screens}};
}

json assign_json(const std::string& local, std::int64_t device, const std::string& remote) {
    return json{{"localMonitorId", local}, {"deviceId", device}, {"remoteMonitorId", remote}};
}

template <class F>
bool wait_for(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct ScenesRig {
    RecordingShortcuts shortcuts;
    TwoMonitors monitors;  // outlives the application
    std::unique_ptr<AppHarness> h;
    ScenesRig() {
        AppHarness::Options o;
        o.global_shortcuts = &shortcuts;
        h = std::make_unique<AppHarness>(o);
        two_shell_monitors(*h);
    }
    json set(const json& config) {
        auto a = h->call("link_scenes_set", json{{"config", config}}.dump());
        EXPECT_TRUE(a.resolved) << a.json;
        return json::parse(a.json);
    }
};

TEST(ScenesCommands, GetAnswersTheReplyAndRefusesOtherWindows) {
    ScenesRig r;
    auto a = r.h->call("link_scenes_get");
    ASSERT_TRUE(a.resolved) << a.json;
    const auto reply = json::parse(a.json);
    EXPECT_EQ(reply["config"]["scenes"][0]["hotkey"], "Ctrl+Alt+Shift+1");
    EXPECT_EQ(reply["state"], json::parse(R"({"active":1,"held":[],"suspended":[]})"));
    ASSERT_EQ(reply["local"].size(), 2u);
    EXPECT_EQ(reply["local"][1]["id"], "M2");
    EXPECT_EQ(reply["order"], "");
    EXPECT_EQ(reply["kvmEnabled"], false);
    EXPECT_TRUE(reply["binds"].is_null());
    EXPECT_TRUE(a.json.starts_with(R"({"config":{"scenes":)")) << a.json;
    EXPECT_NE(a.json.find(R"("back":"","kvmEnabled":false,"wayland":)"), std::string::npos) << a.json;

    for (const char* label : {"scene-1", "Main", "pip-core"}) {
        EXPECT_EQ(r.h->call("link_scenes_get", "{}", label).json, "\"forbidden\"") << label;
        EXPECT_EQ(r.h->call("link_scenes_shortcuts_configure", "{}", label).json, "\"forbidden\"") << label;
    }
    EXPECT_EQ(r.h->call("link_scenes_shortcuts_configure").json, "\"unsupported\"");
}

TEST(ScenesCommands, SetRefusesBadConfigurationsAndKeepsTheFile) {
    ScenesRig r;
    const json good = config_with({scene_json(1, "Ctrl+Alt+Shift+1"), scene_json(2, "Ctrl+Alt+Shift+2")});
    r.set(good);
    const auto file = r.h->app().dirs().data / "link_scenes.json";
    std::ifstream in(file);
    const std::string before{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(before.empty()) << file << " state dir " << scenes_lock()->dir.value_or("none");
    struct Case {
        const char* what;
        std::string config;
        const char* error;
    };
    const Case cases[] = {
        {"audio null", R"({"audio":null})", "bad_scenes"},
        {"prewarm a string", R"({"prewarm":"yes"})", "bad_scenes"},
        {"last -1", R"({"last":-1})", "bad_scenes"},
        {"a number", "5", "bad_scenes"},
        {"array of seven", "[[],true,false,true,1,true,1]", "bad_scenes"},
        {"scene without hotkey", R"({"scenes":[{"id":2}]})", "bad_scenes"},
        {"bad device id", R"({"scenes":[{"hotkey":"Ctrl+Alt+Shift+2","screens":[["M1",0,"R"]]}]})", "bad_device"},
        {"other case duplicate", R"({"scenes":[{"hotkey":"ctrl+alt+SHIFT+1"}]})", "duplicate_hotkey"},
        {"alias duplicate", R"({"scenes":[{"hotkey":"Control+Alt+Shift+3"},{"hotkey":"ctrl+opt+shift+3"}]})",
         "duplicate_hotkey"},
        {"reserved", R"({"scenes":[{"hotkey":"Ctrl+Alt+Shift+F12"}]})", "reserved_hotkey:emergency"},
        {"duplicate local", R"({"scenes":[{"hotkey":"Ctrl+Alt+Shift+2","screens":[["M1",3,"R"],["M1",4,"R"]]}]})",
         "duplicate_local"},
    };
    for (const auto& c : cases) {
        const auto a = r.h->call("link_scenes_set", R"({"config":)" + c.config + "}");
        EXPECT_EQ(a.json, json(c.error).dump()) << c.what;
    }
    // A key given twice is refused before the command runs.
    EXPECT_FALSE(r.h->call("link_scenes_set", R"({"config":{"scenes":[],"scenes":[]}})").resolved);
    std::ifstream again(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), before);
    EXPECT_EQ(r.h->call("link_scenes_set", good.dump(), "scene-3").json, "\"forbidden\"");
}

TEST(ScenesCommands, SetKeepsLastAndSuperKeysAndDefaultsTheRest) {
    ScenesRig r;
    auto reply = r.set(json{{"scenes", json::array()}, {"superKeys", false}, {"last", 5}, {"audio", false}});
    EXPECT_EQ(reply["config"]["superKeys"], true);
    EXPECT_EQ(reply["config"]["last"], 1);
    EXPECT_EQ(reply["config"]["audio"], false);
    reply = r.set(json{{"scenes", json::array()}});
    EXPECT_EQ(reply["config"]["audio"], true);
    EXPECT_EQ(reply["config"]["mic"], false);
    EXPECT_EQ(reply["config"]["prewarm"], true);
}

TEST(ScenesCommands, HotkeysFollowTheConfiguration) {
    velorn::test::capture_log();
    ScenesRig r;
    r.shortcuts.held_elsewhere.insert("<Ctrl><Alt><Shift>3");
    r.set(config_with({scene_json(1, "Ctrl+Alt+Shift+1"), scene_json(2, "Cmd + Opt + 2"),
                       scene_json(3, "Ctrl+Alt+Shift+3", {assign_json("M1", 7, "R1")})}));
    EXPECT_EQ(r.shortcuts.bound(), (std::set<std::string>{"<Ctrl><Alt><Shift>1", "<Alt><Super>2"}));
    EXPECT_NE(velorn::test::logged_text().find(
                  "link sahneler: Ctrl+Alt+Shift+3 genel kısayol olarak bağlanamadı (başka uygulama kullanıyor olabilir)"),
              std::string::npos);
    EXPECT_EQ(scenes_lock()->registered, (std::vector<std::string>{"Ctrl+Alt+Shift+1", "Super+Alt+2"}));

    // Without any screen nothing stays bound; the deleted scene's chord is gone.
    r.shortcuts.held_elsewhere.clear();
    r.set(config_with({scene_json(1, "Ctrl+Alt+Shift+1"), scene_json(2, "Ctrl+Alt+Shift+2")}));
    EXPECT_TRUE(r.shortcuts.bound().empty());
    EXPECT_TRUE(scenes_lock()->registered.empty());
}

TEST(ScenesCommands, HotkeyPressAppliesAndAnUnknownSceneReportsItsFailure) {
    ScenesRig r;
    r.set(config_with({scene_json(1, "Ctrl+Alt+Shift+1"), scene_json(2, "Ctrl+Alt+Shift+2", {assign_json("M1", 7, "R1")})}));
    r.h->shell().clear_events();
    ASSERT_TRUE(r.shortcuts.press("<Ctrl><Alt><Shift>1"));
    ASSERT_TRUE(wait_for([&] {
        r.h->shell().drain();  // the apply shows its windows through the GTK thread
        return !r.h->shell().emitted_named("link:scenes").empty();
    }));
    EXPECT_EQ(r.h->shell().emitted_named("link:scenes").front().payload, R"({"active":1,"held":[],"suspended":[]})");

    r.h->shell().clear_events();
    scenes_spawn_apply(r.h->app(), 7);
    ASSERT_TRUE(wait_for([&] { return !r.h->shell().emitted_named("link:scenes").empty(); }));
    EXPECT_EQ(r.h->shell().emitted_named("link:scenes").front().payload, R"({"error":"unknown_scene","scene":7})");
    EXPECT_EQ(r.h->call("link_scene_apply", R"({"id":7})").json, "\"unknown_scene\"");
}

// The scenes edited while an apply waits for the GTK thread: the `last` the apply writes at its end
// goes into the edited scenes' file, not into the scenes the apply started with.
TEST(ScenesCommands, AnApplyUnderWayKeepsAnEditMadeMeanwhileInTheFile) {
    ScenesRig r;
    const auto one = scene_json(1, "Ctrl+Alt+Shift+1");
    const auto two = scene_json(2, "Ctrl+Alt+Shift+2");
    r.set(config_with({one, two}));
    r.h->shell().drain();
    ASSERT_EQ(r.h->shell().posted_waiting(), 0u);
    scenes_spawn_apply(r.h->app(), 2);
    ASSERT_TRUE(wait_for([&] { return r.h->shell().posted_waiting() > 0; }));
    r.set(config_with({one, two, scene_json(3, "Ctrl+Alt+Shift+3")}));
    const auto file = r.h->app().dirs().data / "link_scenes.json";
    const auto stored = [&] {
        std::ifstream in(file);
        return json::parse(in, nullptr, false);
    };
    ASSERT_TRUE(wait_for([&] {
        r.h->shell().drain();
        const json f = stored();
        return f.is_object() && f.value("last", 0) == 2;
    })) << stored().dump();
    const json f = stored();
    EXPECT_EQ(f["scenes"].size(), 3u) << f.dump();
    EXPECT_EQ(scenes_lock()->config.scenes.size(), 3u);
}

// The environment of one case, put back afterwards.
struct EnvSet {
    std::string name;
    std::optional<std::string> old;
    EnvSet(std::string n, const char* value) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) old = v;
        if (value) {
            setenv(name.c_str(), value, 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    ~EnvSet() {
        if (old) {
            setenv(name.c_str(), old->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
};

TEST(ScenesCommands, WaylandAnswersTheDesktopsReason) {
    ScenesRig r;
    EnvSet wayland("WAYLAND_DISPLAY", "wayland-0"), backend("GDK_BACKEND", nullptr), desktop("XDG_CURRENT_DESKTOP", "sway");
    EXPECT_EQ(r.h->call("link_scenes_shortcuts_configure").json, "\"wayland_no_global_shortcuts\"");
    EXPECT_EQ(json::parse(r.h->call("link_scenes_get").json)["wayland"], true);
}

TEST(ScenesCommands, UnsupportedShortcutsBindNothing) {
    ScenesRig r;
    r.shortcuts.supported = false;
    r.set(config_with({scene_json(1, "Ctrl+Alt+Shift+1"), scene_json(2, "Ctrl+Alt+Shift+2", {assign_json("M1", 7, "R1")})}));
    EXPECT_TRUE(r.shortcuts.bound().empty());
    EXPECT_TRUE(scenes_lock()->registered.empty());
}

TEST(ScenesCommands, ViewerWindowCommandsRefuseStrangers) {
    ScenesRig r;
    struct Case {
        const char* command;
        const char* body;
        const char* label;
        const char* answer;
    };
    const Case cases[] = {
        {"link_scene_attach", R"({"frames":"framesofthescene0001"})", "main", "forbidden"},
        {"link_scene_attach", R"({"frames":"framesofthescene0001"})", "scene", "forbidden"},
        {"link_scene_attach", R"({"frames":"framesofthescene0001"})", "scene-7", "not_scene"},
        {"link_scene_focus", R"({"on":true})", "scene-7", "forbidden"},
        {"link_scene_keyframe", "{}", "scene-7", "forbidden"},
        {"link_scene_input", R"({"events":[]})", "scene-7", "forbidden"},
        {"link_scene_local", R"({"action":"back"})", "main", "bad_action"},
        {"link_scene_local", R"({"action":"emergency"})", "main", "bad_action"},
        {"link_scene_local", R"({"action":"Back"})", "scene-7", "bad_action"},
        {"link_scene_local", R"({"action":"order","n":0})", "main", "bad_action"},
        {"link_scene_local", R"({"action":"order","n":10})", "main", "bad_action"},
        {"link_scene_local", R"({"action":"order"})", "main", "bad_action"},
        {"link_scene_local", R"({"action":"device"})", "main", "bad_action"},
        {"link_scene_local", R"({"action":"device","deviceId":4})", "pip-core", "forbidden"},
        {"link_scene_apply", R"({"id":1})", "scene", "forbidden"},
        {"link_scene_apply", R"({"id":1})", "Main", "forbidden"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(r.h->call(c.command, c.body, c.label).json, json(c.answer).dump()) << c.command << " " << c.label;
    }
    EXPECT_EQ(r.h->call("link_scene_local", R"({"action":"order","n":9})").json, "null");
    EXPECT_EQ(r.h->call("link_scene_local", R"({"action":"device","deviceId":-5})", "scene-2").json, "null");
    EXPECT_EQ(r.h->call("link_scene_apply", R"({"id":1})", "scene-2").json, "null");
    json many = json::array();
    for (int i = 0; i < 4097; ++i) many.push_back({{"t", "blur"}});
    EXPECT_EQ(r.h->call("link_scene_input", json{{"events", many}}.dump(), "scene-7").json, "\"too_many\"");
    auto bad = r.h->call("link_scene_input", R"({"events":[{"t":"Key","usage":4,"down":true}]})", "scene-7");
    EXPECT_NE(bad.json.find("unknown variant"), std::string::npos) << bad.json;
}

TEST(ScenesCommands, MediaSetWritesAndTellsViewerWindows) {
    ScenesRig r;
    auto a = r.h->call("link_scenes_media_set", R"({"audio":false,"mic":null})");
    ASSERT_TRUE(a.resolved) << a.json;
    EXPECT_EQ(json::parse(a.json)["config"]["audio"], false);
    EXPECT_EQ(json::parse(a.json)["config"]["mic"], false);
    {
        auto guard = scenes_lock();
        guard->windows["M1"].label = "scene-0";
    }
    ASSERT_TRUE(r.h->shell().open_window({.label = "scene-0", .url = "velorn-app://localhost/scene-view?m=M1"}));
    r.h->shell().clear_events();
    r.h->call("link_scenes_media_set", R"({"audio":true})");
    EXPECT_TRUE(r.h->shell().emitted_named("link:scene-win").empty());
    r.h->call("link_scenes_media_set", R"({"superKeys":false})");
    const auto prefs = r.h->shell().emitted_named("link:scene-win");
    ASSERT_EQ(prefs.size(), 1u);
    EXPECT_EQ(prefs[0].window, "scene-0");
    EXPECT_EQ(prefs[0].payload, R"({"prefs":{"superKeys":false}})");
    EXPECT_EQ(r.h->call("link_scenes_media_set", "{}", "scene-0").json, "\"forbidden\"");
}

TEST(ScenesState, TwoFirstLoadsMigrateOnce) {
    velorn::test::capture_log();
    AppHarness h;
    // The start-up task's own load first, then a fresh state.
    ASSERT_TRUE(wait_for([] { return scenes_lock()->loaded; }));
    scenes_state_reset();
    const auto dir = h.app().dirs().data;
    std::filesystem::remove(dir / "link_scenes.json");
    std::ofstream(dir / "link_view_slots.json")
        << R"({"slots":[{"hotkey":"","deviceId":4,"remoteMonitorId":"R","localMonitorId":"L"}]})";
    const auto before = velorn::test::count_in(velorn::test::logged_text(), "görüntü yuvası sahnelere taşındı");
    std::vector<std::thread> callers;
    std::vector<ScenesConfig> seen(2);
    for (int i = 0; i < 2; ++i) {
        callers.emplace_back([&, i] { seen[i] = scenes_snapshot(&h.app())->config; });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0].scenes.size(), 2u);
    EXPECT_EQ(velorn::test::count_in(velorn::test::logged_text(), "görüntü yuvası sahnelere taşındı"), before + 1);
    EXPECT_TRUE(std::filesystem::exists(dir / "link_view_slots.json.migrated"));
}

}  // namespace scenes_commands_test
