// The file channel between two ends in one process: device 2 is the peer as side A sees it, device 1
// side A as the peer sees it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>

#include "core/src/link/chan/files/blake3_hash.hpp"
#include "core/src/link/chan/files/files_channel.hpp"
#include "tests/link_fs/fs_fixture.hpp"

namespace link_fs_files_channel_test {

using namespace link_fs_fixture;
using namespace velorn::core::link::chan::files;
using nlohmann::json;
namespace chan = velorn::core::link::chan;
namespace session = velorn::core::link::session;

std::string b3sum_of(const std::filesystem::path& p) {
    const std::string cmd = "b3sum --no-names '" + p.string() + "' 2>/dev/null";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return {};
    char buf[128] = {};
    const auto n = std::fread(buf, 1, sizeof buf - 1, f);
    ::pclose(f);
    std::string out(buf, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

TEST(Blake3, MatchesB3sum) {
    if (std::system("command -v b3sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum is not installed";
    velorn::test::TempDir tmp;
    std::string big;
    for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) big.push_back(static_cast<char>(i * 7 % 256));
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"empty", ""}, {"one", "a"}, {"block", std::string(1024, 'x')}, {"big", big}}) {
        write_file(tmp / name, content);
        EXPECT_EQ(digest_hex(*blake3_file(tmp / name)), b3sum_of(tmp / name)) << name;
    }
}

class FilesChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        FilesHooks hooks;
        hooks.open = [this](std::int64_t device, std::shared_ptr<session::ChanHandler> handler)
            -> chan::ChanResult<velorn::core::link::chan::fs::OpenedChannel> {
            if (device != 2) return chan::chan_fail(chan::ChanError::text("peer_offline"));
            auto accepted = files_channel_service()->accept(session::PeerRecord{"A", "linux", "", 1}, "");
            std::shared_ptr<session::ChanHandler> peer_end(std::move(*accepted));
            pair = std::make_unique<velorn::test::ChannelPair>(handler, peer_end, 3);
            pair->open();
            return velorn::core::link::chan::fs::OpenedChannel{pair->sink_of_a(), 3};
        };
        hooks.emitter = events.emitter();
        hooks.download_dir = [this] { return std::optional<std::filesystem::path>(downloads.path()); };
        files_set_hooks(hooks);
        set_deliver([this](const FileOffer& o) {
            std::lock_guard lock(mutex);
            offers.push_back(o);
        });
    }
    void TearDown() override {
        if (pair) pair->close();
        files_stop_all();
        set_deliver(nullptr);
        files_set_hooks({});
    }
    // The record's last event once its state is one of `states`.
    json wait_state(const std::string& dir, std::uint32_t offer, std::set<std::string> states) {
        json last;
        EXPECT_TRUE(events.wait([&](const std::vector<json>& es) {
            for (const auto& e : es)
                if (e["dir"] == dir && e["offerId"] == offer && states.contains(e["state"].get<std::string>())) {
                    last = e;
                    return true;
                }
            return false;
        })) << dir << " " << offer;
        return last;
    }
    std::vector<std::filesystem::path> leftovers() {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(downloads.path()))
            if (e.path().filename().string().ends_with(".part")) out.push_back(e.path());
        return out;
    }

    velorn::test::TempDir src, downloads;
    velorn::test::EventLog events;
    std::unique_ptr<velorn::test::ChannelPair> pair;
    std::mutex mutex;
    std::vector<FileOffer> offers;
};

TEST_F(FilesChannelTest, AFolderArrivesWholeWithEveryFileChecked) {
    std::string big(1536 * 1024, 'b');
    big[777] = 'x';
    write_file(src / "set/a.txt", "alpha");
    write_file(src / "set/sub/big.bin", big);
    write_file(src / "set/empty.txt", "");
    write_file(downloads / "set/keep", "existing folder of the same name");

    auto offer = files_offer(2, {src / "set"});
    ASSERT_TRUE(offer) << offer.error();
    wait_state("in", *offer, {"offered"});
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(offers.size(), 1u);
        EXPECT_EQ(offers[0].total, big.size() + 5);
        EXPECT_EQ(offers[0].entries.front().name, "set");
    }
    EXPECT_FALSE(files_start_transfer(1, *offer));
    const auto in = wait_state("in", *offer, {"done", "error", "cancelled"});
    EXPECT_EQ(in["state"], "done") << in.dump();
    EXPECT_EQ(wait_state("out", *offer, {"done", "error"})["state"], "done");
    // The existing folder was left alone: the set went to a free name beside it.
    EXPECT_EQ(read_file(downloads / "set (1)/a.txt"), "alpha");
    EXPECT_EQ(read_file(downloads / "set (1)/sub/big.bin"), big);
    EXPECT_TRUE(std::filesystem::exists(downloads / "set (1)/empty.txt"));
    EXPECT_EQ(read_file(downloads / "set/keep"), "existing folder of the same name");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(files_start_transfer(1, 999'999), "files_no_transfer");
}

TEST_F(FilesChannelTest, AFileChangedAfterTheOfferFailsItsHashCheck) {
    write_file(src / "report.txt", "version one");
    auto offer = files_offer(2, {src / "report.txt"});
    ASSERT_TRUE(offer);
    wait_state("in", *offer, {"offered"});
    write_file(src / "report.txt", "version two");  // same size, other bytes
    EXPECT_FALSE(files_start_transfer(1, *offer));
    const auto in = wait_state("in", *offer, {"done", "error"});
    EXPECT_EQ(in["state"], "error");
    EXPECT_EQ(in["error"], "hash_mismatch");
    EXPECT_EQ(wait_state("out", *offer, {"done", "error"})["error"], "hash_mismatch");
    EXPECT_FALSE(std::filesystem::exists(downloads / "report.txt"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(FilesChannelTest, EitherSideCancels) {
    write_file(src / "big.bin", std::string(4 * 1024 * 1024, 'z'));
    // The receiver cancels while the contents are held up.
    auto first = files_offer(2, {src / "big.bin"});
    ASSERT_TRUE(first);
    wait_state("in", *first, {"offered"});
    pair->hold_b_to_a(true);
    ASSERT_FALSE(files_start_transfer(1, *first));
    files_cancel(1, *first, std::string("in"));
    EXPECT_EQ(wait_state("in", *first, {"cancelled", "done"})["state"], "cancelled");
    pair->hold_b_to_a(false);
    EXPECT_EQ(wait_state("out", *first, {"cancelled", "done", "error"})["state"], "cancelled");
    EXPECT_TRUE(leftovers().empty());

    // The sender cancels.
    auto second = files_offer(2, {src / "big.bin"});
    ASSERT_TRUE(second);
    wait_state("in", *second, {"offered"});
    files_cancel(2, *second, std::nullopt);
    EXPECT_EQ(wait_state("out", *second, {"cancelled"})["error"], "cancelled");
    EXPECT_EQ(wait_state("in", *second, {"cancelled"})["error"], "cancelled");
    EXPECT_EQ(files_start_transfer(1, *second), "files_no_transfer");
}

TEST_F(FilesChannelTest, OffersAreCheckedAndHostileNamesMadeSafe) {
    EXPECT_EQ(files_offer(2, {}).error(), "files_empty");
    EXPECT_EQ(files_offer(2, {src / "missing"}).error(), "files_unreadable");
    write_file(src / "x.txt", "x");
    EXPECT_EQ(files_offer(7, {src / "x.txt"}).error(), "peer_offline");

    // A hostile peer offers names that climb out and an entry whose parent it never sent.
    ASSERT_TRUE(files_offer(2, {src / "x.txt"}));
    auto raw = pair->sink_of_a();
    OfferEntry climb{1, 0, false, 1, 0, "../../evil.sh", {}};
    climb.hash = *blake3_file(src / "x.txt");
    (void)raw->send(3, 1, files_encode(Offer{5000, 1, {climb}}));
    (void)raw->send(3, 1, files_encode(Offer{5001, 1, {OfferEntry{2, 9, false, 1, 0, "orphan", {}}}}));
    wait_state("in", 5000, {"offered"});
    {
        std::lock_guard lock(mutex);
        const auto it = std::ranges::find(offers, 5000u, &FileOffer::offer_id);
        ASSERT_NE(it, offers.end());
        EXPECT_EQ(it->entries[0].name, "evil.sh");
        EXPECT_EQ(std::ranges::find(offers, 5001u, &FileOffer::offer_id), offers.end());
    }
    ASSERT_FALSE(files_start_transfer(1, 5000));
    (void)raw->send(3, 1, files_encode(Chunk{5000, 1, 0, {'x'}}));
    (void)raw->send(3, 1, files_encode(FileEnd{5000, 1}));
    EXPECT_EQ(wait_state("in", 5000, {"done", "error"})["state"], "done");
    EXPECT_EQ(read_file(downloads / "evil.sh"), "x");
    EXPECT_FALSE(std::filesystem::exists(downloads.path().parent_path() / "evil.sh"));
}

}  // namespace link_fs_files_channel_test
