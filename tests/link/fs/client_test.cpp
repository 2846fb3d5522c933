// The link_fs body end to end: this side's client and transfers against a peer's server, joined by
// an in-memory channel the way a live session joins them.

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "core/src/link/chan/fs/client.hpp"
#include "core/src/link/chan/fs/request.hpp"
#include "core/src/link/chan/fs/transfers.hpp"
#include "tests/link/fs/fs_fixture.hpp"
#include "tests/support/pipe_swap.hpp"

namespace link_fs_client_test {

using namespace link_fs_fixture;
using namespace velorn::core::link::chan::fs;
using nlohmann::json;

// The peer: its drive, and the hooks that open channels to its server.
class FsClientTest : public ::testing::Test {
protected:
    void SetUp() override { install_hooks(std::chrono::seconds(10)); }
    void install_hooks(std::chrono::milliseconds answer_timeout) {
        FsLinkHooks hooks;
        hooks.open = [this](std::int64_t device, std::shared_ptr<velorn::core::link::session::ChanHandler> handler)
            -> velorn::core::link::chan::ChanResult<OpenedChannel> {
            if (device != k_peer) return velorn::core::link::chan::chan_fail(velorn::core::link::chan::ChanError::text("peer_offline"));
            if (refuse_code) return velorn::core::link::chan::chan_fail(velorn::core::link::chan::ChanError::rejected(refuse_code));
            auto server = std::shared_ptr<velorn::core::link::session::ChanHandler>(fs_server_handler_new({drive.store}));
            std::lock_guard lock(m_mutex);
            m_pairs.push_back(std::make_unique<velorn::test::ChannelPair>(handler, server, 9));
            m_pairs.back()->open();
            return OpenedChannel{m_pairs.back()->sink_of_a(), 9};
        };
        hooks.close = [this](std::int64_t, const fsch::OpenedChannel&) { close_channels(); };
        hooks.emitter = events.emitter();
        hooks.answer_timeout = answer_timeout;
        fs_set_link_hooks(hooks);
    }
    void TearDown() override {
        fs_clients_close_all();
        fs_transfers_join();
        close_channels();
        fs_set_link_hooks({});
    }
    void close_channels() {
        std::vector<std::unique_ptr<velorn::test::ChannelPair>> pairs;
        {
            std::lock_guard lock(m_mutex);
            pairs.swap(m_pairs);
        }
        for (auto& p : pairs) p->close();
    }
    velorn::test::ChannelPair& pair() {
        std::lock_guard lock(m_mutex);
        return *m_pairs.back();
    }
    FsResult<nlohmann::ordered_json> call(
        const json& req, std::optional<std::vector<std::filesystem::path>> files = std::nullopt,
        const RiskyPrompt& prompt = nullptr) {
        return fs_request(k_peer, req, downloads.path(), std::move(files), prompt);
    }
    // The transfer's last progress event once it ended.
    json finished(std::uint32_t xfer) {
        json last;
        EXPECT_TRUE(events.wait([&](const std::vector<json>& es) {
            for (const auto& e : es)
                if (e.value("kind", "") == "progress" && e["xfer"] == xfer && e["state"] != "running" && e["state"] != "queued") {
                    last = e;
                    return true;
                }
            return false;
        })) << "transfer " << xfer << " did not end";
        return last;
    }

    static constexpr std::int64_t k_peer = 42;
    SharedDrive drive;
    velorn::test::TempDir downloads;
    velorn::test::EventLog events;
    std::uint8_t refuse_code = 0;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<velorn::test::ChannelPair>> m_pairs;
};

TEST_F(FsClientTest, BrowsesAndChangesThePeersDrive) {
    write_file(drive.share / "b.txt", "bb");
    std::filesystem::create_directories(drive.share / "photos");
    auto listed = call({{"op", "list"}, {"drive", "vol-1"}, {"path", ""}, {"cursor", -3}});
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ((*listed)["next"], 0);
    ASSERT_EQ((*listed)["entries"].size(), 2u);
    EXPECT_EQ((*listed)["entries"][0]["name"], "photos");
    EXPECT_EQ((*listed)["entries"][0]["dir"], true);
    // An entry's members in the record's own order, not sorted.
    const auto mtime = (*listed)["entries"][1]["mtime"].get<std::int64_t>();
    const auto& photos = (*listed)["entries"][0];
    EXPECT_EQ(listed->dump(), R"({"entries":[{"name":"photos","size":)" + photos["size"].dump() +
                                  R"(,"mtime":)" + photos["mtime"].dump() +
                                  R"(,"dir":true},{"name":"b.txt","size":2,"mtime":)" +
                                  std::to_string(mtime) + R"(,"dir":false}],"next":0})");
    EXPECT_EQ(call({{"op", "stat"}, {"drive", "vol-1"}, {"path", "b.txt"}})->dump(),
              R"({"name":"b.txt","size":2,"mtime":)" + std::to_string(mtime) + R"(,"dir":false})");

    EXPECT_EQ(*call({{"op", "mkdir"}, {"drive", "vol-1"}, {"path", "new"}}), nullptr);
    EXPECT_EQ(*call({{"op", "rename"}, {"drive", "vol-1"}, {"from", "b.txt"}, {"to", "new/c.txt"}}), nullptr);
    EXPECT_EQ(read_file(drive.share / "new/c.txt"), "bb");
    EXPECT_EQ(call({{"op", "stat"}, {"drive", "vol-1"}, {"path", "gone.txt"}}).error(), "fs_not_found");
    EXPECT_EQ(call({{"op", "delete"}, {"drive", "vol-1"}, {"path", "../x"}}).error(), "fs_escape");
    EXPECT_EQ(call({{"op", "list"}, {"drive", "vol-9"}, {"path", ""}}).error(), "fs_gone");

    // The peer's drive list arrived when the channel opened.
    EXPECT_TRUE(events.wait([](const std::vector<json>& es) {
        for (const auto& e : es)
            if (e["kind"] == "remote" && e["drives"].size() == 1 && e["drives"][0]["id"] == "vol-1") return true;
        return false;
    }));
}

TEST_F(FsClientTest, RequestChecksComeBeforeAnythingIsSent) {
    struct Case { json req; std::string error; };
    const std::vector<Case> cases{
        {json::array(), "bad_request:op"},
        {{{"op", 5}}, "bad_request:op"},
        {{{"op", "stat"}}, "bad_request:drive"},
        {{{"op", "frobnicate"}, {"drive", "vol-1"}}, "bad_request:op"},
        {{{"op", "rename"}, {"drive", "vol-1"}, {"from", "a"}}, "bad_request:to"},
        {{{"op", "cancel"}, {"xfer", "1"}}, "bad_request:xfer"},
        {{{"op", "cancel"}, {"xfer", -1}}, "bad_request:xfer"},
        {{{"op", "download"}, {"drive", "vol-1"}, {"path", ""}}, "fs_is_dir"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.req).error(), c.error) << c.req.dump();
    EXPECT_EQ(*call({{"op", "cancel"}, {"xfer", 12345}}), nullptr);
    EXPECT_EQ(*call({{"op", "close"}}), nullptr);
    EXPECT_EQ(*call({{"op", "close"}}), nullptr);
    EXPECT_EQ(fs_request(7, {{"op", "stat"}, {"drive", "vol-1"}, {"path", ""}}, std::nullopt, std::nullopt, nullptr).error(),
              "peer_offline");
    refuse_code = 10;
    EXPECT_EQ(call({{"op", "stat"}, {"drive", "vol-1"}, {"path", ""}}).error(), "not_granted");
}

TEST_F(FsClientTest, DownloadsIntoAFreeNameWithProgress) {
    std::string content;
    for (int i = 0; i < 5 * 1024 * 1024 + 123; ++i) content.push_back(static_cast<char>(i * 31 % 251));
    write_file(drive.share / "docs/report.pdf", content);
    write_file(downloads / "report.pdf", "older");
    // What a download of an earlier run that crashed left: its name is free again.
    write_file(downloads / "report (1).pdf.part", "cut short");
    const std::string dead = "00000000-0000-0000-0000-000000000000 1 1";
    const bool marked = ::setxattr((downloads / "report (1).pdf.part").c_str(), "user.velorn.part-owner", dead.data(),
                                   dead.size(), 0) == 0;

    auto started = call({{"op", "download"}, {"drive", "vol-1"}, {"path", "docs/report.pdf"}});
    ASSERT_TRUE(started) << started.error();
    const auto end = finished((*started)["xfer"]);
    EXPECT_EQ(end["state"], "done");
    EXPECT_EQ(end["done"], content.size());
    if (marked) {
        EXPECT_EQ(end["path"], (downloads / "report (1).pdf").string());
        // The finished file keeps no trace of the mark.
        EXPECT_LT(::getxattr((downloads / "report (1).pdf").c_str(), "user.velorn.part-owner", nullptr, 0), 0);
    }
    EXPECT_EQ(read_file(end["path"].get<std::string>()), content);
    EXPECT_EQ(read_file(downloads / "report.pdf"), "older");
    EXPECT_FALSE(std::filesystem::exists(end["path"].get<std::string>() + ".part"));

    // An empty file is one READ of length 1 answered at its end.
    write_file(drive.share / "empty.txt", "");
    auto empty = call({{"op", "download"}, {"drive", "vol-1"}, {"path", "empty.txt"}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(finished((*empty)["xfer"])["state"], "done");
    EXPECT_TRUE(std::filesystem::exists(downloads / "empty.txt"));

    // A risky name asks where to save; dismissing it starts nothing.
    write_file(drive.share / "TOOL.EXE", "MZ");
    int asked = 0;
    auto risky = call({{"op", "download"}, {"drive", "vol-1"}, {"path", "TOOL.EXE"}}, std::nullopt,
                      [&](const std::string& name) -> std::optional<std::filesystem::path> {
                          ++asked;
                          EXPECT_EQ(name, "TOOL.EXE");
                          return std::nullopt;
                      });
    EXPECT_EQ(risky.error(), "cancelled");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(fs_request(k_peer, {{"op", "download"}, {"drive", "vol-1"}, {"path", "empty.txt"}}, std::nullopt,
                         std::nullopt, nullptr)
                  .error(),
              "no_download_dir");
}

TEST_F(FsClientTest, UploadsBesideExistingNames) {
    write_file(drive.share / "in/a.txt", "old");
    write_file(drive.share / "in/a (1).txt", "old1");
    velorn::test::TempDir local;
    std::string big(61'440 * 2, 'z');  // a multiple of the chunk size ends with an empty last WRITE
    write_file(local / "a.txt", "new content");
    write_file(local / "big.bin", big);

    auto started = call({{"op", "upload"}, {"drive", "vol-1"}, {"dir", "in/"}},
                        std::vector<std::filesystem::path>{local / "a.txt", local / "missing.txt", local / "big.bin"});
    ASSERT_TRUE(started) << started.error();
    const auto ids = (*started)["xfers"].get<std::vector<std::uint32_t>>();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[1], ids[0] + 1);
    EXPECT_EQ(finished(ids[0])["state"], "done");
    EXPECT_EQ(finished(ids[1])["error"], "local_read");
    EXPECT_EQ(finished(ids[2])["done"], big.size());
    EXPECT_EQ(read_file(drive.share / "in/a (2).txt"), "new content");
    EXPECT_EQ(read_file(drive.share / "in/a.txt"), "old");
    EXPECT_EQ(read_file(drive.share / "in/big.bin"), big);
}

// A name sent to the peer is cut like a received one: to 243 bytes at a character boundary, its
// extension and number kept, so a long name (or its numbered form) still fits the peer's folder.
TEST_F(FsClientTest, LongUploadNamesAreCutToFitThePeersFolder) {
    const auto times = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const std::string smile = "\xF0\x9F\x98\x80", party = "\xF0\x9F\x8E\x89", e_acute = "\xC3\xA9";
    struct Case {
        std::string local, on_peer, arrives;
    };
    const std::vector<Case> cases{
        {times(smile, 62) + ".txt", "", times(smile, 59) + ".txt"},
        // The peer holds the whole name: numbered, it would take 256 bytes.
        {times(party, 62) + ".txt", times(party, 62) + ".txt", times(party, 59) + ".txt"},
        {times(e_acute, 124) + ".txt", times(e_acute, 119) + ".txt", times(e_acute, 117) + " (1).txt"},
        // Bytes that are no UTF-8 travel as U+FFFD, three bytes each.
        {std::string(250, '\xFF') + ".txt", "", times("\xEF\xBF\xBD", 81)},
    };
    velorn::test::TempDir local;
    std::vector<std::filesystem::path> files;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        write_file(local / c.local, "new " + std::to_string(i));
        if (!c.on_peer.empty()) write_file(drive.share / "in" / c.on_peer, "old");
        files.push_back(local / c.local);
    }
    std::filesystem::create_directories(drive.share / "in");
    auto started = call({{"op", "upload"}, {"drive", "vol-1"}, {"dir", "in"}}, files);
    ASSERT_TRUE(started) << started.error();
    const auto ids = (*started)["xfers"].get<std::vector<std::uint32_t>>();
    ASSERT_EQ(ids.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto end = finished(ids[i]);
        EXPECT_EQ(end["state"], "done") << end.dump();
        EXPECT_EQ(read_file(drive.share / "in" / cases[i].arrives), "new " + std::to_string(i));
        if (!cases[i].on_peer.empty()) {
            EXPECT_EQ(read_file(drive.share / "in" / cases[i].on_peer), "old");
        }
    }
}

// A pipe swapped in for a chosen file is never opened: its read would hold the upload for ever.
TEST_F(FsClientTest, AnUploadNeverOpensAPipeSwappedInForTheFile) {
    std::filesystem::create_directories(drive.share / "in");
    velorn::test::TempDir local;
    auto swap = velorn::test::PipeSwap::start(local.path(), "a.txt");
    if (!swap) GTEST_SKIP() << "no pipe that swaps names with a file here";
    bool opened = false;
    // Few enough uploads for the peer's request rate.
    for (int i = 0; i < 40 && !opened; ++i) {
        auto started = call({{"op", "upload"}, {"drive", "vol-1"}, {"dir", "in"}},
                            std::vector<std::filesystem::path>{local / "a.txt"});
        ASSERT_TRUE(started) << started.error();
        const auto end = finished((*started)["xfers"][0].get<std::uint32_t>());
        opened = swap->opened();
        if (opened) break;
        if (end.value("state", "") == "done") EXPECT_EQ(read_file(drive.share / "in/a.txt"), "x");
        else EXPECT_EQ(end.value("error", ""), "local_read");
        std::filesystem::remove(drive.share / "in/a.txt");
    }
    swap.reset();  // a read waiting on the pipe ends with its last writer
    EXPECT_FALSE(opened) << "the pipe was opened";
}

// A name probe the peer does not answer in time never counts as a free name: writing there could
// replace the peer's file, and the clean-up of the failed upload would then delete it.
TEST_F(FsClientTest, AnUnansweredNameProbeFailsTheUploadAndLeavesThePeersFile) {
    install_hooks(std::chrono::seconds(2));
    write_file(drive.share / "in/a.txt", "old");
    velorn::test::TempDir local;
    write_file(local / "a.txt", "new content");
    ASSERT_TRUE(call({{"op", "stat"}, {"drive", "vol-1"}, {"path", "in"}}));  // the channel is open

    pair().hold_b_to_a(true);  // the peer's answers stall
    auto started = call({{"op", "upload"}, {"drive", "vol-1"}, {"dir", "in"}},
                        std::vector<std::filesystem::path>{local / "a.txt"});
    ASSERT_TRUE(started) << started.error();
    const auto end = finished((*started)["xfers"][0].get<std::uint32_t>());
    EXPECT_EQ(end["state"], "error");
    EXPECT_EQ(end["error"], "fs_timeout");
    pair().hold_b_to_a(false);
    // Requests run in order: once this answers, whatever the upload sent has run.
    EXPECT_TRUE(call({{"op", "stat"}, {"drive", "vol-1"}, {"path", "in/a.txt"}}));
    EXPECT_EQ(read_file(drive.share / "in/a.txt"), "old");
    EXPECT_FALSE(std::filesystem::exists(drive.share / "in/a (1).txt"));
}

TEST_F(FsClientTest, CancelFromThisSideAndClosingFromThePeerEndTransfersCleanly) {
    write_file(drive.share / "big.bin", std::string(12 * 1024 * 1024, 'q'));
    auto client = fs_channel_open(k_peer);
    ASSERT_TRUE(client);
    const auto entry = (*client)->stat("vol-1", "big.bin");
    ASSERT_TRUE(entry);

    pair().hold_b_to_a(true);  // the peer's answers stall while the READs are out
    const auto xfer = fs_transfer_start(*client, "vol-1", "big.bin", *entry, "big.bin", downloads / "big.bin");
    fs_transfer_cancel(xfer);
    const auto end = finished(xfer);
    EXPECT_EQ(end["state"], "cancelled");
    EXPECT_EQ(end["error"], "cancelled");
    EXPECT_EQ(end["done"], 0);
    EXPECT_FALSE(std::filesystem::exists(downloads / "big.bin.part"));
    EXPECT_FALSE(std::filesystem::exists(downloads / "big.bin"));

    // The peer closes the channel during a download: "fs_closed", nothing left behind.
    const auto second = fs_transfer_start(*client, "vol-1", "big.bin", *entry, "big.bin", downloads / "big.bin");
    pair().close();
    const auto closed = finished(second);
    EXPECT_EQ(closed["error"], "fs_closed");
    EXPECT_FALSE(std::filesystem::exists(downloads / "big.bin.part"));
    EXPECT_TRUE(events.wait([](const std::vector<json>& es) {
        for (const auto& e : es)
            if (e["kind"] == "closed" && e["deviceId"] == k_peer) return true;
        return false;
    }));
    // The next request opens a new channel.
    EXPECT_TRUE(call({{"op", "stat"}, {"drive", "vol-1"}, {"path", "big.bin"}}));
}

TEST_F(FsClientTest, APulledVolumeFailsTheDownloadWithoutAPartialFile) {
    write_file(drive.share / "movie.mkv", std::string(20 * 1024 * 1024, 'm'));
    auto client = fs_channel_open(k_peer);
    ASSERT_TRUE(client);
    const auto entry = (*client)->stat("vol-1", "movie.mkv");
    ASSERT_TRUE(entry);
    pair().hold_b_to_a(true);
    const auto xfer = fs_transfer_start(*client, "vol-1", "movie.mkv", *entry, "movie.mkv", downloads / "movie.mkv");
    drive.store->apply({});
    pair().hold_b_to_a(false);
    const auto end = finished(xfer);
    EXPECT_EQ(end["state"], "error");
    EXPECT_EQ(end["error"], "fs_gone");
    EXPECT_FALSE(std::filesystem::exists(downloads / "movie.mkv.part"));
    EXPECT_FALSE(std::filesystem::exists(downloads / "movie.mkv"));
    EXPECT_TRUE(events.wait([](const std::vector<json>& es) {
        for (const auto& e : es)
            if (e["kind"] == "gone" && e["drive"] == "vol-1") return true;
        return false;
    }));
}

// The exit stops every transfer: each ends "cancelled" (never "done"), the download leaves no partial
// file here and the cut-off upload leaves no truncated file on the peer's drive.
TEST_F(FsClientTest, StopAllAtExitCancelsEveryTransferAndLeavesNoPartialFile) {
    write_file(drive.share / "big.bin", std::string(12 * 1024 * 1024, 'q'));
    write_file(downloads / "local/up.bin", std::string(32 * 1024 * 1024, 'u'));
    auto client = fs_channel_open(k_peer);
    ASSERT_TRUE(client);
    const auto entry = (*client)->stat("vol-1", "big.bin");
    ASSERT_TRUE(entry);

    const auto up = fs_upload_start(*client, "vol-1", "", {downloads / "local/up.bin"});
    ASSERT_EQ(up.size(), 1u);
    // Once the upload has written into the peer's drive, the peer's answers stall. No event tells
    // when the peer's worker wrote, so the file is looked at until it has data.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::error_code ec;
    while (std::filesystem::file_size(drive.share / "up.bin", ec) == 0 || ec) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the upload never reached the peer";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pair().hold_b_to_a(true);
    const auto down = fs_transfer_start(*client, "vol-1", "big.bin", *entry, "big.bin", downloads / "big.bin");
    fs_transfers_stop_all();
    EXPECT_EQ(finished(down)["state"], "cancelled");
    const auto up_end = finished(up[0]);
    ASSERT_NE(up_end["state"], "done") << "the upload ended before the stall; the case proves nothing";
    EXPECT_EQ(up_end["state"], "cancelled");
    EXPECT_FALSE(std::filesystem::exists(downloads / "big.bin.part"));
    EXPECT_FALSE(std::filesystem::exists(downloads / "big.bin"));

    pair().hold_b_to_a(false);
    // Requests run in order: once this answers, the peer has run the clean-up before it.
    EXPECT_EQ(call({{"op", "stat"}, {"drive", "vol-1"}, {"path", "up.bin"}}).error(), "fs_not_found");
}

}  // namespace link_fs_client_test
