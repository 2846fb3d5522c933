// The drive watcher: which volumes become drives, how a scan reaches the store, eject through the
// volumes; and the UDisks2 volumes against a stand-in of the service on a private bus, down to a
// peer browsing and ejecting the mocked stick.

#include <gtest/gtest.h>

#include "core/src/link/drive/drive_watch.hpp"
#include "platform/fake/fixed_volumes.hpp"
#include "platform/linux/udisks2_volumes.hpp"
#include "tests/link/fs/fs_fixture.hpp"
#include "tests/link/fs/udisks_mock.hpp"

namespace link_fs_drive_watch_test {

using namespace link_fs_fixture;
using namespace velorn::core::link::chan::fs;
using velorn::core::link::drive::DriveWatcher;
using velorn::core::link::drive::drives_from_volumes;
using velorn::platform::FixedVolumes;
using velorn::platform::VolumeFacts;

VolumeFacts volume(std::string name, std::string uuid, std::string label, std::filesystem::path mount,
                   bool removable, std::string bus, bool system = false, bool ro = false) {
    VolumeFacts v;
    v.handle = "/org/freedesktop/UDisks2/block_devices/" + name;
    v.device = "/dev/" + name;
    v.uuid = std::move(uuid);
    v.label = std::move(label);
    v.fs = "vfat";
    v.mount = std::move(mount);
    v.removable = removable;
    v.bus = std::move(bus);
    v.system = system;
    v.read_only = ro;
    return v;
}

TEST(DriveWatch, TakesRemovableAndUsbVolumesButNeverTheSystemOrAnInternalDisk) {
    velorn::test::TempDir tmp;
    for (const char* d : {"a", "b", "c", "d", "e"}) std::filesystem::create_directories(tmp / d);
    auto no_serial = volume("sdf1", "", "NOSERIAL", tmp / "e", true, "usb");
    no_serial.device.clear();
    const std::vector<VolumeFacts> volumes = {
        volume("sdb1", "ABCD-1234", "STICK", tmp / "a", true, "usb"),
        volume("sdc1", "", "   ", tmp / "b", false, "usb"),           // a USB disk that is not removable
        volume("sda1", "1111-2222", "INTERNAL", tmp / "c", false, "ata"),
        volume("sdd1", "3333-4444", "SYS", tmp / "d", true, "usb", true),
        volume("mmcblk0p1", "5555-6666", "CARD", tmp / "d", true, "sdio", false, true),
        volume("sde1", "ABCD-1234", "TWIN", tmp / "missing", true, "usb"),  // same serial, no such folder
        no_serial,
    };
    const auto drives = drives_from_volumes(volumes);
    struct Want {
        std::string id, label;
        bool ro, sized;
    };
    const std::vector<Want> want = {
        {"vol-abcd1234", "STICK (sdb1)", false, true},
        {"vol-sdc1", "USB (sdc1)", false, true},
        {"vol-55556666", "CARD (mmcblk0p1)", true, true},
        {"vol-abcd1234", "TWIN (sde1)", false, false},
        {"vol-sdf1", "NOSERIAL (sdf1)", false, true},
    };
    ASSERT_EQ(drives.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].label);
        EXPECT_EQ(drives[i].id, want[i].id);
        EXPECT_EQ(drives[i].label, want[i].label);
        EXPECT_EQ(drives[i].ro, want[i].ro);
        EXPECT_EQ(drives[i].total > 0, want[i].sized);
        EXPECT_LE(drives[i].free, drives[i].total);
        EXPECT_EQ(drives[i].letter.rfind("/org/freedesktop/UDisks2/block_devices/", 0), 0u);
    }
    // In the store the two volumes with one serial get two ids.
    drive::DriveStore store(std::nullopt);
    store.apply(drives);
    EXPECT_TRUE(store.attached("vol-abcd1234"));
    EXPECT_TRUE(store.attached("vol-abcd1234-2"));
}

TEST(DriveWatch, ANewDriveIsHiddenUntilShownAndAFailedScanUnsharesNothing) {
    velorn::test::TempDir tmp;
    std::filesystem::create_directories(tmp / "stick");
    auto volumes = std::make_shared<FixedVolumes>();
    auto store = std::make_shared<drive::DriveStore>(std::nullopt);
    DriveWatcher watcher(volumes, store);

    volumes->set({volume("sdb1", "ABCD-1234", "STICK", tmp / "stick", true, "usb")});
    ASSERT_TRUE(watcher.round());
    ASSERT_TRUE(store->attached("vol-abcd1234"));
    EXPECT_FALSE(store->is_shared("vol-abcd1234"));
    EXPECT_TRUE(store->snapshot().empty());
    EXPECT_FALSE(store->show_confirmed("vol-abcd1234"));
    EXPECT_TRUE(store->is_shared("vol-abcd1234"));

    volumes->fail_scans(true);
    EXPECT_FALSE(watcher.round());
    EXPECT_TRUE(store->is_shared("vol-abcd1234"));

    volumes->fail_scans(false);
    volumes->set({});
    ASSERT_TRUE(watcher.round());
    EXPECT_FALSE(store->attached("vol-abcd1234"));
    EXPECT_EQ(store->show_confirmed("vol-abcd1234"), "fs_gone");
}

TEST(DriveWatch, EjectReachesTheVolumesAndABusyVolumeStaysListed) {
    velorn::test::TempDir tmp;
    std::filesystem::create_directories(tmp / "stick");
    auto volumes = std::make_shared<FixedVolumes>();
    auto store = std::make_shared<drive::DriveStore>(std::nullopt);
    const auto stick = volume("sdb1", "ABCD-1234", "STICK", tmp / "stick", true, "usb");
    volumes->set({stick});
    DriveWatcher watcher(volumes, store);
    ASSERT_TRUE(watcher.start());
    ASSERT_TRUE(watcher.round());

    volumes->eject_answer(stick.handle, "eject_busy");
    EXPECT_EQ(store->eject("vol-abcd1234"), "eject_busy");
    EXPECT_TRUE(store->attached("vol-abcd1234"));

    volumes->eject_answer(stick.handle, std::nullopt);
    EXPECT_EQ(store->eject("vol-abcd1234"), std::nullopt);
    EXPECT_FALSE(store->attached("vol-abcd1234"));
    EXPECT_EQ(volumes->ejected(), std::vector<std::string>{stick.handle});
    EXPECT_EQ(store->eject("vol-abcd1234"), "fs_gone");
    watcher.stop();
    watcher.stop();
}

#define NEED_UDISKS(mock) \
    if (!(mock).ready()) GTEST_SKIP() << (mock).missing

TEST(Udisks2Volumes, ScanReadsMountedBlockDevicesWithTheirDrives) {
    link_fs_udisks::UdisksMock mock;
    NEED_UDISKS(mock);
    velorn::test::TempDir tmp;
    std::filesystem::create_directories(tmp / "stick");
    mock.add("sdb1", "ABCD-1234", "STICK", (tmp / "stick").string(), true, "usb");
    mock.add("sda2", "9999-0000", "ROOT", "/", false, "ata");
    mock.add("sdc1", "7777-8888", "UNMOUNTED", "", true, "usb");

    velorn::platform::Udisks2Volumes udisks({.bus_address = mock.address});
    auto found = udisks.scan();
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_EQ(found->size(), 2u);
    const auto& root = found->at(0).device == "/dev/sda2" ? found->at(0) : found->at(1);
    const auto& stick = found->at(0).device == "/dev/sdb1" ? found->at(0) : found->at(1);
    EXPECT_TRUE(root.system);
    EXPECT_FALSE(root.removable);
    EXPECT_EQ(root.bus, "ata");
    EXPECT_EQ(stick.handle, "/org/freedesktop/UDisks2/block_devices/sdb1");
    EXPECT_EQ(stick.uuid, "ABCD-1234");
    EXPECT_EQ(stick.label, "STICK");
    EXPECT_EQ(stick.fs, "vfat");
    EXPECT_EQ(stick.mount, tmp / "stick");
    EXPECT_TRUE(stick.removable);
    EXPECT_EQ(stick.bus, "usb");
    EXPECT_FALSE(stick.system);

    const auto drives = drives_from_volumes(*found);
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0].id, "vol-abcd1234");
    EXPECT_EQ(drives[0].label, "STICK (sdb1)");

    // No service on the bus: the scan fails, it does not answer an empty list.
    velorn::platform::Udisks2Volumes nobody({.bus_address = "unix:path=/nonexistent/bus"});
    EXPECT_FALSE(nobody.scan());
}

TEST(Udisks2Volumes, EjectUnmountsThenEjectsAndReportsABusyVolume) {
    link_fs_udisks::UdisksMock mock;
    NEED_UDISKS(mock);
    velorn::test::TempDir tmp;
    std::filesystem::create_directories(tmp / "stick");
    mock.add("sdb1", "ABCD-1234", "STICK", (tmp / "stick").string(), true, "usb");
    velorn::platform::Udisks2Volumes udisks(
        {.bus_address = mock.address, .unmount_attempts = 2, .busy_pause = std::chrono::milliseconds(1)});
    const std::string handle = "/org/freedesktop/UDisks2/block_devices/sdb1";

    mock.set_busy("sdb1", true);
    EXPECT_EQ(udisks.eject(handle), "eject_busy");
    EXPECT_FALSE(mock.ejected("sdb1"));
    ASSERT_EQ(udisks.scan()->size(), 1u);

    mock.set_busy("sdb1", false);
    EXPECT_EQ(udisks.eject(handle), std::nullopt);
    EXPECT_TRUE(mock.ejected("sdb1"));
    EXPECT_TRUE(udisks.scan()->empty());

    EXPECT_EQ(udisks.eject("/org/freedesktop/UDisks2/block_devices/nothing"), "eject_failed");
    EXPECT_EQ(udisks.eject("not a path"), "eject_failed");
}

// Two sticks with one file-system serial (one copied from the other): the share given for one never
// passes to the other, in this run or the next.
TEST(Udisks2Volumes, AClonedStickNeverTakesItsTwinsShare) {
    link_fs_udisks::UdisksMock mock;
    NEED_UDISKS(mock);
    velorn::test::TempDir tmp;
    write_file(tmp / "original/mine.txt", "original");
    write_file(tmp / "clone/mine.txt", "clone");
    mock.add("sdb1", "ABCD-1234", "STICK", (tmp / "original").string(), true, "usb");
    mock.set_hardware("sdb1", "SERIAL-A", 8'000'000'000);
    mock.add("sdc1", "ABCD-1234", "STICK", (tmp / "clone").string(), true, "usb");
    mock.set_hardware("sdc1", "SERIAL-B", 8'000'000'000);
    auto udisks = std::make_shared<velorn::platform::Udisks2Volumes>(
        velorn::platform::Udisks2Options{.bus_address = mock.address});
    const auto file = tmp / "data/link/drives.json";
    auto store = std::make_shared<drive::DriveStore>(file);
    store->load();
    const auto id_at = [](const drive::DriveStore& s, const std::filesystem::path& mount) {
        const auto local = s.local_json();
        for (const auto& d : local["drives"])
            if (d["mount"] == mount.string()) return d["id"].get<std::string>();
        return std::string{};
    };
    {
        DriveWatcher watcher(udisks, store);
        ASSERT_TRUE(watcher.round());
    }
    const auto original = id_at(*store, tmp / "original");
    const auto clone = id_at(*store, tmp / "clone");
    ASSERT_FALSE(original.empty());
    ASSERT_FALSE(clone.empty());
    EXPECT_NE(original, clone);
    ASSERT_FALSE(store->show_confirmed(original));
    ASSERT_FALSE(store->allow_write_confirmed(original));
    RawPeer peer({store});

    // The original is pulled: the clone keeps its own id and stays unshared.
    mock.remove("sdb1");
    {
        DriveWatcher watcher(udisks, store);
        ASSERT_TRUE(watcher.round());
    }
    EXPECT_EQ(id_at(*store, tmp / "clone"), clone);
    EXPECT_FALSE(store->is_shared(clone));
    EXPECT_FALSE(store->resolve(original));
    peer.send(ReadReq{1, original, "mine.txt", 0, 100});
    EXPECT_EQ(peer.error_of(1), static_cast<std::uint8_t>(FsCode::Gone));
    peer.send(WriteReq{2, original, "planted.txt", 0, {'x'}, true});
    EXPECT_EQ(peer.error_of(2), static_cast<std::uint8_t>(FsCode::Gone));
    EXPECT_FALSE(std::filesystem::exists(tmp / "clone/planted.txt"));
}

// The serving device sees the mocked stick through the watcher; a peer browses it once the user
// shows it, then ejects it: busy first, then gone.
TEST(Udisks2Volumes, APeerBrowsesAndEjectsTheMockedStick) {
    link_fs_udisks::UdisksMock mock;
    NEED_UDISKS(mock);
    velorn::test::TempDir tmp;
    write_file(tmp / "stick/docs/a.txt", "hello");
    write_file(tmp / "stick/b.txt", "hi");
    mock.add("sdb1", "ABCD-1234", "STICK", (tmp / "stick").string(), true, "usb");
    auto udisks = std::make_shared<velorn::platform::Udisks2Volumes>(velorn::platform::Udisks2Options{
        .bus_address = mock.address, .unmount_attempts = 1, .busy_pause = std::chrono::milliseconds(1)});
    auto store = std::make_shared<drive::DriveStore>(std::nullopt);
    DriveWatcher watcher(udisks, store);
    ASSERT_TRUE(watcher.start());
    ASSERT_TRUE(watcher.round());

    RawPeer peer({store});
    peer.send(ListReq{1, "vol-abcd1234", "", 0});
    EXPECT_EQ(peer.error_of(1), static_cast<std::uint8_t>(FsCode::Gone));

    ASSERT_FALSE(store->show_confirmed("vol-abcd1234"));
    peer.send(ListReq{2, "vol-abcd1234", "", 0});
    auto listed = peer.await(2);
    ASSERT_EQ(listed.size(), 1u);
    const auto& entries = std::get<EntriesAns>(listed[0]).entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "docs");
    EXPECT_TRUE(entries[0].dir);
    EXPECT_EQ(entries[1].name, "b.txt");

    // Eject asks for the write permission, then the volume must be free.
    peer.send(EjectReq{3, "vol-abcd1234"});
    EXPECT_EQ(peer.error_of(3), static_cast<std::uint8_t>(FsCode::ReadOnly));
    ASSERT_FALSE(store->allow_write_confirmed("vol-abcd1234"));
    mock.set_busy("sdb1", true);
    peer.send(EjectReq{5, "vol-abcd1234"});
    EXPECT_EQ(peer.error_of(5), static_cast<std::uint8_t>(FsCode::Denied));
    EXPECT_TRUE(store->is_shared("vol-abcd1234"));
    EXPECT_FALSE(mock.ejected("sdb1"));

    mock.set_busy("sdb1", false);
    peer.send(EjectReq{4, "vol-abcd1234"});
    auto done = peer.await(4);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<OkAns>(done[0]));
    EXPECT_TRUE(mock.ejected("sdb1"));
    EXPECT_FALSE(store->attached("vol-abcd1234"));
    ASSERT_TRUE(peer.raw->wait([](const RawPeer::Messages& m) {
        for (const auto& r : RawPeer::decode(m))
            if (const auto* g = std::get_if<DriveGoneNote>(&r); g && g->drive == "vol-abcd1234") return true;
        return false;
    }));
    watcher.stop();
}

}  // namespace link_fs_drive_watch_test
