// Secure roots: the service's list, and stopping roots when the Secure Area is reset.

#include "core/src/sync/device/secure_roots.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/sync/index_db.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::sync::device {
namespace {

using nlohmann::ordered_json;

TEST(SyncSecureRoots, ServiceListBecomesTheSecureListAndNamesWhatToStop) {
    const std::vector<std::string> current = {"Docs", "/Photos/", "Music"};
    const ordered_json items = ordered_json::parse(R"([
        {"relPath": "/Docs/", "secure": true},
        {"relPath": "Photos", "secure": false, "enabled": false},
        {"relPath": "Music", "secure": false, "secureSince": null},
        {"relPath": "Video", "secure": false, "secureSince": "2024-01-01"},
        {"enabled": true}, 7
    ])");
    const auto kept = parse_secure_roots(current, items, false);
    EXPECT_EQ(kept.secure, (std::vector<std::string>{"Docs", "Video"}));
    EXPECT_TRUE(kept.to_reset.empty());
    const auto gone = parse_secure_roots(current, items, true);
    EXPECT_EQ(gone.to_reset, (std::vector<std::string>{"/Photos/"}));  // Music is enabled: only dropped
    const auto nothing = parse_secure_roots(current, ordered_json::parse(R"([{"secure": true}])"), true);
    EXPECT_EQ(nothing.secure, current);
    EXPECT_TRUE(nothing.to_reset.empty());
}

TEST(SyncSecureRoots, StoppingARootForgetsItsRowsButNotFilesOrOtherRoots) {
    velorn::test::TempDir dir;
    SyncState state;
    state.with([&](SyncRecord& r) {
        r.folder = dir.path();
        r.config.device_id = 4;
        r.config.roots = {RootCfg{"/x/docs", "Docs", "dir", "rw", true, {}},
                          RootCfg{"/x/all", "", "dir", "rw", false, {}},
                          RootCfg{"/x/note", "Docs/note.txt", "file", "rw", true, {}}};
        r.config.secure_roots = {"/Docs/", "Other"};
        r.conflicts = {ConflictRec{"Docs/a.txt", "t", 1, 4, 1, 1},
                       ConflictRec{"Docs/a.txt", "t", 2, 5, 1, 1}};
    });
    {
        auto db = IndexDb::open(dir.path()).value();
        for (const char* rel : {"Docs", "Docs/a.txt", "Docs/sub/b.txt", "Docs2/c.txt", "Docs/note.txt"}) {
            db->index_upsert(4, rel, FileRow{1, 1, "h", 1, {}}, std::nullopt);
        }
    }
    const auto stopped = state.with([&](SyncRecord& r) { return stop_secure_roots(state, r, 4, {"Docs/"}); });
    EXPECT_EQ(stopped, std::vector<std::string>{"Docs"});
    const SyncConfig config = state.with([](const SyncRecord& r) { return r.config; });
    EXPECT_FALSE(config.roots[0].enabled);
    EXPECT_TRUE(config.roots[2].enabled);
    EXPECT_EQ(config.secure_roots, std::vector<std::string>{"Other"});
    auto db = IndexDb::open(dir.path()).value();
    EXPECT_FALSE(db->index_get(4, "Docs/a.txt"));
    EXPECT_FALSE(db->index_get(4, "Docs/sub/b.txt"));
    EXPECT_TRUE(db->index_get(4, "Docs2/c.txt"));
    EXPECT_TRUE(db->index_get(4, "Docs/note.txt"));  // the file root that stays enabled keeps it
    const auto conflicts = state.with([](const SyncRecord& r) { return r.conflicts; });
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0].device_id, 5);  // another namespace
}

}  // namespace
}  // namespace velorn::core::sync::device
