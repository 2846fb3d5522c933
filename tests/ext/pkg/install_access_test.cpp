#include <gtest/gtest.h>

#include "app/src/ext/mod/paths.hpp"
#include "app/src/ext/mod/install_access.hpp"

namespace velorn::test_ext_pkg {
namespace {

using namespace app::ext;
using OJ = nlohmann::ordered_json;

TEST(InstallAccess, BlockedReasonTable) {
    const std::vector<BlockItem> list = *block_items_from_json(OJ::parse(R"([
        {"id":"a.bc","versions":["1.0.0"],"reason":"x"},
        {"id":"a.bc","versions":["*"],"reason":"second"},
        {"id":"d.ef","versions":[]},
        {"id":"g.hi","versions":["*"]}])"));
    struct Case {
        std::string id, version;
        OJ blocked;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases = {
        {"a.bc", "1.0.0", nullptr, "x"},
        {"a.bc", "2.0.0", nullptr, "second"},
        {"a.bc", "1.0", nullptr, "second"},
        {"d.ef", "1.0.0", nullptr, std::nullopt},
        {"g.hi", "9.9.9", nullptr, "Engellendi"},
        {"A.BC", "1.0.0", nullptr, std::nullopt},
        {"z.zz", "1.0.0", true, "Engellendi"},
        {"z.zz", "1.0.0", false, "Engellendi"},
        {"z.zz", "1.0.0", OJ::parse(R"({"reason":""})"), ""},
        {"z.zz", "1.0.0", OJ::parse(R"({"reason":5})"), "Engellendi"},
        {"a.bc", "1.0.0", OJ::parse(R"({"reason":"own"})"), "own"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ext_blocked_reason(c.id, c.version, c.blocked, list), c.reason) << c.id << " " << c.blocked.dump();
}

TEST(InstallAccess, BlockListIsReadWhole) {
    EXPECT_FALSE(block_items_from_json(OJ::parse(R"([{"id":"a.bc","versions":["*"],"reason":null}])")));
    EXPECT_FALSE(block_items_from_json(OJ::parse(R"([{"id":"a.bc","versions":[1]}])")));
    EXPECT_FALSE(block_items_from_json(OJ::parse(R"({"items":[]})")));
    auto positional = block_items_from_json(OJ::parse(R"([["a.bc",["*"]]])"));
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->at(0).reason, "");
}

TEST(InstallAccess, ServerResponseData) {
    EXPECT_EQ(server_response_data(OJ::parse(R"({"success":false,"data":[1]})")), OJ::parse("[1]"));
    EXPECT_EQ(server_response_data(OJ::parse(R"({"data":[1]})")), OJ::parse(R"({"data":[1]})"));
    EXPECT_EQ(server_response_data(OJ::parse(R"({"success":true})")), OJ::parse(R"({"success":true})"));
    EXPECT_EQ(server_response_data(OJ::parse("[2]")), OJ::parse("[2]"));
}

TEST(InstallAccess, SnapshotsAreCopiesAndLeaveCopiesOut) {
    ExtState state("/nonexistent/ext");
    {
        std::lock_guard lock(state.mutex);
        state.registry["b.cd"] = InstallEntry{.id = "b.cd", .version = "1.0.0"};
        state.registry["a.bc~b.cd"] = InstallEntry{.id = "a.bc~b.cd", .version = "1.0.0", .copy_of = "b.cd", .instance_of = "a.bc"};
        state.registry["A.bc"] = InstallEntry{.id = "A.bc", .version = "1.0.0"};
    }
    const auto snap = ext_installs_snapshot(state);
    ASSERT_EQ(snap.size(), 2u);
    EXPECT_EQ(snap[0].id, "A.bc");
    EXPECT_EQ(snap[1].id, "b.cd");
    EXPECT_EQ(ext_copies_of(state, "b.cd").size(), 1u);
    EXPECT_TRUE(ext_copies_of(state, "zz.zz").empty());
    auto found = ext_find_install(state, "a.bc~b.cd");
    ASSERT_TRUE(found);
    found->version = "9.9.9";
    EXPECT_EQ(ext_find_install(state, "a.bc~b.cd")->version, "1.0.0");
    EXPECT_FALSE(ext_find_install(state, "a.bc"));
}

TEST(InstallAccess, Paths) {
    EXPECT_EQ(ext_data_path("/d/ext", -5).filename(), "u-5");
    EXPECT_EQ(ext_package_dir("/d/ext", "a.bc", "1.0.0"), std::filesystem::path("/d/ext/pkg/a.bc/1.0.0"));
    EXPECT_EQ(ext_release_json_path("/d/ext", "a.bc", "1.0.0"), std::filesystem::path("/d/ext/pkg/a.bc/1.0.0.release.json"));
    EXPECT_EQ(ext_data_dir(""), std::filesystem::path("ext"));
}

}  // namespace
}  // namespace velorn::test_ext_pkg
