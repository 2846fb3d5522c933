#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/sync/config_store.hpp"
#include "core/src/sync/device/control.hpp"
#include "core/src/sync/device/mirror_root.hpp"
#include "core/src/sync/devices.hpp"
#include "core/src/sync/mirror_targets.hpp"
#include "core/src/sync/state.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/sync/sync_test_util.hpp"

namespace velorn::core::sync {
namespace {

RootCfg root(std::string rel, std::string mode = "rw", std::string kind = "dir", bool enabled = true) {
    return RootCfg{"/elsewhere/" + rel, std::move(rel), std::move(kind), std::move(mode), enabled, std::nullopt};
}

std::vector<std::string> rels(const std::vector<ScanTarget>& targets) {
    std::vector<std::string> out;
    for (const auto& t : targets) out.push_back(t.root.rel_path + "|" + t.root.kind + "|" + t.root.local_path);
    return out;
}

TEST(MirrorTargets, WritableRootsOfMirroredDevices) {
    SyncConfig c;
    c.mirror_root = "/m";
    const DeviceRoots roots{{5, {root("Photos/2024"), root("Docs", "ro"), root("Off", "rw", "dir", false),
                                 root("Photos"), root("One.txt", "rw", "file")}},
                            {6, {root("Work")}}};
    const DeviceNames names{{5, "laptop"}, {6, ".."}, {7, "pc"}};
    c.mirrors = {MirrorCfg{5, "/Photos/", true}, MirrorCfg{5, "", true}, MirrorCfg{6, "Work/a", true},
                 MirrorCfg{7, "", true}, MirrorCfg{5, "Photo", true}};
    EXPECT_EQ(rels(mirror_scan_targets(c, names, roots)),
              (std::vector<std::string>{"Photos/2024|dir|/m/laptop/Photos/2024", "Photos|dir|/m/laptop/Photos",
                                        "One.txt|file|/m/laptop/One.txt", "Work/a|dir|/m/device-6/Work/a"}));
    c.mirror_root_error = "hidden";
    EXPECT_TRUE(mirror_scan_targets(c, names, roots).empty());
}

// A device's root list comes from the service: a path that climbs out of the device's mirror folder
// is never scanned nor watched, whether the root or the mirror's own source path holds it.
TEST(MirrorTargets, PathsThatLeaveTheMirrorAreNoTargets) {
    SyncConfig c;
    c.mirror_root = "/m";
    const DeviceRoots roots{{5, {root("Docs"), root("../../home/u/.ssh"), root("Docs/../../.."), root("./.."), root("a//b")}},
                            {6, {root("Work")}}};
    const DeviceNames names{{5, "laptop"}, {6, "pc"}};
    c.mirrors = {MirrorCfg{5, "", true}, MirrorCfg{6, "Work/../../..", true}};
    EXPECT_EQ(rels(mirror_scan_targets(c, names, roots)), std::vector<std::string>{"Docs|dir|/m/laptop/Docs"});
}

TEST(MirrorTargets, WatchedShareFolders) {
    const std::vector<ShareMirrorCfg> shares{
        ShareMirrorCfg{1, "ayse", 2, "tablet", "Shared/x", "dir", "rw", true},
        ShareMirrorCfg{2, "..", 2, "tablet", "y", "dir", "rw", true},
        ShareMirrorCfg{3, "ayse", 2, "tablet", "a/../b", "dir", "rw", true},
        ShareMirrorCfg{4, "ayse", 2, "tablet", "z", "dir", "ro", true},
        ShareMirrorCfg{5, "ayse", 2, ".slug", "z", "dir", "rw", true},
    };
    EXPECT_EQ(writable_share_mirror_folders(shares, std::filesystem::path("/m")),
              (std::vector<std::filesystem::path>{"/m/ayse/tablet/Shared/x"}));
    EXPECT_TRUE(writable_share_mirror_folders(shares, std::nullopt).empty());
    EXPECT_EQ(paths_no_longer_wanted({"/m/a", "/m/b"}, {"/m/b"}), (std::vector<std::filesystem::path>{"/m/a"}));
}

TEST(Devices, ParseTheDeviceList) {
    const auto list = nlohmann::ordered_json::parse(R"([
        {"id": 5}, {"id": 6, "slug": "tab", "status": "gone"}, {"id": "7", "slug": "x"}, {"id": 7.0},
        {"id": 1, "slug": "pc", "status": "active"}, {"id": 8, "status": "ACTIVE"}, {"id": 9, "status": 3}, 4])");
    auto sets = parse_device_list(list);
    ASSERT_TRUE(sets);
    EXPECT_EQ(sets->active, (std::set<std::int64_t>{1, 5, 9}));
    EXPECT_EQ(sets->names, (DeviceNames{{1, "pc"}, {6, "tab"}}));
    EXPECT_FALSE(parse_device_list(nlohmann::ordered_json::parse(R"({"devices":[]})")));
}

TEST(Devices, VanishedDevicesStopBeingMirrored) {
    velorn::test::TempDir dir;
    test::ManualClock clock;
    test::EventLog events;
    SyncState state(SyncStateOptions{&clock, events.emitter(), {}, {}, {}});
    state.with([&](SyncRecord& r) {
        r.folder = dir.path();
        r.config.mirrors = {MirrorCfg{2, "", true}, MirrorCfg{3, "a", false}, MirrorCfg{3, "b", true},
                            MirrorCfg{4, "", true}};
        r.device_roots = {{2, {}}, {3, {}}, {4, {}}};
        r.conflicts = {ConflictRec{"x", "t", 1, 3, 0, 0}, ConflictRec{"y", "t", 2, 4, 0, 0}};
    });
    // This device is not in the list: nothing changes.
    EXPECT_TRUE(state.with([&](SyncRecord& r) { return drop_vanished_mirrors(state, r, 9, {1, 2, 4}); }).empty());
    const auto gone = state.with([&](SyncRecord& r) { return drop_vanished_mirrors(state, r, 1, {1, 2, 4}); });
    EXPECT_EQ(gone, (std::vector<std::int64_t>{3}));
    state.with([&](SyncRecord& r) {
        EXPECT_EQ(r.config.mirrors.size(), 2u);
        EXPECT_FALSE(r.device_roots.contains(3));
        ASSERT_EQ(r.conflicts.size(), 1u);
        EXPECT_EQ(r.conflicts[0].device_id, 4);
    });
    EXPECT_EQ(load_sync_config(dir.path(), nullptr).mirrors.size(), 2u);
}

// The folder the user is shown is the one the device's copy is placed in, never a name from the service
// that leads elsewhere.
TEST(Devices, DeviceFolderIsWhereTheCopyIs) {
    velorn::test::TempDir dir;
    const std::filesystem::path m = std::filesystem::canonical(dir.path()) / "m";
    for (const char* name : {"device-5", "pc", "device-7"}) std::filesystem::create_directories(m / name);
    SyncState state(SyncStateOptions{});
    state.with([&](SyncRecord& r) {
        r.config.mirror_root = m.string();
        r.device_folder_names = {{5, ".."}, {6, "pc"}, {7, "pc"}};
    });
    EXPECT_EQ(device::sync_device_folder(state, 5), m / "device-5");
    EXPECT_EQ(device::sync_device_folder(state, 6), m / "pc");
    EXPECT_EQ(device::sync_device_folder(state, 7), m / "device-7");

    // Moving the copies to another mirror root moves these folders, not the slug of another's copy.
    SyncConfig config;
    config.mirrors = {MirrorCfg{7, "", true}};
    EXPECT_EQ(device::mirror_folder_names(config, {{5, "pc"}, {7, "pc"}}), std::vector<std::string>{"device-7"});
}

}  // namespace
}  // namespace velorn::core::sync
