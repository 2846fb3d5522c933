// `link_view_fullscreen` on the main window: one monitor, several, unknown ids and the restore.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/src/kvm/kvm_state.hpp"
#include "core/src/kvm/session/screens.hpp"
#include "tests/support/app_harness.hpp"

namespace view_fullscreen_test {

using nlohmann::json;
using velorn::core::kvm::session::ScreenDto;
using velorn::test::AppHarness;

void monitors(AppHarness& h, std::vector<ScreenDto> list) {
    velorn::app::kvm::KvmInputHooks input;
    input.local_monitors = [list] { return list; };
    h.app().states().get<velorn::app::kvm::KvmShared>()->set_input_hooks(input);
}

json call(AppHarness& h, bool on, const std::vector<std::string>& ids, const std::string& label = "main") {
    auto a = h.call("link_view_fullscreen", json{{"on", on}, {"localMonitors", ids}}.dump(), label);
    return a.resolved ? json::parse(a.json) : json{{"error", json::parse(a.json)}};
}

TEST(ViewFullscreen, StretchAndRestore) {
    AppHarness h;
    ::unsetenv("WAYLAND_DISPLAY");
    monitors(h, {{"A", std::nullopt, 0, 0, 1920, 1080, 1.0}, {"B", std::nullopt, 1920, 0, 1920, 1080, 1.0},
                 {"L", std::nullopt, -1280, 100, 1280, 1024, 1.0}});
    auto& shell = h.shell();
    ASSERT_TRUE(shell.move_window("main", 50, 60));
    ASSERT_TRUE(shell.resize_window("main", 800, 600));
    ASSERT_TRUE(shell.set_always_on_top("main", true));
    shell.set_scale("main", 1.5);

    auto stretched = call(h, true, {"nope", "A", "B"});
    EXPECT_EQ(stretched.dump(), json::parse(R"({"ok":true,"rects":[
        {"monitor":"A","x":0.0,"y":0.0,"w":1280.0,"h":720.0},
        {"monitor":"B","x":1280.0,"y":0.0,"w":1280.0,"h":720.0}]})").dump());
    auto g = shell.window_geometry("main");
    ASSERT_TRUE(g);
    EXPECT_EQ(std::pair(g->x, g->y), std::pair(0, 0));
    EXPECT_EQ(std::pair(g->width, g->height), std::pair(3840, 1080));
    EXPECT_FALSE(g->decorated);
    EXPECT_TRUE(shell.always_on_top("main"));

    // A second stretch keeps the state from before the first; a monitor left of the primary.
    auto left = call(h, true, {"L", "A"});
    EXPECT_EQ(left["rects"][0]["x"], 0.0);
    EXPECT_EQ(left["rects"][1]["x"], 1280.0 / 1.5);
    EXPECT_EQ(shell.position("main"), std::pair(-1280, 0));

    EXPECT_EQ(call(h, false, {}).dump(), R"({"ok":true,"rects":[]})");
    g = shell.window_geometry("main");
    EXPECT_EQ(std::pair(g->x, g->y), std::pair(50, 60));
    EXPECT_EQ(std::pair(g->width, g->height), std::pair(800, 600));
    EXPECT_TRUE(g->decorated);
    EXPECT_FALSE(shell.always_on_top("main")) << "the restore switches it off";
    EXPECT_FALSE(shell.fullscreen("main"));
}

TEST(ViewFullscreen, OneOrNoMonitor) {
    AppHarness h;
    monitors(h, {{"A", std::nullopt, 1920, 0, 1920, 1080, 1.0}});
    auto& shell = h.shell();
    EXPECT_EQ(call(h, true, {}).dump(), R"({"ok":true,"rects":[]})");
    EXPECT_TRUE(shell.fullscreen("main"));
    EXPECT_EQ(call(h, true, {"unknown", "A"}).dump(), R"({"ok":true,"rects":[]})");
    EXPECT_EQ(shell.position("main"), std::pair(1940, 20));
    EXPECT_TRUE(shell.fullscreen("main"));
    ASSERT_TRUE(shell.move_window("main", 5, 5));
    EXPECT_EQ(call(h, false, {}).dump(), R"({"ok":true,"rects":[]})");
    EXPECT_FALSE(shell.fullscreen("main"));
    EXPECT_EQ(shell.position("main"), std::pair(5, 5)) << "without a stretch only fullscreen is left";

    EXPECT_EQ(call(h, true, {}, "scene-1")["error"], "forbidden");
}

TEST(ViewFullscreen, WaylandRefusesAStretch) {
    AppHarness h;
    monitors(h, {{"A", std::nullopt, 0, 0, 100, 100, 1.0}, {"B", std::nullopt, 100, 0, 100, 100, 1.0}});
    ::setenv("WAYLAND_DISPLAY", "wayland-test", 1);
    ::unsetenv("GDK_BACKEND");
    auto refused = call(h, true, {"A", "B"});
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(refused.contains("error"));
    EXPECT_EQ(refused["error"].get<std::string>().rfind("wayland:", 0), 0u);
}

}  // namespace view_fullscreen_test
