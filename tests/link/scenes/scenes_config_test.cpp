// The scenes configuration: its records, the check, loading with the legacy slots' migration, writing.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "app/src/link/media/scenes/config.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/memory_limit.hpp"
#include "tests/support/temp_home.hpp"

namespace scenes_config_test {

using namespace velorn::app::link::media::scenes;
using nlohmann::json;
using velorn::test::TempDir;

void put(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

Scene scene(std::uint32_t id, std::string hotkey, std::vector<Assign> screens = {}) {
    return Scene{id, "", std::move(hotkey), false, std::move(screens)};
}

TEST(ScenesRecords, ReadersTable) {
    struct Case {
        const char* what;
        const char* json;
        const char* error;  // empty: reads
    };
    const Case scenes[] = {
        {"only hotkey", R"({"hotkey":"Ctrl+Alt+Shift+2"})", ""},
        {"no hotkey", R"({"id":3,"name":"x"})", "missing field `hotkey`"},
        {"id -1", R"({"id":-1,"hotkey":"a"})", "invalid value: integer `-1`, expected u32"},
        {"id 2^32", R"({"id":4294967296,"hotkey":"a"})", "invalid value: integer `4294967296`, expected u32"},
        {"id 2.0", R"({"id":2.0,"hotkey":"a"})", "invalid type: floating point `2.0`, expected u32"},
        {"empty array", "[]", "invalid length 2, expected struct Scene with 5 elements"},
        {"three elements", R"([5,"n","Ctrl+Alt+Shift+5"])", ""},
        {"six elements", R"([5,"n","h",false,[],1])", "invalid length 6, expected struct Scene with 5 elements"},
        {"assign of two", R"({"hotkey":"h","screens":[["A",1]]})", "invalid length 2, expected struct Assign with 3 elements"},
        {"device 1.5", R"({"hotkey":"h","screens":[{"localMonitorId":"A","deviceId":1.5,"remoteMonitorId":"B"}]})",
         "invalid type: floating point `1.5`, expected i64"},
        {"device -5 reads", R"({"hotkey":"h","screens":[{"localMonitorId":"A","deviceId":-5,"remoteMonitorId":"B"}]})", ""},
        {"unknown keys skipped", R"({"hotkey":"h","extra":{"x":[1]}})", ""},
        {"a string", R"("scene")", "invalid type: string \"scene\", expected struct Scene"},
    };
    for (const auto& c : scenes) {
        auto got = scene_read(json::parse(c.json));
        if (*c.error) {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), c.error) << c.what;
        } else {
            EXPECT_TRUE(got) << c.what << ": " << (got ? "" : got.error());
        }
    }
    auto three = scene_read(json::parse(R"([5,"n","Ctrl+Alt+Shift+5"])"));
    ASSERT_TRUE(three);
    EXPECT_EQ(*three, (Scene{5, "n", "Ctrl+Alt+Shift+5", false, {}}));

    // A key given twice makes the file unreadable.
    EXPECT_FALSE(scenes_config_parse(R"({"scenes":[{"hotkey":"h","name":"a","name":"b"}]})"));
    EXPECT_FALSE(scenes_config_parse(R"({"audio":true} x)"));
    auto array_form = scenes_config_parse(R"([[{"hotkey":"Ctrl+Alt+Shift+1"}],false,true,false,7,false])");
    ASSERT_TRUE(array_form);
    EXPECT_FALSE(array_form->audio);
    EXPECT_TRUE(array_form->mic);
    EXPECT_EQ(array_form->last, 7u);
}

TEST(ScenesRecords, FileTextShape) {
    ScenesConfig c = scenes_config_default();
    c.scenes.push_back(Scene{2, "Desk", "Ctrl+Alt+Shift+2", true, {{"DP-1", 42, "\\\\.\\DISPLAY1"}}});
    const auto text = scenes_config_text(c);
    EXPECT_EQ(text.substr(0, 17), "{\n  \"scenes\": [\n ");
    EXPECT_NE(text.find("\"screens\": []"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(json::parse(text)["scenes"][1]["screens"][0]["deviceId"], 42);
    auto back = scenes_config_parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
}

TEST(ScenesValidate, ChecksInOrder) {
    const Assign a{"L1", 5, "R1"};
    struct Case {
        const char* what;
        ScenesConfig config;
        const char* error;
    };
    auto with = [](std::vector<Scene> scenes) {
        ScenesConfig c;
        c.scenes = std::move(scenes);
        return c;
    };
    std::vector<Scene> seventeen;
    for (int i = 0; i < 16; ++i) seventeen.push_back(scene(0, "Ctrl+Alt+Shift+F" + std::to_string(i + 1)));
    std::vector<Assign> many_screens;
    for (int i = 0; i < 17; ++i) many_screens.push_back({"L" + std::to_string(i), 5, "R"});
    const Case cases[] = {
        {"too many scenes", with(seventeen), "too_many"},
        {"blank hotkey", with({scene(2, "  ")}), "bad_hotkey"},
        {"emergency chord", with({scene(2, "Ctrl+Alt+Shift+F12")}), "reserved_hotkey:emergency"},
        {"one modifier", with({scene(2, "Ctrl+5")}), "bad_hotkey"},
        {"unparsable", with({scene(2, "Ctrl+Alt+Nope")}), "bad_hotkey"},
        {"same as home, other case", with({scene(2, "ctrl+alt+shift+1")}), "duplicate_hotkey"},
        {"alias of an earlier one", with({scene(2, "Control+Option+Shift+2"), scene(3, "ctrl+alt+shift+2")}),
         "duplicate_hotkey"},
        {"too many screens", with({scene(2, "Ctrl+Alt+Shift+2", many_screens)}), "too_many"},
        {"empty local id", with({scene(2, "Ctrl+Alt+Shift+2", {{"", 5, "R"}})}), "bad_id"},
        {"long remote id", with({scene(2, "Ctrl+Alt+Shift+2", {{"L", 5, std::string(129, 'r')}})}), "bad_id"},
        {"device 0", with({scene(2, "Ctrl+Alt+Shift+2", {{"L", 0, "R"}})}), "bad_device"},
        {"duplicate local", with({scene(2, "Ctrl+Alt+Shift+2", {a, {"L1", 6, "R2"}})}), "duplicate_local"},
        {"fine", with({scene(2, "Ctrl+Alt+Shift+2", {a, {"L2", 5, std::string(128, 'r')}})}), ""},
    };
    for (auto c : cases) {
        auto got = scenes_validate(c.config);
        if (*c.error) {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), c.error) << c.what;
        } else {
            EXPECT_TRUE(got) << c.what << ": " << (got ? "" : got.error());
        }
    }
}

TEST(ScenesValidate, NormalisesHomeNamesAndIds) {
    ScenesConfig c;
    c.last = 9;
    c.scenes = {scene(4, "Ctrl+Alt+Shift+4"), Scene{1, " Home ", "Ctrl+Alt+Shift+1", true, {{"L", 3, "R"}}},
                scene(0, "Ctrl+Alt+Shift+5"), scene(4, "Ctrl+Alt+Shift+6"),
                Scene{7, std::string(3, ' ') + std::string(70, 'n'), " Ctrl+Alt+Shift+7 ", false, {}}};
    ASSERT_TRUE(scenes_validate(c));
    ASSERT_EQ(c.scenes.size(), 5u);
    EXPECT_EQ(c.scenes[0], (Scene{1, "Home", "Ctrl+Alt+Shift+1", false, {}}));
    EXPECT_EQ(c.scenes[1].id, 4u);
    EXPECT_EQ(c.scenes[2].id, 8u) << "id 0 gets the largest id plus one";
    EXPECT_EQ(c.scenes[3].id, 9u) << "a repeated id does too";
    EXPECT_EQ(c.scenes[4].name, std::string(64, 'n'));
    EXPECT_EQ(c.scenes[4].hotkey, "Ctrl+Alt+Shift+7");
    EXPECT_EQ(c.last, 9u);
    c.last = 12;
    ASSERT_TRUE(scenes_validate(c));
    EXPECT_EQ(c.last, 1u);

    ScenesConfig blank;
    blank.scenes = {Scene{2, "   ", "Ctrl+Alt+Shift+2", false, {}}};
    ASSERT_TRUE(scenes_validate(blank));
    EXPECT_EQ(blank.scenes[1].name, "");
    EXPECT_EQ(blank.scenes[0].hotkey, "Ctrl+Alt+Shift+1") << "home scene made";
}

TEST(ScenesLoad, DefaultsAndDroppedScenes) {
    TempDir dir;
    EXPECT_EQ(scenes_config_load(dir.path(), "M1"), scenes_config_default());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing written";

    put(dir / "link_scenes.json", "{}");
    EXPECT_EQ(scenes_config_load(dir.path(), std::nullopt), scenes_config_default());

    // A truncated file gives the default and stays; the legacy file is not consulted.
    put(dir / "link_scenes.json", R"({"scenes":[{"hotkey":"Ctrl+Alt+Shift+2","screens":[)");
    put(dir / "link_view_slots.json", R"({"slots":[{"hotkey":"","deviceId":4,"remoteMonitorId":"R"}]})");
    EXPECT_EQ(scenes_config_load(dir.path(), "M1"), scenes_config_default());
    EXPECT_TRUE(std::filesystem::exists(dir / "link_view_slots.json"));

    put(dir / "link_scenes.json", R"({"scenes":[
        {"id":1,"hotkey":"Ctrl+Alt+Shift+1","mic":true,"screens":[{"localMonitorId":"L","deviceId":2,"remoteMonitorId":"R"}]},
        {"id":2,"hotkey":"ctrl+alt+shift+1"},
        {"id":3,"hotkey":"Ctrl+Alt+Shift+3","name":"kept","screens":[{"localMonitorId":"L","deviceId":2,"remoteMonitorId":"R"}]},
        {"id":4,"hotkey":"Ctrl+Alt+Shift+4","screens":[{"localMonitorId":"L","deviceId":2,"remoteMonitorId":"R"},
                                                       {"localMonitorId":"L","deviceId":3,"remoteMonitorId":"R"}]}
      ],"audio":false,"last":4})");
    const auto loaded = scenes_config_load(dir.path(), "M1");
    ASSERT_EQ(loaded.scenes.size(), 2u);
    EXPECT_TRUE(loaded.scenes[0].screens.empty());
    EXPECT_FALSE(loaded.scenes[0].mic);
    EXPECT_EQ(loaded.scenes[1].name, "kept");
    EXPECT_FALSE(loaded.audio);
    EXPECT_EQ(loaded.last, 1u) << "scene 4 was dropped";
}

TEST(ScenesLoad, MigratesLegacySlots) {
    velorn::test::capture_log();
    TempDir dir;
    put(dir / "link_view_slots.json", R"({"slots":[
        {"hotkey":"Ctrl+Alt+Shift+2","deviceId":10,"remoteMonitorId":"A","localMonitorId":"L1"},
        {"hotkey":"","deviceId":11,"remoteMonitorId":"B","localMonitorId":"L2"},
        {"hotkey":"Ctrl+Alt+Shift+F12","deviceId":12,"remoteMonitorId":"C"},
        {"hotkey":"Ctrl+Alt+Shift+2","deviceId":13,"remoteMonitorId":"D","localMonitorId":null},
        {"hotkey":"Ctrl+Alt+Shift+7","deviceId":0,"remoteMonitorId":"E"},
        {"hotkey":"Ctrl+Alt+Shift+1","deviceId":14,"remoteMonitorId":"","localMonitorId":"L3"}
      ],"mic":true})");
    const auto c = scenes_config_load(dir.path(), "M0");
    ASSERT_EQ(c.scenes.size(), 5u);
    const std::vector<std::pair<std::string, Assign>> want = {
        {"Ctrl+Alt+Shift+2", {"L1", 10, "A"}},
        {"Ctrl+Alt+Shift+3", {"L2", 11, "B"}},
        {"Ctrl+Alt+Shift+4", {"M0", 12, "C"}},
        {"Ctrl+Alt+Shift+5", {"M0", 13, "D"}},
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(c.scenes[i + 1].id, i + 2);
        EXPECT_EQ(c.scenes[i + 1].hotkey, want[i].first) << i;
        ASSERT_EQ(c.scenes[i + 1].screens.size(), 1u);
        EXPECT_EQ(c.scenes[i + 1].screens[0], want[i].second) << i;
        EXPECT_TRUE(c.scenes[i + 1].mic);
    }
    EXPECT_TRUE(c.audio);
    EXPECT_TRUE(std::filesystem::exists(dir / "link_view_slots.json.migrated"));
    EXPECT_FALSE(std::filesystem::exists(dir / "link_view_slots.json"));
    EXPECT_EQ(scenes_config_load(dir.path(), "M0"), c) << "the written file is read back";
    EXPECT_NE(velorn::test::logged_text().find("link sahneler: 6 görüntü yuvası sahnelere taşındı"), std::string::npos);
}

TEST(ScenesLoad, MigrationLimitsAndNoMonitor) {
    TempDir dir;
    json slots = json::array();
    for (int i = 0; i < 20; ++i) slots.push_back({{"hotkey", ""}, {"deviceId", 100 + i}, {"remoteMonitorId", "R"}});
    put(dir / "link_view_slots.json", json{{"slots", slots}}.dump());
    auto c = scenes_config_load(dir.path(), "M");
    EXPECT_EQ(c.scenes.size(), 16u);
    EXPECT_EQ(c.scenes.back().hotkey, "Ctrl+Alt+Shift+F7");

    TempDir none;
    put(none / "link_view_slots.json", R"({"slots":[{"hotkey":"","deviceId":4,"remoteMonitorId":"R"}]})");
    EXPECT_EQ(scenes_config_load(none.path(), std::nullopt), scenes_config_default());
    EXPECT_TRUE(std::filesystem::exists(none / "link_view_slots.json.migrated")) << "an empty migration still moves";

    TempDir corrupt;
    put(corrupt / "link_view_slots.json", R"({"slots":[{"deviceId":4}]})");
    EXPECT_EQ(scenes_config_load(corrupt.path(), "M"), scenes_config_default());
    EXPECT_TRUE(std::filesystem::exists(corrupt / "link_view_slots.json")) << "a corrupt legacy file stays";
    EXPECT_FALSE(std::filesystem::exists(corrupt / "link_scenes.json"));
}

// A scenes file or legacy slots file of many gigabytes (sparse here) is not taken into memory, in a
// child whose memory may grow by 256 MiB at most: the scenes load as the defaults, and the file is
// neither written over nor moved.
TEST(ScenesLoad, AHugeFileIsReadNoFurther) {
    constexpr std::uintmax_t k_huge = std::uintmax_t{64} << 30;
    for (const char* name : {"link_scenes.json", "link_view_slots.json"}) {
        TempDir dir;
        put(dir / name, "{");
        std::filesystem::resize_file(dir / name, k_huge);
        const int status = velorn::test::run_with_memory_limit(std::size_t{256} << 20, [&] {
            return scenes_config_load(dir.path(), "M1") == scenes_config_default() ? 0 : 3;
        });
        EXPECT_EQ(status, 0) << name << " (3: not the defaults; 125: it threw (std::bad_alloc); -1: the child ended abnormally)";
        EXPECT_EQ(std::filesystem::file_size(dir / name), k_huge) << name;
    }
}

TEST(ScenesLoad, AFailedWriteKeepsLegacyFile) {
    // link_scenes.json is a folder with something in it: it cannot be read, and the migration's write
    // cannot replace it (also as root).
    TempDir dir;
    std::filesystem::create_directories(dir / "link_scenes.json/inside");
    put(dir / "link_view_slots.json", R"({"slots":[{"hotkey":"","deviceId":4,"remoteMonitorId":"R","localMonitorId":"L"}]})");
    const auto c = scenes_config_load(dir.path(), "M");
    EXPECT_EQ(c.scenes.size(), 2u) << "the migration's result is used";
    EXPECT_TRUE(std::filesystem::exists(dir / "link_view_slots.json")) << "kept for the next load";
    EXPECT_FALSE(std::filesystem::exists(dir / "link_view_slots.json.migrated"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "link_scenes.json"));
}

TEST(ScenesWrite, CreatesFolderAndReportsIo) {
    TempDir dir;
    ASSERT_TRUE(scenes_config_write(dir / "a/b", scenes_config_default()));
    EXPECT_EQ(slurp(dir / "a/b/link_scenes.json"), scenes_config_text(scenes_config_default()));
    put(dir / "file", "x");
    auto failed = scenes_config_write(dir / "file", scenes_config_default());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("io:")) << failed.error();
}

TEST(ScenesHotkeys, ListOnlyWithScreens) {
    auto c = scenes_config_default();
    c.scenes.push_back(scene(2, "Ctrl+Alt+Shift+2"));
    EXPECT_TRUE(scenes_hotkey_list(c).empty());
    c.scenes.push_back(scene(3, "Ctrl+Alt+Shift+3", {{"L", 1, "R"}}));
    EXPECT_EQ(scenes_hotkey_list(c), (std::vector<SceneHotkey>{{1, "Ctrl+Alt+Shift+1"}, {2, "Ctrl+Alt+Shift+2"},
                                                                {3, "Ctrl+Alt+Shift+3"}}));
}

}  // namespace scenes_config_test
