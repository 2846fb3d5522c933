// The dropped-path scan: the walk, the size texts and the question for a dropped folder.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "app/src/transfer/upload/dropped_scan.hpp"
#include "platform/fake/scripted_dialogs.hpp"
#include "tests/support/granted_paths.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::app::transfer::upload {
namespace {

namespace fs = std::filesystem;

TEST(HumanSize, Units) {
    EXPECT_EQ(human_size(0), "0 B");
    EXPECT_EQ(human_size(1023), "1023 B");
    EXPECT_EQ(human_size(1024), "1.0 KB");
    EXPECT_EQ(human_size(1536), "1.5 KB");
    EXPECT_EQ(human_size(1'048'576), "1.0 MB");
}

class DroppedScan : public testing::Test {
protected:
    void SetUp() override {
        folder = tmp / "site";
        fs::create_directories(folder / "css");
        std::ofstream(folder / "index.html") << "12345";
        std::ofstream(folder / "css/a.css") << "x";
        std::ofstream(folder / "Thumbs.db") << "x";
        std::ofstream(folder / "thumbs.db") << "x";
        fs::create_directory_symlink(tmp.path(), folder / "loop");
    }
    test::TempDir tmp;
    fs::path folder;
    test::GrantedPaths access;
    platform::ScriptedDialogs dialogs;
};

TEST_F(DroppedScan, FolderWalkLeavesOutLinksAndSystemFiles) {
    auto r = scan_upload_tree(folder);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["kind"], "dir");
    std::vector<std::string> rels;
    for (const auto& f : (*r)["files"]) rels.push_back(f["rel"]);
    std::sort(rels.begin(), rels.end());
    EXPECT_EQ(rels, (std::vector<std::string>{"site/css/a.css", "site/index.html", "site/thumbs.db"}));
    EXPECT_EQ((*r)["dirs"], nlohmann::ordered_json::parse(R"(["site","site/css"])"));
    EXPECT_EQ(scan_upload_tree(folder / "loop").error().text(), "Desteklenmeyen öğe");
}

TEST_F(DroppedScan, DroppedFolderAsksFirst) {
    EXPECT_EQ(upload_scan_path(dialogs, access, "main", folder.string(), true).join()->error().text(),
              std::string(transfer::common::k_no_access));
    access.drop_folder(folder);
    dialogs.answer_message(platform::MessageAnswer::Cancelled);
    EXPECT_EQ(upload_scan_path(dialogs, access, "main", folder.string(), true).join()->error().text(), "Cancelled");
    ASSERT_TRUE(access.find_dropped(folder.string()));  // declining keeps the drop
    dialogs.answer_message(platform::MessageAnswer::Confirmed);
    auto r = upload_scan_path(dialogs, access, "main", folder.string(), false).join();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((**r)["kind"], "dir");
    const auto asked = dialogs.asked();
    const auto& question = std::get<platform::MessageRequest>(asked.back());
    EXPECT_EQ(question.title, "Bırakılan klasör yüklensin mi?");
    EXPECT_NE(question.text.find("İçinde 4 dosya var (8 B)"), std::string::npos) << question.text;
    // Granted now: no second question.
    auto again = upload_scan_path(dialogs, access, "main", folder.string(), false).join();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(dialogs.asked().size(), asked.size());
}

// A folder's name may hold line feeds and bidi controls: shown in the question, they cannot add a
// count line of their own, push the real one out of view or reorder the path.
TEST_F(DroppedScan, TheQuestionShowsTheFolderOnOneLine) {
    const fs::path odd = tmp / "photos\n\nİçinde 1 dosya var (1 B).\u202e";
    fs::create_directories(odd);
    std::ofstream(odd / "a") << "1";
    std::ofstream(odd / "b") << "2";
    access.drop_folder(odd);
    dialogs.answer_message(platform::MessageAnswer::Cancelled);
    (void)upload_scan_path(dialogs, access, "main", odd.string(), false).join();
    const auto& question = std::get<platform::MessageRequest>(dialogs.asked().back());
    std::istringstream lines(question.text);
    std::vector<std::string> counts;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("İçinde")) counts.push_back(line);
    ASSERT_EQ(counts.size(), 1u) << question.text;
    EXPECT_TRUE(counts[0].starts_with("İçinde 2 dosya var (2 B).")) << question.text;
    EXPECT_EQ(question.text.find("\u202e"), std::string::npos) << question.text;
}

}  // namespace
}  // namespace velorn::app::transfer::upload
