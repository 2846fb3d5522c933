#include "core/src/link/lan/allow_list.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/src/grants/key_forms.hpp"
#include "core/src/link/lan/peers.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::link::lan {
namespace {

std::string key_b64(std::uint8_t b) {
    ctx::Key32 k{};
    k.fill(b);
    return grants::key_text(k);
}

std::string entry(const std::string& pk, std::int64_t at = 5) {
    return R"({"pk":")" + pk + R"(","name":"Laptop","platform":"linux","at":)" + std::to_string(at) + "}";
}

TEST(LanAllowList, AcceptedForms) {
    EXPECT_TRUE(lan_peers_read(R"({"devices":{}})")->empty());

    const std::string text = R"({"devices":{"7":)" + entry(key_b64(7)) + R"(,
        "9":[")" + key_b64(9) +
                             R"(","Phone","android",12],
        "11":{"at":3,"extra":{"pk":1,"pk":2},"platform":"p","name":"n","pk":"x"},
        "7":)" + entry(key_b64(8), 6) +
                             R"(},"other":{"a":1,"a":2}})";
    auto table = lan_peers_read(text);
    ASSERT_TRUE(table) << table.error().text();
    ASSERT_EQ(table->size(), 3u);
    EXPECT_EQ(table->at("7").pk, key_b64(8));  // the later member wins
    EXPECT_EQ(table->at("9"), (AllowEntry{key_b64(9), "Phone", "android", 12}));
    EXPECT_EQ(table->at("11").at, 3);
}

TEST(LanAllowList, Refused) {
    struct Case {
        std::string text;
        std::string detail;
    };
    std::string deep = R"({"devices":{},"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
    const std::vector<Case> cases = {
        {R"({"devices":[]})", "invalid type: sequence, expected a map"},
        {R"({"devices":{"1":{"pk":"a","name":"n","platform":"p"}}})", "missing field `at`"},
        {R"({"devices":{"1":{"pk":"a","pk":"b","name":"n","platform":"p","at":1}}})", "duplicate field `pk`"},
        {R"({"devices":{"1":["a","n","p"]}})",
         "invalid length 3, expected struct AllowEntry with 4 elements"},
        {R"({"devices":{"1":{"pk":"a","name":"n","platform":"p","at":1.5}}})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"devices":{"1":{"pk":"a","name":"n","platform":"p","at":9223372036854775808}}})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"devices":{"1":{"pk":5,"name":"n","platform":"p","at":1}}})",
         "invalid type: integer `5`, expected a string"},
        {deep, "recursion limit exceeded"},
        {"{", "not JSON"},
    };
    for (const auto& c : cases) {
        auto r = lan_peers_read(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().code, "invalid_allow_list");
        EXPECT_EQ(r.error().detail, c.detail) << c.text.substr(0, 60);
    }
}

TEST(LanPeers, LoadAndLookup) {
    test::TempDir dir;
    LanPeers peers;
    peers.load(dir.path());  // no file: empty
    EXPECT_FALSE(peers.lookup(7));
    std::ofstream(dir.path() / "link_lan.json")
        << R"({"devices":{"7":)" + entry(key_b64(7)) + R"(,"-3":)" + entry("not-a-key") + "}}";
    peers.load(dir.path());
    auto found = peers.lookup(7);
    ASSERT_TRUE(found);
    EXPECT_EQ(grants::key_text(found->key), key_b64(7));
    EXPECT_EQ(found->name, "Laptop");
    EXPECT_FALSE(peers.lookup(-3));  // read, but its key admits nothing
    EXPECT_FALSE(peers.lookup(8));

    std::ofstream(dir.path() / "link_lan.json") << R"({"devices":{"7":{"pk":"a"}}})";
    peers.load(dir.path());  // an invalid file uses nothing of it
    EXPECT_FALSE(peers.lookup(7));
}

}  // namespace
namespace lan_peers_write_test {

ctx::Key32 key_of_byte(std::uint8_t b) {
    ctx::Key32 k{};
    k.fill(b);
    return k;
}

// Learnt peers are saved at once, read back by a fresh table, and forgotten again; the file is
// replaced whole (no temporary file left beside it).
TEST(LanPeersWrite, TouchSavesForgetRemovesAndTheFileReadsBack) {
    test::TempHome home;
    const auto dir = home.root() / "link";
    std::filesystem::create_directories(dir);
    LanPeers peers;
    peers.load(dir);
    ASSERT_TRUE(peers.touch(7, key_of_byte(7), "Laptop", "linux"));
    ASSERT_TRUE(peers.touch(-3, key_of_byte(3), "Phone", "android"));
    ASSERT_TRUE(peers.touch(7, key_of_byte(8), "Laptop 2", "linux"));  // replaced

    LanPeers again;
    again.load(dir);
    auto seven = again.lookup(7);
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->key, key_of_byte(8));
    EXPECT_EQ(seven->name, "Laptop 2");
    EXPECT_GT(seven->at, 1'600'000'000'000) << "Unix milliseconds";
    ASSERT_TRUE(again.lookup(-3));
    EXPECT_EQ(again.lookup(-3)->platform, "android");

    ASSERT_TRUE(again.forget(7));
    ASSERT_TRUE(again.forget(42));  // unknown: nothing to save
    LanPeers third;
    third.load(dir);
    EXPECT_FALSE(third.lookup(7));
    EXPECT_TRUE(third.lookup(-3));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 1u) << "only link_lan.json";
}

TEST(LanPeersWrite, LearningOffRecordsNothing) {
    test::TempHome home;
    LanPeers peers;
    peers.load(home.root());
    peers.set_learning(false);
    ASSERT_TRUE(peers.touch(7, key_of_byte(7), "Laptop", "linux"));
    EXPECT_FALSE(peers.lookup(7));
    EXPECT_FALSE(std::filesystem::exists(home.root() / k_allow_file));
}

// Which devices of a device list reply count as listed, and the table keeping only those.
TEST(LanPeersWrite, OnlyDevicesTheServiceStillListsAreKept) {
    using nlohmann::json;
    struct Case {
        const char* what;
        json reply;
        std::optional<std::set<std::int64_t>> listed;
    };
    const std::vector<Case> cases = {
        {"not an array", json::object(), std::nullopt},
        {"this device not named", json::array({{{"deviceId", 9}}}), std::nullopt},
        {"empty list", json::array(), std::nullopt},
        {"this device only", json::array({{{"deviceId", 5}}}), std::set<std::int64_t>{5}},
        {"revoked, revokedAt, odd items skipped",
         json::array({{{"deviceId", 5}}, {{"deviceId", 9}}, {{"deviceId", 10}, {"revoked", true}},
                      {{"deviceId", 11}, {"revokedAt", "2026-01-01T00:00:00Z"}}, {{"deviceId", 12}, {"revoked", false}},
                      {{"deviceId", "13"}}, {{"deviceId", 1.5}}, {{"deviceId", 18446744073709551615ull}}, 14,
                      {{"deviceId", -3}, {"revokedAt", nullptr}}}),
         std::set<std::int64_t>{5, 9, 12, -3}},
    };
    for (const auto& c : cases) EXPECT_EQ(lan_listed_devices(c.reply, 5), c.listed) << c.what;

    test::TempHome home;
    LanPeers peers;
    peers.load(home.root());
    for (std::int64_t id : {9, 10, -3, 77}) ASSERT_TRUE(peers.touch(id, key_of_byte(1), "n", "linux"));
    const auto before = peers.changes();
    ASSERT_TRUE(peers.retain({5, 9, 10, -3, 77}));
    EXPECT_EQ(peers.changes(), before) << "nothing went: nothing saved";
    ASSERT_TRUE(peers.retain({5, 9, -3}));
    LanPeers reread;
    reread.load(home.root());
    for (auto* table : {&peers, &reread}) {
        EXPECT_TRUE(table->lookup(9));
        EXPECT_TRUE(table->lookup(-3));
        EXPECT_FALSE(table->lookup(10));
        EXPECT_FALSE(table->lookup(77));
    }

    // A list fetched from a mark keeps what was recorded after it: the list may predate the device.
    const auto fetch_began = peers.mark();
    ASSERT_TRUE(peers.touch(21, key_of_byte(1), "n", "linux"));
    ASSERT_TRUE(peers.retain({5}, fetch_began));
    EXPECT_TRUE(peers.lookup(21)) << "recorded after the mark";
    EXPECT_FALSE(peers.lookup(9)) << "recorded before the mark";
    ASSERT_TRUE(peers.retain({5}, peers.mark()));
    EXPECT_FALSE(peers.lookup(21)) << "the next list that leaves it out";
}

}  // namespace lan_peers_write_test
}  // namespace velorn::core::link::lan
