// The monitor map: reading, the user's sets, the peer's reports, the selection and the file.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "app/src/link/media/screen/map/map_store.hpp"
#include "app/src/link/media/screen/map/screen_map.hpp"
#include "tests/support/temp_home.hpp"

namespace screen_map_test {

using namespace velorn::app::link::media::screen::map;
using nlohmann::json;

MapEntry entry(std::string id, EntryMode mode, bool missing = false) {
    MapEntry e;
    e.remote_monitor_id = std::move(id);
    e.mode = mode;
    e.missing = missing;
    return e;
}

PeerMonitor monitor(std::string id, bool primary = false) { return {id, "name " + id, 1920, 1080, primary}; }

TEST(ScreenMapRecords, ReadingRules) {
    const json good = json::parse(R"({"entries":[{"remoteMonitorId":"A","mode":"show","w":65535,"extra":1}],"active":null})");
    auto map = screen_map_from_json(good);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->entries.at(0).w, 65535);
    EXPECT_FALSE(map->entries.at(0).local_monitor_id);

    const char* bad[] = {
        R"([])",
        R"({"active":null})",
        R"({"entries":[{"mode":"show"}]})",
        R"({"entries":[{"remoteMonitorId":"A"}]})",
        R"({"entries":[{"remoteMonitorId":"A","mode":"hide"}]})",
        R"({"entries":[{"remoteMonitorId":"A","mode":"show","w":70000}]})",
        R"({"entries":[{"remoteMonitorId":"A","mode":"show","w":-1}]})",
        R"({"entries":[{"remoteMonitorId":"A","mode":"show","w":1.5}]})",
        R"({"entries":[{"remoteMonitorId":"A","mode":"show","h":1e3}]})",
        R"({"entries":[{"remoteMonitorId":7,"mode":"show"}]})",
        R"({"entries":[{"remoteMonitorId":"A","mode":"show","primary":"yes"}]})",
        R"({"entries":[],"active":5})",
    };
    for (const char* text : bad) {
        auto read = screen_map_from_json(json::parse(text));
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error().code, "bad_map") << text;
    }
}

TEST(ScreenMapRecords, ValidateAndMerge) {
    ScreenMap stored;
    stored.entries = {entry("A", EntryMode::Show), entry("B", EntryMode::Exclude)};
    stored.entries[0].name = "left";
    stored.entries[0].w = 1920;

    ScreenMap set;
    set.entries = {entry("B", EntryMode::Switchable), entry("N", EntryMode::Show)};
    set.entries[0].local_monitor_id = "L1";
    set.entries[0].name = "ignored";
    set.active = "B";
    ASSERT_TRUE(screen_map_validate(set, stored));
    ASSERT_EQ(stored.entries.size(), 3u);
    EXPECT_EQ(stored.entries[0].name, "left") << "entries the set leaves out keep their values";
    EXPECT_EQ(stored.entries[1].mode, EntryMode::Switchable);
    EXPECT_EQ(stored.entries[1].local_monitor_id, "L1");
    EXPECT_EQ(stored.entries[1].name, "");
    EXPECT_TRUE(stored.entries[2].missing) << "a monitor the peer never reported";
    EXPECT_EQ(stored.entries[2].w, 0);
    EXPECT_EQ(stored.active, "B");

    ScreenMap show_active;
    show_active.active = "A";
    ASSERT_TRUE(screen_map_validate(show_active, stored));
    EXPECT_FALSE(stored.active) << "active naming a shown entry";
    EXPECT_EQ(stored.entries.size(), 3u);
}

TEST(ScreenMapRecords, ValidationFailuresLeaveTheMap) {
    ScreenMap full;
    for (int i = 0; i < 16; ++i) full.entries.push_back(entry("M" + std::to_string(i), EntryMode::Exclude));
    auto with = [](std::vector<MapEntry> entries) {
        ScreenMap m;
        m.entries = std::move(entries);
        return m;
    };
    std::vector<MapEntry> seventeen;
    for (int i = 0; i < 17; ++i) seventeen.push_back(entry("X" + std::to_string(i), EntryMode::Show));
    MapEntry long_local = entry("A", EntryMode::Show);
    long_local.local_monitor_id = std::string(129, 'l');
    std::vector<MapEntry> modes_only;
    for (int i = 0; i < 16; ++i) modes_only.push_back(entry("M" + std::to_string(i), EntryMode::Show));
    struct Case {
        const char* name;
        ScreenMap set;
        std::string code;  // empty: accepted
    };
    const Case cases[] = {
        {"seventeen entries", with(seventeen), "too_many"},
        {"one new id on sixteen", with({entry("new", EntryMode::Show)}), "too_many"},
        {"only modes of sixteen", with(modes_only), ""},
        {"id of 128 bytes", with({entry(std::string(128, 'a'), EntryMode::Show)}), "too_many"},
        {"id of 129 bytes", with({entry(std::string(129, 'a'), EntryMode::Show)}), "bad_id"},
        {"local id of 129 bytes", with({long_local}), "bad_id"},
        {"same id twice", with({entry("M1", EntryMode::Show), entry("M1", EntryMode::Exclude)}), "duplicate"},
        {"ids differing in case", with({entry("M1", EntryMode::Show), entry("m1", EntryMode::Show)}), "too_many"},
    };
    for (const auto& c : cases) {
        ScreenMap stored = full;
        auto done = screen_map_validate(c.set, stored);
        if (c.code.empty()) {
            EXPECT_TRUE(done) << c.name;
            continue;
        }
        ASSERT_FALSE(done) << c.name;
        EXPECT_EQ(done.error().code, c.code) << c.name;
        EXPECT_EQ(stored, full) << c.name;
    }
    ScreenMap empty;
    EXPECT_TRUE(screen_map_validate(with({entry(std::string(128, 'a'), EntryMode::Show)}), empty));
}

TEST(ScreenMapRecords, PeerReports) {
    ScreenMap map;
    EXPECT_TRUE(screen_map_merge_monitors(map, {monitor("A"), monitor("B", true), monitor("C")}));
    ASSERT_EQ(map.entries.size(), 3u);
    EXPECT_EQ(map.entries[0].mode, EntryMode::Exclude);
    EXPECT_EQ(map.entries[1].mode, EntryMode::Show);
    EXPECT_EQ(map.entries[2].mode, EntryMode::Exclude);
    EXPECT_EQ(map.entries[1].name, "name B");
    EXPECT_FALSE(screen_map_merge_monitors(map, {monitor("A"), monitor("B", true), monitor("C")}));

    map.entries[0].mode = EntryMode::Show;
    EXPECT_TRUE(screen_map_merge_monitors(map, {monitor("B", true), monitor("C")}));
    EXPECT_TRUE(map.entries[0].missing);
    EXPECT_EQ(screen_map_requested_monitors(map), std::vector<std::string>{"B"});

    EXPECT_TRUE(screen_map_merge_monitors(map, {}));
    for (const auto& e : map.entries) EXPECT_TRUE(e.missing);

    // Sixteen entries, two of them missing: a new monitor makes room by dropping the missing ones.
    ScreenMap full;
    std::vector<PeerMonitor> report;
    for (int i = 0; i < 16; ++i) {
        full.entries.push_back(entry("M" + std::to_string(i), EntryMode::Show, i < 2));
        if (i >= 2) report.push_back(monitor("M" + std::to_string(i)));
    }
    report.push_back(monitor("new"));
    EXPECT_TRUE(screen_map_merge_monitors(full, report));
    ASSERT_EQ(full.entries.size(), 15u);
    EXPECT_EQ(full.entries.back().remote_monitor_id, "new");
    EXPECT_EQ(full.entries.back().mode, EntryMode::Exclude);

    // A report over sixteen monitors: only the first sixteen count.
    ScreenMap big;
    std::vector<PeerMonitor> many;
    for (int i = 0; i < 40; ++i) many.push_back(monitor("P" + std::to_string(i)));
    screen_map_merge_monitors(big, many);
    EXPECT_EQ(big.entries.size(), 16u);
}

TEST(ScreenMapRecords, Selection) {
    ScreenMap map;
    map.entries = {entry("S1", EntryMode::Switchable), entry("A", EntryMode::Show), entry("S2", EntryMode::Switchable),
                   entry("X", EntryMode::Exclude), entry("G", EntryMode::Show, true)};
    map.active = "S2";
    EXPECT_EQ(screen_map_requested_monitors(map), (std::vector<std::string>{"A", "S2"}));
    map.active = "nope";
    EXPECT_EQ(screen_map_requested_monitors(map), (std::vector<std::string>{"A", "S1"}));
    map.entries[0].missing = true;
    EXPECT_EQ(screen_map_requested_monitors(map), (std::vector<std::string>{"A", "S2"}));
}

class ScreenMapFile : public ::testing::Test {
  protected:
    velorn::test::TempDir dir;
    std::filesystem::path file() const { return dir.path() / "link_screen_map.json"; }
    void write(const std::string& text) { std::ofstream(file()) << text; }
    std::string read() const {
        std::ifstream in(file());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(ScreenMapFile, StoredFormAndKeys) {
    ScreenMap map;
    map.entries = {entry("A", EntryMode::Show)};
    ASSERT_TRUE(screen_map_store(dir.path(), -5, map));
    ASSERT_TRUE(screen_map_store(dir.path(), 12, map));
    const auto text = read();
    EXPECT_NE(text.find("\n  \"-5\": {\n    \"entries\": ["), std::string::npos) << text;
    EXPECT_LT(text.find("\"-5\""), text.find("\"12\""));
    EXPECT_EQ(screen_map_load(dir.path(), -5), map);
    EXPECT_EQ(screen_map_load(dir.path(), 7), ScreenMap{});

    ASSERT_TRUE(screen_map_store(dir.path(), -5, ScreenMap{}));
    EXPECT_EQ(read().find("\"-5\""), std::string::npos) << "an empty map leaves the file";
}

TEST_F(ScreenMapFile, BrokenFilesReadEmpty) {
    const std::string entry_a = R"({"remoteMonitorId":"A","mode":"show"})";
    const std::string cases[] = {
        "{not json",
        "[]",
        R"({"1": 5})",
        R"({"1": {"active": null}})",
        R"({"1": {"entries": [], "entries": []}})",
        R"({"1": {"entries": [{"remoteMonitorId":"A","mode":"show","mode":"exclude"}]}})",
        R"({"1": {"entries": [], "active": "A", "active": null}})",
    };
    for (const auto& text : cases) {
        write(text);
        EXPECT_TRUE(screen_map_read_file(dir.path()).empty()) << text;
    }
    // A device key given twice: the later value counts.
    write(R"({"1": {"entries": []}, "1": {"entries": [)" + entry_a + "]}}");
    EXPECT_EQ(screen_map_load(dir.path(), 1).entries.size(), 1u);

    // A store over a malformed file keeps only what it writes.
    write("{broken");
    ScreenMap map;
    map.entries = {entry("A", EntryMode::Show)};
    ASSERT_TRUE(screen_map_store(dir.path(), 2, map));
    EXPECT_EQ(screen_map_read_file(dir.path()).size(), 1u);
}

TEST_F(ScreenMapFile, WriteFailureIsAnIoText) {
    const auto blocked = dir.path() / "plain-file";
    std::ofstream(blocked) << "x";
    ScreenMap map;
    map.entries = {entry("A", EntryMode::Show)};
    auto done = screen_map_store(blocked, 1, map);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code.rfind("io:", 0), 0u) << done.error().code;
}

// Sets of different devices at the same time: none loses another's map.
TEST_F(ScreenMapFile, ConcurrentUpdatesKeepEveryDevice) {
    constexpr int k_devices = 8;
    std::vector<std::thread> threads;
    for (int d = 0; d < k_devices; ++d) {
        threads.emplace_back([this, d] {
            for (int round = 0; round < 5; ++round) {
                auto done = screen_map_update(dir.path(), d, [round](ScreenMap& m) -> velorn::Result<bool> {
                    ScreenMap set;
                    set.entries = {entry("R" + std::to_string(round), EntryMode::Show)};
                    VL_TRY(screen_map_validate(set, m));
                    return true;
                });
                ASSERT_TRUE(done);
            }
        });
    }
    for (auto& t : threads) t.join();
    const auto all = screen_map_read_file(dir.path());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(k_devices));
    for (const auto& [key, map] : all) EXPECT_EQ(map.entries.size(), 5u) << key;
}

}  // namespace screen_map_test
