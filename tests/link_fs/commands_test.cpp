// The link commands through the command table, as the front end calls them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/app_harness.hpp"

namespace link_fs_commands_test {

using nlohmann::json;
using velorn::test::AppHarness;

TEST(LinkFsCommands, AnswerThroughTheCommandTable) {
    AppHarness h;
    // No live link to the device: the channel cannot open.
    EXPECT_EQ(h.call("link_fs", R"({"deviceId":5,"req":{"op":"stat","drive":"vol-1","path":""}})").json,
              R"("peer_offline")");
    EXPECT_EQ(h.call("link_fs", R"({"deviceId":5,"req":[]})").json, R"("bad_request:op")");
    EXPECT_EQ(h.call("link_fs", R"({"deviceId":5,"req":{"op":"cancel","xfer":"1"}})").json, R"("bad_request:xfer")");
    EXPECT_EQ(h.call("link_fs", R"({"deviceId":5,"req":{"op":"close"}})").json, "null");

    const auto local = json::parse(h.call("link_drives", "{}").json);
    EXPECT_EQ(local["supported"], true);
    EXPECT_TRUE(local["drives"].is_array());
    EXPECT_EQ(h.call("link_drives", R"({"action":"share"})").json, R"("bad_request")");
    EXPECT_EQ(h.call("link_drives", R"({"deviceId":5})").json, R"("peer_offline")");

    EXPECT_EQ(h.call("link_transfer_start", R"({"deviceId":5,"offerId":77})").json, R"("files_no_transfer")");
    EXPECT_EQ(h.call("link_transfer_cancel", R"({"deviceId":5,"offerId":77})").json, "null");
    EXPECT_TRUE(json::parse(h.call("link_transfers").json).is_array());
    EXPECT_EQ(h.call("link_files_offer", R"({"deviceId":5,"paths":["relative.txt"]})").json, R"("files_unreadable")");
}

}  // namespace link_fs_commands_test
