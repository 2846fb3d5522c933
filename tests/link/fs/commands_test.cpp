// The link commands through the command table, as the front end calls them.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/app_harness.hpp"
#include "tests/support/temp_home.hpp"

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
    // The record's members in its own order, not sorted.
    const auto ordered = nlohmann::ordered_json::parse(h.call("link_drives", "{}").json);
    std::vector<std::string> members;
    for (const auto& m : ordered.items()) members.push_back(m.key());
    EXPECT_EQ(members, (std::vector<std::string>{"supported", "reason", "scanned", "drives"}));
    EXPECT_EQ(h.call("link_drives", R"({"action":"share"})").json, R"("bad_request")");
    EXPECT_EQ(h.call("link_drives", R"({"deviceId":5})").json, R"("peer_offline")");

    EXPECT_EQ(h.call("link_transfer_start", R"({"deviceId":5,"offerId":77})").json, R"("files_no_transfer")");
    EXPECT_EQ(h.call("link_transfer_cancel", R"({"deviceId":5,"offerId":77})").json, "null");
    EXPECT_TRUE(json::parse(h.call("link_transfers").json).is_array());
    EXPECT_EQ(h.call("link_files_offer", R"({"deviceId":5,"paths":["relative.txt"]})").json, R"("files_unreadable")");
}

// Uploads and offers take what the user picks in the file dialog; a path the page names itself goes
// out only when the user granted it.
TEST(LinkFsCommands, FilesToSendComeFromTheDialog) {
    AppHarness h;
    velorn::test::TempDir tmp;
    const auto file = tmp / "report.txt";
    std::ofstream(file) << "report";

    // Dismissed: nothing is sent and no channel is opened.
    EXPECT_EQ(h.call("link_fs", R"({"deviceId":5,"req":{"op":"upload","drive":"vol-1","dir":""}})").json,
              R"({"xfers":[]})");
    EXPECT_EQ(h.call("link_files_offer", R"({"deviceId":5})").json, "null");

    // Chosen: the request goes on (and finds no live link here).
    h.shell().answer_dialogs_with(file.string());
    EXPECT_EQ(h.call("link_fs", R"({"deviceId":5,"req":{"op":"upload","drive":"vol-1","dir":""}})").json,
              R"("peer_offline")");
    h.shell().answer_dialogs_with(file.string());
    EXPECT_EQ(h.call("link_files_offer", R"({"deviceId":5})").json, R"("peer_offline")");

    // A folder picked for an upload is skipped, leaving nothing to send.
    h.shell().answer_dialogs_with(tmp.path().string());
    EXPECT_EQ(h.call("link_fs", R"({"deviceId":5,"req":{"op":"upload","drive":"vol-1","dir":""}})").json,
              R"({"xfers":[]})");

    // A path the page names that the user never granted.
    const json named = {{"deviceId", 5}, {"paths", {file.string()}}};
    EXPECT_EQ(h.call("link_files_offer", named.dump()).json, R"("forbidden")");
}

}  // namespace link_fs_commands_test
