// The save-file and download-folder pickers over scripted dialogs.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/src/transfer/download/pickers.hpp"
#include "platform/fake/scripted_dialogs.hpp"
#include "tests/support/granted_paths.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::app::transfer::download {
namespace {

namespace fs = std::filesystem;

nlohmann::ordered_json answered(core::ctx::Pending<Result<nlohmann::ordered_json>> p) {
    auto joined = p.join();
    EXPECT_TRUE(joined);
    EXPECT_TRUE(*joined) << joined->error().text();
    return **joined;
}

TEST(SaveDialogRequest, LimitsAndFilters) {
    SaveFileArgs a;
    a.title = std::string(120, 'T');
    a.default_name = "a/b.zip";
    a.filters = {{"Resimler", {"png", ".jpg", "jpeg!", "gif"}}, {"Hepsi", {"*"}}, {"Boş", {}}};
    auto req = save_dialog_request(a);
    EXPECT_EQ(req.title, std::string(120, 'T'));
    EXPECT_EQ(req.suggested_name, "");
    ASSERT_EQ(req.filters.size(), 1u);
    EXPECT_EQ(req.filters[0].patterns, (std::vector<std::string>{"*.png", "*.gif"}));

    a.title = std::string(121, 'T');
    a.default_name = std::string(200, 'n');
    a.filters = {{std::string(50, 'x'), {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}}};
    req = save_dialog_request(a);
    EXPECT_EQ(req.title, "");
    EXPECT_EQ(req.suggested_name, std::string(200, 'n'));
    EXPECT_EQ(req.filters[0].name, std::string(40, 'x'));
    EXPECT_EQ(req.filters[0].patterns.size(), 8u);
}

// A name that would show the user something else than the file it names, or is no file name at all,
// is not suggested.
TEST(SaveDialogRequest, MisleadingNamesAreNotSuggested) {
    const std::vector<std::string> names{"invoice\u202Efdp.exe", "a\u2066b.txt", "tab\there.txt", "line\nbreak.txt",
                                         "bell\x07.txt", "c1\u0085.txt", ".", ".."};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        SaveFileArgs a;
        a.default_name = name;
        EXPECT_EQ(save_dialog_request(a).suggested_name, "");
    }
    SaveFileArgs a;
    a.default_name = "rapor ğüşıöç.pdf";
    EXPECT_EQ(save_dialog_request(a).suggested_name, "rapor ğüşıöç.pdf");
}

class Pickers : public testing::Test {
protected:
    test::TempDir tmp;
    test::GrantedPaths access;
    platform::ScriptedDialogs dialogs;
};

TEST_F(Pickers, SaveTargetRecordedOnceAndFoldersRefused) {
    const fs::path chosen = tmp / "out.zip";
    dialogs.answer_save(std::optional<fs::path>(chosen));
    dialogs.answer_save(std::optional<fs::path>(chosen));
    dialogs.answer_save(std::optional<fs::path>(tmp.path()));
    dialogs.answer_save(std::optional<fs::path>());
    EXPECT_EQ(answered(fs_pick_save_file(dialogs, access, "main", {})).get<std::string>(),
              (fs::canonical(tmp.path()) / "out.zip").string());
    answered(fs_pick_save_file(dialogs, access, "main", {}));
    EXPECT_EQ(access.save_targets().size(), 1u);
    auto folder = fs_pick_save_file(dialogs, access, "main", {}).join();
    EXPECT_EQ((*folder).error().text(), std::string(transfer::common::k_no_access));
    EXPECT_TRUE(answered(fs_pick_save_file(dialogs, access, "main", {})).is_null());
    EXPECT_EQ(fs_pick_save_file(dialogs, access, "other", {}).join()->error().text(), "forbidden");
}

TEST_F(Pickers, DownloadFolderPersistedOrAddedForTheRun) {
    fs::create_directories(tmp / "a");
    fs::create_directories(tmp / "b");
    dialogs.answer_folder(std::optional<fs::path>(tmp / "a"));
    dialogs.answer_folder(std::optional<fs::path>(tmp / "b"));
    answered(fs_pick_download_dir(dialogs, access, "main", {.persist = true}));
    answered(fs_pick_download_dir(dialogs, access, "main", {.persist = false}));
    EXPECT_EQ(access.stored_download_dir(), fs::canonical(tmp / "a"));
    const auto roots = access.granted_roots();
    EXPECT_NE(std::find(roots.begin(), roots.end(), fs::canonical(tmp / "b")), roots.end());
}

}  // namespace
}  // namespace velorn::app::transfer::download
