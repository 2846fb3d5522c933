// An incoming file offer in the application: it waits for the user's start, then lands in the
// download folder under a safe free name. The peer is played raw through the channel table the
// application set up (its consent wrapping included).

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/src/link/chan/files/blake3_hash.hpp"
#include "core/src/link/chan/files/files_channel.hpp"
#include "core/src/link/session/link_context.hpp"
#include "tests/link_fs/fs_fixture.hpp"
#include "tests/support/app_harness.hpp"

namespace link_fs_app_files_test {

using namespace link_fs_fixture;
using nlohmann::json;
namespace files = velorn::core::link::chan::files;
namespace session = velorn::core::link::session;

template <class R>
bool has(const std::vector<std::vector<std::uint8_t>>& messages, std::uint32_t offer) {
    for (const auto& m : messages)
        if (auto recs = files::files_decode(m))
            for (const auto& r : *recs)
                if (auto* x = std::get_if<R>(&r); x && x->offer_id == offer) return true;
    return false;
}

TEST(AppFiles, AnOfferWaitsForTheUserThenLandsUnderAFreeName) {
    velorn::test::AppHarness h;
    const auto downloads = h.root() / "home/Downloads";
    std::filesystem::create_directories(downloads);
    write_file(downloads / "report.txt", "older report");
    write_file(h.root() / "src/report.txt", "report");

    auto service = session::link_context()->service(3);
    ASSERT_TRUE(service);
    auto accepted = service->accept(session::PeerRecord{"Peer", "linux", "", 5}, "");
    ASSERT_TRUE(accepted);
    auto peer = std::make_shared<velorn::test::RecordingEnd>(3);
    velorn::test::ChannelPair pair(peer, std::shared_ptr<session::ChanHandler>(std::move(*accepted)), 9);
    pair.open();
    auto send = [&](const files::FilesRecord& r) { (void)pair.sink_of_a()->send(9, 1, files::files_encode(r)); };

    // A peer's names pass the safe-name rules: this one climbs out of the folder.
    files::OfferEntry entry{1, 0, false, 6, 0, "../report.txt", *files::blake3_file(h.root() / "src/report.txt")};
    send(files::Offer{41, 1, {entry}});
    send(files::RangeReq{41, 1, 1, 0, 1});  // answered after the offer was taken in
    ASSERT_TRUE(peer->wait([](const auto& m) { return has<files::RangeData>(m, 41); }));

    auto waiting = json::parse(h.call("link_transfers").json);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0]["state"], "offered");
    EXPECT_EQ(waiting[0]["needsStart"], true);
    EXPECT_EQ(waiting[0]["name"], "report.txt");
    EXPECT_FALSE(has<files::Accept>(peer->messages(), 41));  // nothing accepted before the user
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads), {}), 1);

    EXPECT_EQ(h.call("link_transfer_start", R"({"deviceId":5,"offerId":41})").json, "null");
    ASSERT_TRUE(peer->wait([](const auto& m) { return has<files::Accept>(m, 41); }));
    send(files::Chunk{41, 1, 0, {'r', 'e', 'p', 'o', 'r', 't'}});
    send(files::FileEnd{41, 1});
    ASSERT_TRUE(peer->wait([](const auto& m) { return has<files::Finished>(m, 41); }));
    EXPECT_EQ(read_file(downloads / "report (1).txt"), "report");
    EXPECT_EQ(read_file(downloads / "report.txt"), "older report");
    // The record turns "done" just after the peer is told: wait for it, with a bound.
    auto done = json::parse(h.call("link_transfers").json);
    for (int i = 0; i < 500 && done.size() == 1 && done[0]["state"] == "running"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        done = json::parse(h.call("link_transfers").json);
    }
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["state"], "done");
    EXPECT_EQ(done[0]["dest"], downloads.string());
    pair.close();
}

}  // namespace link_fs_app_files_test
