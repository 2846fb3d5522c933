// The sync folder picker through the dialog double: what the user picks becomes pickable as a root.

#include "app/src/sync/pick_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/src/sync/device/folder_gate.hpp"
#include "platform/fake/scripted_dialogs.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::app::sync {
namespace {

namespace stdfs = std::filesystem;
using core::sync::device::PickedFolders;
using core::sync::device::PolicyFolderGate;

struct Picker {
    velorn::test::TempHome home;
    stdfs::path base = stdfs::canonical(home.home());
    PickedFolders picked;
    PolicyFolderGate gate{picked, base, {}};
    platform::ScriptedDialogs dialogs;

    // The command's two steps: the dialog, then the check of what was chosen.
    Result<std::optional<stdfs::path>> pick(std::optional<std::string> title = std::nullopt) {
        auto asked = ask_sync_folder(dialogs, title).join();
        if (!asked) return fail("channel closed");
        if (!*asked || !**asked) return *asked;
        auto checked = remember_picked_folder(gate, picked, ***asked);
        if (!checked) return std::unexpected(checked.error());
        return std::optional<stdfs::path>(*checked);
    }
};

TEST(SyncPickFolder, PickedFolderIsRememberedByItsCanonicalPath) {
    Picker p;
    stdfs::create_directories(p.base / "Real" / "Docs");
    stdfs::create_directory_symlink(p.base / "Real", p.base / "Link");
    p.dialogs.answer_folder(std::optional<stdfs::path>(p.base / "Link" / "Docs"));
    auto picked = p.pick("Klasör seç");
    ASSERT_TRUE(picked) << picked.error().text();
    EXPECT_EQ(**picked, p.base / "Real" / "Docs");
    EXPECT_TRUE(p.picked.contains(p.base / "Real" / "Docs/"));
    ASSERT_EQ(p.dialogs.asked().size(), 1u);
    EXPECT_EQ(std::get<platform::FolderRequest>(p.dialogs.asked()[0]).title, "Klasör seç");
}

TEST(SyncPickFolder, Outcomes) {
    struct Case {
        const char* what;
        std::function<void(Picker&)> answer;
        std::string error;  // empty: cancelled (no folder, nothing remembered)
    };
    const std::vector<Case> cases = {
        {"cancelled", [](Picker& p) { p.dialogs.answer_folder(std::optional<stdfs::path>()); }, ""},
        {"no local path", [](Picker& p) { p.dialogs.answer_folder(fail("unsupported")); },
         "URL is not a valid path"},
        {"a file",
         [](Picker& p) {
             std::ofstream(p.base / "file.txt") << "x";
             p.dialogs.answer_folder(std::optional<stdfs::path>(p.base / "file.txt"));
         },
         "invalid_folder:invalid"},
        {"a system folder", [](Picker& p) { p.dialogs.answer_folder(std::optional<stdfs::path>("/etc")); },
         "invalid_folder:invalid"},
        {"the home folder", [](Picker& p) { p.dialogs.answer_folder(std::optional<stdfs::path>(p.base)); },
         "invalid_folder:invalid"},
    };
    for (const auto& c : cases) {
        Picker p;
        c.answer(p);
        auto out = p.pick();
        if (c.error.empty()) {
            ASSERT_TRUE(out) << c.what;
            EXPECT_FALSE(*out) << c.what;
        } else {
            ASSERT_FALSE(out) << c.what;
            EXPECT_EQ(out.error().text(), c.error) << c.what;
        }
        EXPECT_TRUE(p.picked.list().empty()) << c.what;
    }
}

TEST(SyncPickFolder, TitleIsShownOnlyWhenUsable) {
    EXPECT_EQ(picker_title(std::string(120, 'x')), std::string(120, 'x'));
    EXPECT_EQ(picker_title(std::string(121, 'x')), std::nullopt);
    EXPECT_EQ(picker_title(std::string("   ")), std::nullopt);
    EXPECT_EQ(picker_title(std::nullopt), std::nullopt);
    std::string wide;
    for (int i = 0; i < 120; ++i) wide += "ş";
    EXPECT_EQ(picker_title(wide), wide);  // characters, not bytes
}

}  // namespace
}  // namespace velorn::app::sync
