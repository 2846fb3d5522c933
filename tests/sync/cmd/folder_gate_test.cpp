// The folder gate: which folders may become roots or the mirror root.

#include "core/src/sync/device/folder_gate.hpp"

#include <gtest/gtest.h>

#include "core/src/sync/config_store.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::sync::device {
namespace {

namespace stdfs = std::filesystem;

struct Folders {
    velorn::test::TempHome home;
    stdfs::path base = stdfs::canonical(home.home());
    PickedFolders picked;
    PolicyFolderGate gate{picked, base, {}};

    stdfs::path folder(const std::string& name) {
        stdfs::create_directories(base / name);
        return base / name;
    }
};

RootCfg root(const stdfs::path& p, bool enabled, std::optional<std::string> reason = std::nullopt) {
    return RootCfg{p.string(), p.filename().string(), "dir", "rw", enabled, std::move(reason)};
}

TEST(SyncFolderGate, NewRootsMustBePickedKeptOnesKeepTheirReason) {
    Folders f;
    const auto picked = f.folder("Picked");
    const auto unpicked = f.folder("Other");
    const auto kept = f.folder("Kept");
    f.picked.add(picked);
    const std::vector<RootCfg> current = {root(kept, false, "invalid")};

    struct Case {
        const char* what;
        std::vector<RootCfg> requested;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"picked new root", {root(picked, true)}, ""},
        {"unpicked new root", {root(unpicked, true)}, "folder_not_picked"},
        {"unpicked new disabled root", {root(unpicked, false)}, "folder_not_picked"},
        {"picked root with a trailing slash is the same folder", {root(picked.string() + "/", true)}, ""},
        {"kept root needs no pick", {root(kept, true)}, ""},
        {"second root fails",
         {root(picked, true), root(unpicked, true), root(kept, true)},
         "folder_not_picked"},
        {"enabled root the check refuses", {root(f.base, true)}, "folder_not_picked"},
    };
    for (const auto& c : cases) {
        auto out = check_roots_update(f.gate, current, c.requested);
        if (c.error.empty()) {
            EXPECT_TRUE(out) << c.what << ": " << out.error().text();
        } else {
            ASSERT_FALSE(out) << c.what;
            EXPECT_EQ(out.error().text(), c.error) << c.what;
        }
    }

    // A kept disabled root keeps the stored reason whatever the front end sent; enabled, it has none.
    auto disabled = check_roots_update(f.gate, current, {root(kept, false, "from the page")});
    ASSERT_TRUE(disabled);
    EXPECT_EQ((*disabled)[0].disabled_reason, "invalid");
    auto enabled = check_roots_update(f.gate, current, {root(kept, true, "from the page")});
    ASSERT_TRUE(enabled);
    EXPECT_EQ((*enabled)[0].disabled_reason, std::nullopt);
}

TEST(SyncFolderGate, RefusedFolderCarriesTheCheckText) {
    Folders f;
    // Picked (as a path) but the home folder itself may not be synced.
    f.picked.add(f.base);
    auto out = check_roots_update(f.gate, {}, {root(f.base, true)});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "invalid_folder:invalid");
}

TEST(SyncFolderGate, MirrorRoot) {
    Folders f;
    const auto picked = f.folder("Mirrors");
    f.picked.add(picked);
    EXPECT_EQ(check_mirror_root(f.gate, default_sync_folder()).value(), default_sync_folder());
    EXPECT_EQ(check_mirror_root(f.gate, picked.string() + "/").value(), picked.string() + "/");
    EXPECT_EQ(check_mirror_root(f.gate, f.folder("Else").string()).error().text(), "folder_not_picked");
    EXPECT_EQ(check_mirror_root(f.gate, "").error().text(), "invalid_folder:invalid");
}

TEST(SyncFolderGate, PickedListKeepsTheLast32DistinctFolders) {
    PickedFolders picked;
    picked.add("/data/first");
    picked.add("/data/first/");
    EXPECT_EQ(picked.list().size(), 1u);
    EXPECT_TRUE(picked.contains("/data//first/."));
    EXPECT_FALSE(picked.contains("/data/first/sub"));
    for (int i = 0; i < 32; ++i) picked.add("/data/f" + std::to_string(i));
    EXPECT_FALSE(picked.contains("/data/first"));
    EXPECT_EQ(picked.list().size(), 32u);
}

TEST(SyncFolderGate, RecheckSwitchesOffRootsAndSetsTheMirrorError) {
    Folders f;
    SyncConfig c;
    c.roots = {root(f.folder("Ok"), true), root(f.base, true)};
    c.mirror_root = f.base.string();
    EXPECT_TRUE(check_sync_roots(f.gate, c));
    EXPECT_TRUE(c.roots[0].enabled);
    EXPECT_FALSE(c.roots[1].enabled);
    EXPECT_EQ(c.roots[1].disabled_reason, "invalid");
    EXPECT_EQ(c.mirror_root_error, "invalid");
    EXPECT_FALSE(check_sync_roots(f.gate, c));  // the same refusal again changes nothing
    c.mirror_root.reset();
    EXPECT_TRUE(check_sync_roots(f.gate, c));
    EXPECT_EQ(c.mirror_root_error, std::nullopt);
}

}  // namespace
}  // namespace velorn::core::sync::device
