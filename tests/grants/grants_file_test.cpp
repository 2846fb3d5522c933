#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/src/fs/state_file.hpp"
#include "core/src/grants/records.hpp"
#include "core/src/grants/files.hpp"
#include "core/src/link/audit/audit_log.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace velorn;
using namespace velorn::core::grants;
using nlohmann::json;
using velorn::test::TempDir;
namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string grant_json(std::int64_t id, const std::string& features) {
    return R"({"grantee":)" + std::to_string(id) +
           R"(,"granteePk":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","granteeFp16":"66687aadf862bd77","features":)" +
           features + "}";
}

TEST(GrantsFile, DefaultsOfAGrant) {
    auto g = read_grant(json::parse(grant_json(5, "[]")));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->grantee_name, "");
    EXPECT_TRUE(g->features.empty());
    EXPECT_EQ(g->version, 0u);
    EXPECT_EQ(g->updated_at, 0);
    EXPECT_FALSE(g->published);
    EXPECT_TRUE(g->tunnel_ports.empty());
    EXPECT_FALSE(write_grant(*g).contains("tunnelPorts"));
}

TEST(GrantsFile, FeaturesAreASetInCodeOrder) {
    auto g = read_grant(json::parse(grant_json(5, R"(["screen","input","screen"])")));
    ASSERT_TRUE(g);
    EXPECT_EQ(write_grant(*g)["features"], json::parse(R"(["input","screen"])"));
}

TEST(GrantsFile, BadRecordsAreRefused) {
    for (const char* bad : {R"({"grantee":1,"granteeFp16":"x"})",                    // no key
                            R"({"grantee":1.5,"granteePk":"k","granteeFp16":"x"})",  // float id
                            R"({"grantee":1,"granteePk":"k","granteeFp16":"x","tunnelPorts":[70000]})",
                            R"({"grantee":1,"granteePk":"k","granteeFp16":"x","features":[3]})"}) {
        EXPECT_FALSE(read_grant(json::parse(bad))) << bad;
    }
}

TEST(GrantsFile, UnknownFeatureKeptAndBadEntrySkipped) {
    TempDir dir;
    put(dir / "link_grants.json", R"({"mine":[)" + grant_json(1, R"(["screen","hologram"])") + "," +
                                      R"({"grantee":2,"granteeFp16":"x"})" + "," +
                                      grant_json(3, R"(["mic"])") +
                                      R"(],"toMe":[{"granter":9,"features":["clipboard"],"version":4}]})");
    auto store = grants_read_folder(dir.path());
    const GrantsFile g = store->grants_copy();
    ASSERT_EQ(g.mine.size(), 2u);
    EXPECT_EQ(g.mine[0].grantee, 1);
    EXPECT_TRUE(g.mine[0].features.has(GrantFeature::Screen));
    EXPECT_EQ(g.mine[0].other_features, std::vector<std::string>{"hologram"});
    EXPECT_EQ(g.mine[1].grantee, 3);
    ASSERT_EQ(g.to_me.size(), 1u);
    EXPECT_EQ(g.to_me[0].version, 4u);

    // The original is kept aside, the file on disk holds what was used, unknown name included.
    ASSERT_TRUE(fs::exists(dir / "link_grants.json.corrupt-1"));
    auto saved = json::parse(*core::fs::read_file(dir / "link_grants.json"));
    EXPECT_EQ(saved["mine"][0]["features"], json::parse(R"(["screen","hologram"])"));
    EXPECT_EQ(saved["mine"].size(), 2u);
}

TEST(GrantsFile, RecordWithARepeatedMemberIsSkippedAlone) {
    // A repeated member at the top, inside a record, and deep inside a record's value; a record nested
    // far past the reader's depth cap, in objects and in arrays (set aside alone, whatever follows it
    // read as before: a repeated member after it still spoils only its own record).
    struct Case {
        std::string text;
        std::size_t mine;
        std::size_t to_me;
    };
    const std::string ok = grant_json(1, R"(["screen"])");
    const std::string twice = R"({"grantee":2,"grantee":3,"granteePk":"k","granteeFp16":"x"})";
    const std::string deep = R"({"grantee":4,"granteePk":"k","granteeFp16":"x","extra":{"a":{"b":1,"b":2}}})";
    std::string nested_objects, nested_arrays;
    for (int i = 0; i < 20000; ++i) nested_objects += R"({"a":)";
    nested_objects += "1" + std::string(20000, '}');
    nested_arrays = std::string(20000, '[') + std::string(20000, ']');
    const std::string too_deep = R"({"grantee":5,"granteePk":"k","granteeFp16":"x","extra":)" + nested_objects + "}";
    const std::string too_deep_list = R"({"grantee":6,"granteePk":"k","granteeFp16":"x","extra":)" + nested_arrays + "}";
    const Case cases[] = {
        {R"({"mine":[)" + ok + "," + twice + R"(],"toMe":[{"granter":9,"version":1,"version":2}]})", 1, 0},
        {R"({"mine":[)" + too_deep + "," + ok + R"(],"toMe":[{"granter":9,"version":1}]})", 1, 1},
        {R"({"mine":[)" + ok + "," + too_deep_list + "," + twice + R"(],"toMe":[{"granter":9,"version":1}]})", 1, 1},
        {R"({"mine":[)" + too_deep + "," + ok + R"(],"toMe":[{"granter":9,"version":1,"version":2}]})", 1, 0},
        {R"({"mine":[)" + deep + "," + ok + R"(],"toMe":[{"granter":9,"version":1}]})", 1, 1},
        {R"({"mine":[)" + ok + R"(],"mine":[]})", 0, 0},
    };
    for (const auto& c : cases) {
        TempDir dir;
        put(dir / "link_grants.json", c.text);
        auto store = grants_read_folder(dir.path());
        const GrantsFile g = store->grants_copy();
        EXPECT_EQ(g.mine.size(), c.mine) << c.text;
        EXPECT_EQ(g.to_me.size(), c.to_me) << c.text;
        if (c.mine == 1) {
            EXPECT_EQ(g.mine[0].grantee, 1) << c.text;
        }
        // The original, bad record and all, is kept aside.
        ASSERT_TRUE(fs::exists(dir / "link_grants.json.corrupt-1")) << c.text;
        EXPECT_EQ(*core::fs::read_file(dir / "link_grants.json.corrupt-1"), c.text);
    }
}

TEST(GrantsFile, UnreadableFileIsSetAside) {
    TempDir dir;
    put(dir / "link_grants.json", R"({"mine":[]} trailing)");
    put(dir / "link_usage.json", R"({"7":{"micTx":false},"7":{"files":false},"8":{"drive":false}})");
    auto store = grants_read_folder(dir.path());
    EXPECT_TRUE(store->grants_copy().mine.empty());
    EXPECT_TRUE(fs::exists(dir / "link_grants.json.corrupt-1"));
    const UsageMap usage = store->usage_copy();
    ASSERT_EQ(usage.count("7"), 1u);
    EXPECT_TRUE(usage.at("7").mic_tx);  // the later member wins
    EXPECT_FALSE(usage.at("7").files);
    EXPECT_FALSE(usage.at("8").drive);
}

TEST(GrantsFile, WrittenForm) {
    GrantsFile f;
    Grant g;
    g.grantee = 42;
    g.grantee_pk = "pk";
    g.grantee_fp16 = "fp";
    g.features.add(GrantFeature::Tunnel);
    g.tunnel_ports = {22, 8080};
    f.mine.push_back(g);
    EXPECT_EQ(write_grants_file(f).dump(2),
              "{\n  \"mine\": [\n    {\n      \"grantee\": 42,\n      \"granteeName\": \"\",\n"
              "      \"granteePk\": \"pk\",\n      \"granteeFp16\": \"fp\",\n      \"features\": [\n"
              "        \"tunnel\"\n      ],\n      \"version\": 0,\n      \"updatedAt\": 0,\n"
              "      \"published\": false,\n      \"tunnelPorts\": [\n        22,\n        8080\n      ]\n"
              "    }\n  ],\n  \"toMe\": []\n}");
    UsageMap usage{{"9", Usage{}}, {"10", Usage{}}};
    EXPECT_EQ(write_usage_map(usage).begin().key(), "10");
}

TEST(GrantsFile, UsageSaveKeysAndFailures) {
    TempDir dir;
    GrantsStore store(dir.path(), {}, {});
    EXPECT_EQ(usage_save(nullptr, 7, "micTx", false).error().code, "not_ready");
    EXPECT_EQ(usage_save(&store, 7, "MICTX", false).error().code, "bad_usage_key");
    ASSERT_TRUE(usage_save(&store, 7, "mic_tx", false));
    auto saved = json::parse(*core::fs::read_file(dir / "link_usage.json"));
    EXPECT_EQ(saved,
              json::parse(R"({"7":{"control":true,"clipboard":true,"audioRx":true,"mutePeerSpeaker":true,
        "micTx":false,"drive":true,"files":true}})"));

    // A save that cannot be written is reported; a switch turned off stays off (the use stops), one
    // turned on is put back.
    GrantsStore blocked(dir / "link_usage.json" / "sub", {}, {});
    EXPECT_FALSE(usage_save(&blocked, 7, "drive", false));
    ASSERT_EQ(blocked.usage_copy().count("7"), 1u);
    EXPECT_FALSE(blocked.usage_copy().at("7").drive);
    EXPECT_FALSE(usage_save(&blocked, 7, "drive", true));
    EXPECT_FALSE(blocked.usage_copy().at("7").drive);
    EXPECT_TRUE(usage_save(&blocked, 8, "files", true));  // on already: nothing to write
    EXPECT_EQ(blocked.usage_copy().count("8"), 0u);
}

// A grants or usage file made huge from outside is moved aside unread: the start neither reads it into
// memory nor keeps anything of it.
TEST(GrantsFile, AHugeFileIsSetAsideUnread) {
    for (const auto name : {k_grants_file, k_usage_file}) {
        TempDir dir;
        const auto path = dir / std::string(name);
        put(path, "{}");
        fs::resize_file(path, std::uint64_t{1} << 30);  // sparse
        test::PeakMemory peak;
        auto store = grants_read_folder(dir.path());
        if (peak.usable()) {
            EXPECT_LT(peak.growth(), 64u << 20) << name;
        }
        EXPECT_TRUE(store->grants_copy().mine.empty()) << name;
        EXPECT_FALSE(fs::exists(path)) << name;
        EXPECT_EQ(fs::file_size(dir / (std::string(name) + ".corrupt-1")), std::uint64_t{1} << 30) << name;
    }
}

// The grants, the usage switches and the audit log are the user's alone, also where an earlier
// version left them readable by others.
TEST(GrantsFile, FilesAreTheUsersAlone) {
    const mode_t old_mask = ::umask(022);
    TempDir dir;
    for (const auto name : {k_grants_file, k_usage_file, core::link::audit::k_audit_file}) {
        put(dir / std::string(name), name == k_usage_file ? "{}" : name == k_grants_file ? R"({"mine":[],"toMe":[]})" : "");
        fs::permissions(dir / std::string(name), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                     fs::perms::others_read);
    }
    GrantsStore store(dir.path(), {}, {});
    ASSERT_TRUE(store.with_grants([&](const GrantsFile& g) { return grants_save(dir.path(), g); }));
    ASSERT_TRUE(usage_save(&store, 7, "files", false));
    ASSERT_TRUE(core::link::audit::audit_write(dir.path(), {.at = 1, .event = "stop", .reason = "indicator"}));
    ::umask(old_mask);
    for (const auto name : {k_grants_file, k_usage_file, core::link::audit::k_audit_file})
        EXPECT_EQ(fs::status(dir / std::string(name)).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << name;
}

}  // namespace
