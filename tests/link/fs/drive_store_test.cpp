// The drive store: what peers are offered, what drives.json keeps, and what a peer hears of changes.

#include <gtest/gtest.h>

#include "core/src/link/drive/drive_share.hpp"
#include "tests/link/fs/fs_fixture.hpp"

namespace link_fs_drive_store_test {

using namespace link_fs_fixture;
using namespace velorn::core::link::chan::fs;
using drive::Drive;
using drive::DriveStore;

Drive stick(std::string id, const std::filesystem::path& root, bool ro = false) {
    return Drive{std::move(id), "STICK (sdb1)", root, "vfat", "sdb1", 100, 50, ro};
}

TEST(DriveStore, ANewDriveIsNotOfferedUntilTheUserAllowsIt) {
    velorn::test::TempDir tmp;
    DriveStore store(tmp / "link/drives.json");
    store.load();
    store.apply({stick("vol-1", tmp.path())});
    EXPECT_TRUE(store.snapshot().empty());
    EXPECT_FALSE(store.resolve("vol-1"));
    EXPECT_EQ(store.local_json()["drives"][0]["shared"], false);
    EXPECT_EQ(store.local_json()["scanned"], true);

    EXPECT_FALSE(store.show_confirmed("vol-1"));
    ASSERT_EQ(store.snapshot().size(), 1u);
    EXPECT_FALSE(store.snapshot()[0].writable);
    EXPECT_EQ(store.allow_write_confirmed("vol-2"), "fs_gone");

    // Hiding is remembered in drives.json; after a restart the drive stays hidden.
    store.restrict("vol-1", true);
    DriveStore again(tmp / "link/drives.json");
    again.load();
    EXPECT_EQ(again.store().hidden, (std::set<std::string>{"vol-1"}));
    again.apply({stick("vol-1", tmp.path())});
    EXPECT_TRUE(again.snapshot().empty());
}

// Two sticks with one file-system serial: the original and a copy made from it in another stick.
const drive::VolumeKey k_original{"ABCD-1234", "STICK", 8'000'000'000, "SERIAL-A"};
const drive::VolumeKey k_copy{"ABCD-1234", "STICK", 8'000'000'000, "SERIAL-B"};

Drive volume(const drive::VolumeKey& key, std::string letter, const std::filesystem::path& root, bool ro = false) {
    return Drive{"vol-abcd1234", "STICK (" + letter + ")", root, "vfat", std::move(letter), 100, 50, ro, key};
}

TEST(DriveStore, RememberedWritingFollowsItsVolumeAndReadOnlyVolumesStayReadOnly) {
    velorn::test::TempDir tmp;
    write_file(tmp / "link/drives.json", R"({"remembered": {"vol-abcd1234": {"write": true, "always": true,
        "volume": {"uuid": "ABCD-1234", "label": "STICK", "size": 8000000000, "serial": "SERIAL-A"}}}, "hidden": []})");
    for (const char* d : {"a", "b", "c"}) std::filesystem::create_directories(tmp / d);

    // The copy comes first, alone: it is a new drive under an id of its own.
    DriveStore store(tmp / "link/drives.json");
    store.load();
    store.apply({volume(k_copy, "sdc1", tmp / "b")});
    EXPECT_EQ(store.local_json()["drives"][0]["id"], "vol-abcd1234-2");
    EXPECT_TRUE(store.snapshot().empty());
    EXPECT_FALSE(store.resolve("vol-abcd1234"));

    // The original joins: it takes its remembered id and writing.
    store.apply({volume(k_copy, "sdc1", tmp / "b"), volume(k_original, "sdb1", tmp / "a")});
    const auto local = store.local_json();
    EXPECT_EQ(local["drives"][1]["id"], "vol-abcd1234");
    EXPECT_EQ(local["drives"][1]["always"], true);
    ASSERT_TRUE(store.resolve("vol-abcd1234"));
    EXPECT_TRUE(store.resolve("vol-abcd1234")->writable);
    EXPECT_EQ(store.resolve("vol-abcd1234")->root, std::filesystem::canonical(tmp / "a"));
    EXPECT_FALSE(store.is_shared("vol-abcd1234-2"));

    // Pulled and put back: the original keeps its id and share, the copy never takes them.
    store.apply({volume(k_copy, "sdc1", tmp / "b")});
    EXPECT_EQ(store.local_json()["drives"][0]["id"], "vol-abcd1234-2");
    EXPECT_FALSE(store.resolve("vol-abcd1234"));
    EXPECT_TRUE(store.snapshot().empty());
    store.apply({volume(k_copy, "sdc1", tmp / "b"), volume(k_original, "sdd1", tmp / "a")});
    EXPECT_TRUE(store.resolve("vol-abcd1234")->writable);

    // A read-only volume stays read-only for peers whatever the share says.
    const drive::VolumeKey third{"ABCD-1234", "STICK", 8'000'000'000, "SERIAL-C"};
    store.apply({volume(k_copy, "sdc1", tmp / "b"), volume(k_original, "sdd1", tmp / "a"),
                 volume(third, "sde1", tmp / "c", true)});
    EXPECT_FALSE(store.show_confirmed("vol-abcd1234-3"));
    EXPECT_FALSE(store.allow_write_confirmed("vol-abcd1234-3"));
    EXPECT_FALSE(store.resolve("vol-abcd1234-3")->writable);
}

TEST(DriveStore, AShareFromAnOlderFileWaitsUntilTheUserShowsTheDriveAgain) {
    velorn::test::TempDir tmp;
    // Written by an older build: no volume with the share.
    write_file(tmp / "link/drives.json",
               R"({"remembered": {"vol-abcd1234": {"write": true, "always": true}}, "hidden": []})");
    for (const char* d : {"a", "b"}) std::filesystem::create_directories(tmp / d);
    {
        DriveStore store(tmp / "link/drives.json");
        store.load();
        store.apply({volume(k_copy, "sdc1", tmp / "b")});
        EXPECT_TRUE(store.snapshot().empty()) << "nothing tells which volume it was given for";
        EXPECT_EQ(store.local_json()["drives"][0]["shared"], false);
        // Shown again: the share is this volume's from now on, reading only.
        EXPECT_FALSE(store.show_confirmed("vol-abcd1234"));
        ASSERT_TRUE(store.resolve("vol-abcd1234"));
        EXPECT_FALSE(store.resolve("vol-abcd1234")->writable);
        EXPECT_EQ(store.local_json()["drives"][0]["always"], true);
    }
    const auto saved = nlohmann::json::parse(read_file(tmp / "link/drives.json"));
    EXPECT_EQ(saved["remembered"]["vol-abcd1234"]["write"], false);
    EXPECT_EQ(saved["remembered"]["vol-abcd1234"]["volume"]["serial"], "SERIAL-B");

    DriveStore again(tmp / "link/drives.json");
    again.load();
    again.apply({volume(k_original, "sdb1", tmp / "a")});
    EXPECT_TRUE(again.snapshot().empty());
    EXPECT_EQ(again.local_json()["drives"][0]["id"], "vol-abcd1234-2");
    again.apply({volume(k_original, "sdb1", tmp / "a"), volume(k_copy, "sdc1", tmp / "b")});
    EXPECT_TRUE(again.is_shared("vol-abcd1234"));
    EXPECT_EQ(again.attached("vol-abcd1234")->key, k_copy);
}

TEST(DriveStore, AnUnreadableFileIsMovedAsideAndNothingIsShared) {
    velorn::test::TempDir tmp;
    write_file(tmp / "link/drives.json", R"({"hidden": ["vol-1"], "remembered": )");  // torn
    DriveStore store(tmp / "link/drives.json");
    store.load();
    EXPECT_TRUE(std::filesystem::exists(tmp / "link/drives.json.corrupt-1"));
    store.apply({stick("vol-1", tmp.path())});
    EXPECT_TRUE(store.snapshot().empty());

    write_file(tmp / "link/drives.json", R"({"hidden": "vol-1"})");  // the wrong shape
    DriveStore wrong(tmp / "link/drives.json");
    wrong.load();
    EXPECT_TRUE(std::filesystem::exists(tmp / "link/drives.json.corrupt-2"));

    // A share whose volume cannot be read shares nothing.
    write_file(tmp / "link/drives.json", R"({"remembered": {"vol-1": {"write": true, "volume": {"size": "big"}}}})");
    DriveStore bad_volume(tmp / "link/drives.json");
    bad_volume.load();
    EXPECT_TRUE(std::filesystem::exists(tmp / "link/drives.json.corrupt-3"));
    EXPECT_TRUE(bad_volume.store().remembered.empty());
}

TEST(DriveStore, SubscribersHearGoneThenTheListInOneFrame) {
    SharedDrive d;
    auto end = std::make_shared<velorn::test::RecordingEnd>(4);
    auto other = std::make_shared<velorn::test::RecordingEnd>(4);
    velorn::test::ChannelPair pair(end, other);
    pair.open();
    d.store->subscribe(pair.sink_of_b(), pair.channel());
    d.store->apply({});
    ASSERT_TRUE(end->wait([](const auto& m) { return !m.empty(); }));
    auto frame = fs_decode_all(end->messages().front());
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), 2u);
    EXPECT_EQ(std::get<DriveGoneNote>((*frame)[0]).drive, "vol-1");
    EXPECT_TRUE(std::get<DriveListNote>((*frame)[1]).drives.empty());
    pair.close();
    // A subscriber whose channel has gone is dropped at its first failed send.
    d.store->restrict("vol-9", true);
    d.store->restrict("vol-9", true);
}

TEST(DriveStore, LinkDrivesActionsAskBeforeWideningSharing) {
    SharedDrive d(false);
    d.store->apply({stick("vol-1", d.share), stick("vol-7", d.outside)});
    std::vector<std::string> asked;
    bool answer = false;
    drive::DriveShareEnv env{d.store, [&](const velorn::core::ctx::ConfirmPrompt& p) {
                                 asked.push_back(p.title);
                                 return answer;
                             }};
    using nlohmann::json;
    EXPECT_EQ(drive::link_drives_action(env, std::nullopt, json::array()).error(), "bad_request");
    EXPECT_EQ(drive::link_drives_action(env, std::nullopt, {{"op", "write"}, {"id", "vol-7"}, {"on", true}}).error(),
              "fs_not_shared");
    EXPECT_TRUE(asked.empty());
    // Declined: nothing changes, no error.
    auto declined = drive::link_drives_action(env, std::nullopt, {{"op", "share"}, {"id", "vol-7"}, {"on", true}});
    ASSERT_TRUE(declined);
    EXPECT_EQ(asked, (std::vector<std::string>{"USB bellek gösterilsin mi?"}));
    EXPECT_FALSE(d.store->is_shared("vol-7"));
    answer = true;
    env.english = true;
    ASSERT_TRUE(drive::link_drives_action(env, std::nullopt, {{"op", "share"}, {"id", "vol-7"}, {"on", true}}));
    EXPECT_TRUE(d.store->is_shared("vol-7"));
    ASSERT_TRUE(drive::link_drives_action(env, std::nullopt, {{"op", "write"}, {"id", "vol-7"}, {"on", true}}));
    EXPECT_EQ(asked.back(), "Allow writing to USB drive?");
    EXPECT_TRUE(d.store->resolve("vol-7")->writable);
    // Taking sharing away asks nothing.
    ASSERT_TRUE(drive::link_drives_action(env, std::nullopt, {{"op", "share"}}));
    ASSERT_TRUE(drive::link_drives_action(env, std::nullopt, {{"op", "unshare"}, {"id", "vol-7"}}));
    EXPECT_FALSE(d.store->is_shared("vol-7"));
    EXPECT_EQ(asked.size(), 3u);
    // Eject without an ejector fails and keeps the drive.
    EXPECT_EQ(drive::link_drives_action(env, std::nullopt, {{"op", "eject"}, {"id", "vol-1"}}).error(), "eject_failed");
    d.store->set_ejector([](const Drive&) -> std::optional<std::string> { return "eject_busy"; });
    EXPECT_EQ(drive::link_drives_action(env, std::nullopt, {{"op", "eject"}, {"id", "vol-1"}}).error(), "eject_busy");
    d.store->set_ejector([](const Drive&) -> std::optional<std::string> { return std::nullopt; });
    ASSERT_TRUE(drive::link_drives_action(env, std::nullopt, {{"op", "eject"}, {"id", "vol-1"}}));
    EXPECT_FALSE(d.store->attached("vol-1"));
}

// A volume's label is the stick's maker's: in a prompt it cannot add lines or turn the text around.
TEST(DriveShare, ALabelCannotFakeThePromptsText) {
    const std::string label = "Stick\n\nSafe: read-only \u202Eetirw";
    for (const bool english : {true, false}) {
        for (const auto& prompt : {drive::drive_show_prompt(label, english), drive::drive_write_prompt(label, english)}) {
            SCOPED_TRACE(prompt.message);
            EXPECT_EQ(prompt.message.find("\nSafe"), std::string::npos);
            EXPECT_EQ(prompt.message.find("\u202E"), std::string::npos);
            EXPECT_NE(prompt.message.find("Stick<U+000A><U+000A>Safe: read-only <U+202E>etirw"), std::string::npos);
        }
    }
}

}  // namespace link_fs_drive_store_test
