// The file channel between two ends in one process: device 2 is the peer as side A sees it, device 1
// side A as the peer sees it.

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "core/src/base/utf8.hpp"
#include "core/src/fs/link_free_open.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/grants/queries.hpp"
#include "core/src/link/chan/files/blake3_hash.hpp"
#include "core/src/link/chan/files/file_digests.hpp"
#include "core/src/link/chan/files/offer_grant.hpp"
#include "core/src/link/chan/files/files_channel.hpp"
#include "tests/link/fs/fs_fixture.hpp"
#include "tests/support/fake_link.hpp"
#include "tests/support/files_grant.hpp"
#include "tests/support/files_transfers.hpp"
#include "tests/support/link_swap.hpp"
#include "tests/support/pipe_swap.hpp"
#include "tests/support/pipe_wait.hpp"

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

TEST(Blake3, APipeIsNotHashed) {
    velorn::test::TempDir tmp;
    ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
    std::optional<Digest> digest;
    EXPECT_TRUE(velorn::test::ends_without_a_writer(tmp / "pipe", [&] { digest = blake3_file(tmp / "pipe"); }));
    EXPECT_FALSE(digest);
}

// A file offered again through another name (a held item's /proc name changes with each offer) is
// not read again while unchanged; once changed it is.
TEST(OfferedDigests, RememberedByTheFileNotItsName) {
    velorn::test::TempDir tmp;
    const auto file = tmp / "report.txt";
    write_file(file, "first version");
    // Judged from a clock ahead of the file's times, so its digest counts as settled.
    const auto later = std::chrono::system_clock::now() + std::chrono::minutes(1);
    const auto offer = [&](const velorn::core::fs::UniqueFd& held) {
        const auto name = velorn::core::fs::held_name(held.get());
        struct stat st {};
        EXPECT_EQ(::stat(name.c_str(), &st), 0);
        return offered_file_digest(name, st, later);
    };
    const velorn::core::fs::UniqueFd first(::open(file.c_str(), O_PATH | O_CLOEXEC));
    const velorn::core::fs::UniqueFd second(::open(file.c_str(), O_PATH | O_CLOEXEC));
    ASSERT_TRUE(first.valid() && second.valid());
    const std::uint64_t reads = offered_digests_read();
    const auto a = offer(first);
    ASSERT_TRUE(a);
    EXPECT_EQ(offered_digests_read(), reads + 1);
    EXPECT_EQ(offer(second), a);
    EXPECT_EQ(offered_digests_read(), reads + 1) << "an unchanged file was read again";

    write_file(file, "second version, longer");
    const auto changed = offer(second);
    EXPECT_EQ(offered_digests_read(), reads + 2);
    ASSERT_TRUE(changed);
    EXPECT_NE(changed, a);
    EXPECT_EQ(digest_hex(*changed), digest_hex(*blake3_file(file)));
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
            pair->link_of_a = link_to(2);
            pair->link_of_b = link_to(1);
            pair->open();
            return velorn::core::link::chan::fs::OpenedChannel{pair->sink_of_a(), 3};
        };
        hooks.emitter = events.emitter();
        hooks.download_dir = [this] { return std::optional<std::filesystem::path>(downloads.path()); };
        files_set_hooks(hooks);
        // The peer takes this device's offers: it grants device 1 Files. This device grants device 2
        // nothing until a test says so.
        velorn::test::grant_files(grants_dir.path(), 1, key_of(1));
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
        return velorn::test::wait_transfer_state(events, dir, offer, states);
    }
    std::vector<std::filesystem::path> leftovers() { return velorn::test::parts_below(downloads.path()); }

    static velorn::core::grants::Key32 key_of(std::int64_t device) { return velorn::test::device_key(device); }
    // A session with the device, proving its key, kept for the case.
    std::shared_ptr<velorn::test::FakeLink> link_to(std::int64_t device) {
        auto link = velorn::test::proving_link(device);
        std::lock_guard lock(mutex);
        links.push_back(link);
        return link;
    }
    // The peer playing the opening end of `p` is granted Files here, on a session proving its key.
    void grant_peer(velorn::test::ChannelPair& p, std::int64_t device) {
        p.link_of_b = link_to(device);
        velorn::test::grant_files(grants_dir.path(), device, key_of(device));
    }
    // A raw end playing device `device`, which opened a channel to this side and was accepted as
    // `name`, granted Files here on a session proving its key. With `session_names_peer` the channel's
    // session names the peer too. None (and a failure) where the channel refuses the peer.
    struct JoinedPeer {
        JoinedPeer(std::shared_ptr<session::ChanHandler> mine) : pair(raw, std::move(mine), 5) {}
        std::shared_ptr<velorn::test::RecordingEnd> raw = std::make_shared<velorn::test::RecordingEnd>(3);
        velorn::test::ChannelPair pair;
    };
    std::unique_ptr<JoinedPeer> join_raw(std::int64_t device, const std::string& name = "H", bool session_names_peer = false) {
        const session::PeerRecord peer{name, "linux", "", device};
        auto accepted = files_channel_service()->accept(peer, "");
        if (!accepted) {
            ADD_FAILURE() << "device " << device << " was not accepted";
            return nullptr;
        }
        auto joined = std::make_unique<JoinedPeer>(std::shared_ptr<session::ChanHandler>(std::move(*accepted)));
        if (session_names_peer) joined->pair.peer_seen_by_b = peer;
        grant_peer(joined->pair, device);
        joined->pair.open();
        return joined;
    }

    velorn::test::TempDir src, downloads, grants_dir;
    velorn::test::EventLog events;
    std::vector<std::shared_ptr<velorn::test::FakeLink>> links;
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
    // Each file keeps its modification time (to the millisecond).
    struct stat from {}, to {};
    ASSERT_EQ(::stat((src / "set/sub/big.bin").c_str(), &from), 0);
    ASSERT_EQ(::stat((downloads / "set (1)/sub/big.bin").c_str(), &to), 0);
    EXPECT_EQ(to.st_mtim.tv_sec, from.st_mtim.tv_sec);
    EXPECT_EQ(to.st_mtim.tv_nsec / 1'000'000, from.st_mtim.tv_nsec / 1'000'000);
    EXPECT_EQ(files_start_transfer(1, 999'999), "files_no_transfer");
}

// Entries past 256 levels deep are no set anyone copies: an offer of them is dropped, since a tree
// that deep takes a descriptor per level to remove again.
TEST_F(FilesChannelTest, AnOfferNestedTooDeepIsDropped) {
    write_file(src / "x.txt", "x");
    ASSERT_TRUE(files_offer(2, {src / "x.txt"}));
    auto raw = pair->sink_of_a();
    const auto nested = [](std::uint32_t levels) {
        std::vector<OfferEntry> entries;
        for (std::uint32_t i = 1; i <= levels; ++i) entries.push_back(OfferEntry{i, i - 1, true, 0, 0, "d", {}});
        return entries;
    };
    (void)raw->send(3, 1, files_encode(Offer{6000, 1, nested(257)}));
    (void)raw->send(3, 1, files_encode(Offer{6001, 1, nested(256)}));
    wait_state("in", 6001, {"offered"});
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::ranges::count(offers, 6000u, &FileOffer::offer_id), 0);
    EXPECT_EQ(std::ranges::count(offers, 6001u, &FileOffer::offer_id), 1);
}

// A peer that never answers this device's offers (it can ask for one at every hand-over of copied
// files) holds no more than 64 of them: the oldest are cancelled "too_many", and it hears so. Offers
// it is reading by ranges (a lazy paste) go only once every older one has started.
TEST_F(FilesChannelTest, OffersAPeerLeavesUnansweredAreBounded) {
    struct Case {
        const char* what;
        std::size_t read;       // the first offers the peer reads a range of
        std::size_t made;       // offers made in all
        std::size_t first_cut;  // the cancelled are the offers [first_cut, first_cut + made - 64)
    };
    const std::vector<Case> cases = {
        {"none read", 0, 70, 0},
        {"the oldest read", 1, 65, 1},
        {"two read", 2, 68, 2},
        {"every older one read", 64, 65, 0},
    };
    write_file(src / "x.txt", "x");
    std::int64_t device = 9;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++device;
        auto hostile = join_raw(device);
        ASSERT_TRUE(hostile);
        std::vector<std::uint32_t> ids;
        const auto offer = [&] {
            auto id = files_offer(device, {src / "x.txt"});
            ASSERT_TRUE(id) << id.error();
            ids.push_back(*id);
        };
        for (std::size_t i = 0; i < c.read; ++i) offer();
        for (std::size_t i = 0; i < c.read; ++i) hostile->raw->send(files_encode(RangeReq{ids[i], static_cast<std::uint32_t>(i), 1, 0, 1}));
        ASSERT_TRUE(hostile->raw->wait([&](const auto& ms) {
            std::size_t answered = 0;
            for (const auto& m : ms)
                if (auto rs = files_decode(m))
                    for (const auto& r : *rs)
                        if (const auto* d = std::get_if<RangeData>(&r); d && d->error.empty()) ++answered;
            return answered == c.read;
        }));
        while (ids.size() < c.made) offer();
        std::size_t live = 0;
        for (const auto& r : files_transfers_list())
            if (r.device_id == device && r.dir == "out" && (r.state == "offered" || r.state == "running")) ++live;
        EXPECT_EQ(live, 64u);
        const std::set<std::uint32_t> expected(ids.begin() + c.first_cut, ids.begin() + c.first_cut + (c.made - 64));
        std::set<std::uint32_t> cancelled;
        EXPECT_TRUE(hostile->raw->wait([&](const auto& ms) {
            cancelled.clear();
            for (const auto& m : ms)
                if (auto rs = files_decode(m))
                    for (const auto& r : *rs)
                        if (const auto* x = std::get_if<Cancel>(&r); x && x->reason == "too_many") cancelled.insert(x->offer_id);
            return cancelled.size() >= expected.size();
        }));
        EXPECT_EQ(cancelled, expected);
        EXPECT_EQ(wait_state("out", *expected.begin(), {"error"})["error"], "too_many");
        hostile->pair.close();
    }
}

// The process's mapped memory (VmSize) in KiB.
std::uint64_t mapped_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7));
    return 0;
}

// Each accepted offer is sent on a thread of its own: once it has ended, its stack goes back, so a
// peer that accepts every offer (one a hand-over) does not pile up a stack per offer.
TEST_F(FilesChannelTest, EndedSendersLeaveNoStacksBehind) {
    write_file(src / "x.txt", "x");
    const auto send_one = [&] {
        auto offer = files_offer(2, {src / "x.txt"});
        ASSERT_TRUE(offer) << offer.error();
        wait_state("in", *offer, {"offered"});
        ASSERT_FALSE(files_start_transfer(1, *offer));
        EXPECT_EQ(wait_state("out", *offer, {"done", "error"})["state"], "done");
        std::filesystem::remove_all(downloads.path());
        std::filesystem::create_directories(downloads.path());
    };
    for (int i = 0; i < 8; ++i) send_one();
    const auto before = mapped_kib();
    for (int i = 0; i < 100; ++i) send_one();
    // A thread's stack is 2 MiB: 100 kept would map 200 MiB more (the bound leaves room for one more
    // malloc arena of 64 MiB meanwhile).
    EXPECT_LT(mapped_kib(), before + 96 * 1024) << before;
}

// A set of more files than the process may hold open at once arrives whole: the receiver keeps no
// descriptor open per waiting file.
TEST_F(FilesChannelTest, ASetOfMoreFilesThanOpenDescriptorsArrives) {
    constexpr int k_files = 600;
    for (int i = 0; i < k_files; ++i) write_file(src / fmt::format("many/f{}.txt", i), fmt::format("file {}", i));
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const auto open_now = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
    struct rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(open_now + 200);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    auto offer = files_offer(2, {src / "many"});
    ASSERT_TRUE(offer) << offer.error();
    wait_state("in", *offer, {"offered"});
    const auto started = files_start_transfer(1, *offer);
    if (started) ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_EQ(started, std::nullopt);
    const auto in = wait_state("in", *offer, {"done", "error", "cancelled"});
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(in["state"], "done") << in.dump();
    for (int i = 0; i < k_files; i += 97) EXPECT_EQ(read_file(downloads / fmt::format("many/f{}.txt", i)), fmt::format("file {}", i));
    EXPECT_TRUE(leftovers().empty());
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

// A pipe put in an offered file's place is never opened: a range read of it and the transfer fail at
// once instead of waiting for a writer.
TEST_F(FilesChannelTest, AFileSwappedForAPipeAfterTheOfferFailsAtOnce) {
    // One offer read by ranges, one sent whole.
    std::vector<std::uint32_t> offers_made;
    for (const char* name : {"read.txt", "sent.txt"}) {
        write_file(src / name, "version one");
        auto offer = files_offer(2, {src / name});
        ASSERT_TRUE(offer);
        wait_state("in", *offer, {"offered"});
        std::filesystem::remove(src / name);
        ASSERT_EQ(::mkfifo((src / name).c_str(), 0600), 0);
        offers_made.push_back(*offer);
    }
    std::optional<std::string> range_error;
    EXPECT_TRUE(velorn::test::ends_without_a_writer(src / "read.txt", [&] {
        auto part = files_receive(1, offers_made[0], 1, 0, 5, std::chrono::seconds(30));
        if (!part) range_error = part.error().kind;
    }));
    EXPECT_EQ(range_error, "io");
    EXPECT_TRUE(velorn::test::ends_without_a_writer(src / "sent.txt", [&] {
        EXPECT_FALSE(files_start_transfer(1, offers_made[1]));
        EXPECT_EQ(wait_state("out", offers_made[1], {"done", "error"})["error"], "local_read");
    }));
}

// Sets of two peers that carry the same offer and entry numbers are received into one folder at once.
TEST_F(FilesChannelTest, TwoPeersSetsWithTheSameNumbersArriveSideBySide) {
    write_file(src / "a.txt", "from A");
    auto offer = files_offer(2, {src / "a.txt"});
    ASSERT_TRUE(offer);
    wait_state("in", *offer, {"offered"});
    // The second peer is device 9, joined raw, offering under the same numbers.
    auto second = join_raw(9, "B", /*session_names_peer=*/true);
    ASSERT_TRUE(second);
    second->raw->send(files_encode(Offer{*offer, 1, {OfferEntry{1, 0, false, 6, 0, "b.txt", {}}}}));
    ASSERT_TRUE(events.wait([&](const std::vector<json>& es) {
        return std::ranges::any_of(es, [&](const json& e) { return e["deviceId"] == 9 && e["offerId"] == *offer; });
    }));
    EXPECT_EQ(files_start_transfer(9, *offer), std::nullopt);
    EXPECT_EQ(files_start_transfer(1, *offer), std::nullopt);
    EXPECT_EQ(wait_state("in", *offer, {"done", "error"})["state"], "done");
    EXPECT_EQ(read_file(downloads / "a.txt"), "from A");
    files_cancel(9, *offer, std::nullopt);
    second->pair.close();
}

// Offer numbers start again with each run of the sender: the hidden part a crashed run of this
// application left under a set's name does not fail the set, another program's file there does.
TEST_F(FilesChannelTest, APartLeftByACrashFreesItsNameAndAForeignOneIsKept) {
    write_file(src / "report.txt", "report");
    const std::string dead = "00000000-0000-0000-0000-000000000000 1 1";
    for (const bool crashed : {true, false}) {
        SCOPED_TRACE(crashed);
        auto offer = files_offer(2, {src / "report.txt"});
        ASSERT_TRUE(offer);
        wait_state("in", *offer, {"offered"});
        const auto left = downloads / fmt::format(".velorn-1-{}-1.part", *offer);
        write_file(left, "cut short");
        if (crashed && ::setxattr(left.c_str(), "user.velorn.part-owner", dead.data(), dead.size(), 0) != 0)
            GTEST_SKIP() << "no user attributes here";
        const auto started = files_start_transfer(1, *offer);
        if (crashed) {
            EXPECT_EQ(started, std::nullopt);
            EXPECT_EQ(wait_state("in", *offer, {"done", "error"})["state"], "done");
            EXPECT_EQ(read_file(downloads / "report.txt"), "report");
            EXPECT_LT(::getxattr((downloads / "report.txt").c_str(), "user.velorn.part-owner", nullptr, 0), 0);
            EXPECT_FALSE(std::filesystem::exists(left));
        } else {
            EXPECT_EQ(started, "files_failed");
            EXPECT_EQ(read_file(left), "cut short");
            files_cancel(1, *offer, std::nullopt);
        }
    }
}

// A finished part keeps the owner mark until it has its name: a crash before the move leaves a marked
// part, which a later set frees, never an unmarked one that holds its name for good.
TEST_F(FilesChannelTest, AFinishedPartStaysMarkedUntilItTakesItsName) {
    write_file(src / "note.txt", "note");
    std::optional<std::string> at_move;
    int err = 0;
    auto hooks = files_hooks();
    hooks.before_move = [&](const std::filesystem::path& part) {
        const auto mark = owner_mark_of(part);
        if (mark) {
            at_move = *mark;
        } else {
            err = mark.error();
        }
    };
    files_set_hooks(hooks);
    auto offer = files_offer(2, {src / "note.txt"});
    ASSERT_TRUE(offer);
    wait_state("in", *offer, {"offered"});
    ASSERT_FALSE(files_start_transfer(1, *offer));
    EXPECT_EQ(wait_state("in", *offer, {"done", "error"})["state"], "done");
    if (!at_move && err == ENOTSUP) GTEST_SKIP() << "no user attributes on " << downloads.path();
    EXPECT_EQ(at_move, velorn::core::fs::this_process_mark()) << std::strerror(err);
    EXPECT_EQ(read_file(downloads / "note.txt"), "note");
    EXPECT_LT(::getxattr((downloads / "note.txt").c_str(), "user.velorn.part-owner", nullptr, 0), 0);
}

// A slow local flush of a finished file (a large file to a slow disk) is no silence of the sender:
// neither the receiver's idle watcher nor the sender, whose next file waits meanwhile, fails the set.
TEST_F(FilesChannelTest, ASlowFlushOfAFinishedFileIsNoSilence) {
    write_file(src / "first.bin", std::string(200 * 1024, 'a'));
    write_file(src / "second.bin", std::string(3 * 1024 * 1024, 'b'));
    std::atomic<int> moves{0};
    auto hooks = files_hooks();
    // An idle bound a loaded machine's pauses between chunks stay well under, and a flush well past it.
    hooks.idle_timeout = std::chrono::seconds(1);
    // The disk's own slowness, not a wait for another thread.
    hooks.before_move = [&](const std::filesystem::path&) {
        if (moves++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    };
    files_set_hooks(hooks);
    auto offer = files_offer(2, {src / "first.bin", src / "second.bin"});
    ASSERT_TRUE(offer);
    wait_state("in", *offer, {"offered"});
    ASSERT_FALSE(files_start_transfer(1, *offer));
    const auto in = wait_state("in", *offer, {"done", "error", "cancelled"});
    EXPECT_EQ(in["state"], "done") << in.dump();
    EXPECT_EQ(wait_state("out", *offer, {"done", "error", "cancelled"})["state"], "done");
    EXPECT_EQ(read_file(downloads / "second.bin").size(), 3u * 1024 * 1024);
    EXPECT_EQ(moves.load(), 2);
}

// The reasons of the cancels among a raw end's messages, by offer.
std::map<std::uint32_t, std::string> cancels_heard(const std::vector<std::vector<std::uint8_t>>& messages) {
    std::map<std::uint32_t, std::string> out;
    for (const auto& m : messages)
        if (auto recs = files_decode(m))
            for (const auto& r : *recs)
                if (const auto* c = std::get_if<Cancel>(&r)) out[c->offer_id] = c->reason;
    return out;
}

// A sender that goes quiet after its first chunk does not hold the accepted set for ever: it fails
// "timeout", its parts go and the sender hears it.
TEST_F(FilesChannelTest, AnAcceptedSetWhoseSenderGoesQuietTimesOut) {
    auto hooks = files_hooks();
    hooks.idle_timeout = std::chrono::milliseconds(200);
    files_set_hooks(hooks);
    auto peer = join_raw(9);
    ASSERT_TRUE(peer);
    const std::uint32_t id = 830;
    peer->raw->send(files_encode(Offer{id, 1, {{1, 0, false, 500, 0, "q1", {}}, {2, 0, false, 500, 0, "q2", {}}}}));
    wait_state("in", id, {"offered"});
    ASSERT_FALSE(files_start_transfer(9, id));
    peer->raw->send(files_encode(Chunk{id, 1, 0, {'y'}}));
    const auto end = wait_state("in", id, {"done", "error", "cancelled"});
    EXPECT_EQ(end["state"], "error");
    EXPECT_EQ(end["error"], "timeout");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(peer->raw->wait([&](const auto& ms) { return cancels_heard(ms).contains(id); }));
    EXPECT_EQ(cancels_heard(peer->raw->messages())[id], "timeout");
    peer->pair.close();
}

// Taking the peer's Files grant back ends what it has under way here, not only its next offer: a set
// it is pushing stops with its part removed, a set read by ranges fails its read, one waiting for this
// user can no longer be started, and the peer hears "not_granted" for each. Bytes it sends after that
// land nowhere. Another peer's set goes on. The sets come on the channel this device opened to send
// the peer a file of its own, which the consent ledger (it closes the peer's channels) does not hold.
TEST_F(FilesChannelTest, TakingTheFilesGrantBackEndsThePeersSets) {
    files_install_grant_watch();
    auto raw = std::make_shared<velorn::test::RecordingEnd>(3);
    auto opened = std::make_shared<std::unique_ptr<velorn::test::ChannelPair>>();
    auto hooks = files_hooks();
    hooks.open = [this, raw, opened, base = hooks.open](std::int64_t device, std::shared_ptr<session::ChanHandler> handler)
        -> chan::ChanResult<velorn::core::link::chan::fs::OpenedChannel> {
        if (device != 9) return base(device, std::move(handler));
        *opened = std::make_unique<velorn::test::ChannelPair>(handler, raw, 5);
        (*opened)->link_of_a = link_to(9);
        (*opened)->open();
        return velorn::core::link::chan::fs::OpenedChannel{(*opened)->sink_of_a(), 5};
    };
    files_set_hooks(hooks);
    velorn::test::grant_files(grants_dir.path(), 9, key_of(9));
    write_file(src / "mine.txt", "mine");
    auto mine = files_offer(9, {src / "mine.txt"});
    ASSERT_TRUE(mine) << mine.error();
    write_file(src / "four", "abcd");
    const auto hash = *blake3_file(src / "four");
    const std::uint32_t pushed = 840, lazy = 841, waiting = 842;
    const auto offer = [&](std::uint32_t id) {
        raw->send(files_encode(Offer{id, 1, {{1, 0, false, 4, 0, fmt::format("g{}.bin", id), hash}}}));
        wait_state("in", id, {"offered"});
    };
    offer(pushed);
    offer(lazy);
    ASSERT_FALSE(files_start_transfer(9, pushed));
    raw->send(files_encode(Chunk{pushed, 1, 0, {'a', 'b'}}));
    // The channel takes the peer's records in order: once the next offer is in, so are the bytes.
    offer(waiting);
    files_mark_lazy(9, lazy);
    auto read = files_receive_ask(9, lazy, 1, 0, 4);
    ASSERT_TRUE(read);
    // The other peer's set, under way meanwhile, is not this peer's grant's business.
    write_file(src / "other.bin", std::string(64 * 1024, 'o'));
    auto other = files_offer(2, {src / "other.bin"});
    ASSERT_TRUE(other) << other.error();
    wait_state("in", *other, {"offered"});

    velorn::test::take_back_grant(9);
    velorn::core::grants::emit_grants_changed(9);

    for (const auto id : {pushed, lazy, waiting}) {
        SCOPED_TRACE(id);
        const auto end = wait_state("in", id, {"done", "error", "cancelled"});
        EXPECT_EQ(end["state"], "error");
        EXPECT_EQ(end["error"], "not_granted");
    }
    const auto answer = files_receive_wait(*read, std::chrono::seconds(10));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "not_granted");
    EXPECT_EQ(files_start_transfer(9, waiting), "files_no_transfer");
    EXPECT_TRUE(raw->wait([&](const auto& ms) {
        const auto heard = cancels_heard(ms);
        return heard.contains(pushed) && heard.contains(lazy) && heard.contains(waiting);
    }));
    for (const auto id : {pushed, lazy, waiting}) EXPECT_EQ(cancels_heard(raw->messages())[id], "not_granted") << id;
    raw->send(files_encode(Chunk{pushed, 1, 2, {'c', 'd'}}));
    raw->send(files_encode(FileEnd{pushed, 1}));
    // A further offer is refused; once the peer hears so, the records before it were taken too.
    const std::uint32_t after = 843;
    raw->send(files_encode(Offer{after, 1, {{1, 0, false, 4, 0, "after.bin", hash}}}));
    EXPECT_TRUE(raw->wait([&](const auto& ms) { return cancels_heard(ms).contains(after); }));
    ASSERT_FALSE(files_start_transfer(1, *other));
    EXPECT_EQ(wait_state("in", *other, {"done", "error", "cancelled"})["state"], "done");
    EXPECT_EQ(read_file(downloads / "other.bin").size(), 64u * 1024);
    for (const auto id : {pushed, lazy, waiting}) EXPECT_FALSE(std::filesystem::exists(downloads / fmt::format("g{}.bin", id)));
    EXPECT_TRUE(leftovers().empty());
    (*opened)->close();
}

// A receiver that accepts a set and then takes nothing more does not hold its sending thread for
// ever: the sent record fails "timeout" and the receiver hears it.
TEST_F(FilesChannelTest, ASetWhoseReceiverTakesNothingMoreTimesOut) {
    auto hooks = files_hooks();
    hooks.send_stall_timeout = std::chrono::milliseconds(200);
    files_set_hooks(hooks);
    write_file(src / "big.bin", std::string(4 * 1024 * 1024, 'z'));
    auto peer = join_raw(9);
    ASSERT_TRUE(peer);
    peer->pair.hold_b_to_a(true);
    auto offer = files_offer(9, {src / "big.bin"});
    ASSERT_TRUE(offer) << offer.error();
    peer->raw->send(files_encode(Accept{*offer}));
    const auto end = wait_state("out", *offer, {"done", "error", "cancelled"});
    peer->pair.hold_b_to_a(false);
    EXPECT_EQ(end["state"], "error");
    EXPECT_EQ(end["error"], "timeout");
    EXPECT_TRUE(peer->raw->wait([&](const auto& ms) { return cancels_heard(ms).contains(*offer); }));
    EXPECT_EQ(cancels_heard(peer->raw->messages())[*offer], "timeout");
    peer->pair.close();
}

// A receiver's FINISHED before every byte of a pushed set was sent is no delivery: the sender's
// record ends "proto", never "done", and the receiver hears it.
TEST_F(FilesChannelTest, AFinishedBeforeTheSetWasSentIsNotDone) {
    write_file(src / "big.bin", std::string(4 * 1024 * 1024, 'z'));
    auto peer = join_raw(9);
    ASSERT_TRUE(peer);
    // The chunks wait on the line, so no more than the send buffer of them leaves before the FINISHED.
    peer->pair.hold_b_to_a(true);
    auto offer = files_offer(9, {src / "big.bin"});
    ASSERT_TRUE(offer) << offer.error();
    std::vector<std::uint8_t> both = files_encode(Accept{*offer});
    const auto finished = files_encode(Finished{*offer});
    both.insert(both.end(), finished.begin(), finished.end());
    peer->raw->send(both);
    const auto end = wait_state("out", *offer, {"done", "error", "cancelled"});
    peer->pair.hold_b_to_a(false);
    EXPECT_EQ(end["state"], "error");
    EXPECT_EQ(end["error"], "proto");
    EXPECT_TRUE(peer->raw->wait([&](const auto& ms) { return cancels_heard(ms).contains(*offer); }));
    EXPECT_EQ(cancels_heard(peer->raw->messages())[*offer], "proto");
    peer->pair.close();
}

// The download folder keeps trading places with a link to a folder outside it while sets arrive:
// nothing is ever made or written there.
TEST_F(FilesChannelTest, ADownloadFolderSwappedForALinkIsNeverWrittenThrough) {
    velorn::test::TempDir outside;
    write_file(src / "f.txt", "inside");
    write_file(src / "set/g.txt", "in a folder");
    std::filesystem::create_directories(downloads / "sw");
    auto hooks = files_hooks();
    hooks.download_dir = [this] { return std::optional<std::filesystem::path>(downloads / "sw"); };
    files_set_hooks(hooks);
    {
        auto swap = velorn::test::LinkSwap::start(downloads.path(), "sw", outside.path());
        ASSERT_TRUE(swap);
        for (int i = 0; i < 200; ++i) {
            auto offer = files_offer(2, {src / "f.txt", src / "set"});
            ASSERT_TRUE(offer) << offer.error();
            wait_state("in", *offer, {"offered"});
            if (files_start_transfer(1, *offer)) files_cancel(1, *offer, std::nullopt);
            wait_state("in", *offer, {"done", "error", "cancelled"});
            ASSERT_TRUE(std::filesystem::is_empty(outside.path())) << "attempt " << i;
        }
    }
    // Still, the set arrives where the folder is.
    std::filesystem::remove_all(downloads / "sw");
    std::filesystem::create_directories(downloads / "sw");
    auto offer = files_offer(2, {src / "f.txt", src / "set"});
    ASSERT_TRUE(offer) << offer.error();
    wait_state("in", *offer, {"offered"});
    EXPECT_FALSE(files_start_transfer(1, *offer));
    EXPECT_EQ(wait_state("in", *offer, {"done", "error", "cancelled"})["state"], "done");
    EXPECT_EQ(read_file(downloads / "sw/f.txt"), "inside");
    EXPECT_EQ(read_file(downloads / "sw/set/g.txt"), "in a folder");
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

// A peer's cancel reason is its own text: the row gets it as it gets a name from outside, cut and
// with the characters that would reorder, hide or break the line written as their codes.
TEST_F(FilesChannelTest, APeersCancelReasonReachesThePageCutAndCoded) {
    auto hostile = join_raw(9);
    ASSERT_TRUE(hostile);
    (void)hostile->pair.sink_of_a()->send(5, 1, files_encode(Offer{7, 1, {OfferEntry{1, 0, false, 4, 0, "a.txt", {}}}}));
    wait_state("in", 7, {"offered"});

    std::string reason = "fake\u202Edone\nsaved to /home\r\u2066";
    while (reason.size() < 64 * 1024) reason += "\u202E\nA";
    (void)hostile->pair.sink_of_a()->send(5, 1, files_encode(Cancel{7, reason}));
    const auto ended = wait_state("in", 7, {"error", "cancelled"});
    EXPECT_EQ(ended["state"], "error");
    const auto shown = ended["error"].get<std::string>();
    EXPECT_TRUE(shown.starts_with("fake<U+202E>done<U+000A>saved to /home<U+000D><U+2066>")) << shown;
    EXPECT_TRUE(shown.ends_with("\u2026")) << shown;
    EXPECT_LE(velorn::char_count(shown), k_error_chars + 1);
    for (const auto* hidden : {"\u202E", "\u2066", "\n", "\r"})
        EXPECT_EQ(shown.find(hidden), std::string::npos) << shown;
    // The list the page reads on opening gives the same text.
    for (const auto& r : files_transfers_list())
        if (r.device_id == 9 && r.offer_id == 7) {
            EXPECT_EQ(transfer_json(r)["error"], shown);
        }
    // A reason of this system's own words passes as it is.
    (void)hostile->pair.sink_of_a()->send(5, 1, files_encode(Offer{8, 1, {OfferEntry{1, 0, false, 4, 0, "b.txt", {}}}}));
    wait_state("in", 8, {"offered"});
    (void)hostile->pair.sink_of_a()->send(5, 1, files_encode(Cancel{8, "hash_mismatch"}));
    EXPECT_EQ(wait_state("in", 8, {"error"})["error"], "hash_mismatch");
    hostile->pair.close();
}

// A set that ends before its files arrive leaves no folders behind: a peer cannot litter the
// download folder with empty trees by offering them and cancelling.
TEST_F(FilesChannelTest, ACancelledSetTakesItsEmptyFoldersAlong) {
    write_file(src / "set/sub/big.bin", std::string(4 * 1024 * 1024, 'z'));
    std::filesystem::create_directories(src / "set/empty/inner");
    auto offer = files_offer(2, {src / "set"});
    ASSERT_TRUE(offer);
    wait_state("in", *offer, {"offered"});
    pair->hold_b_to_a(true);
    ASSERT_FALSE(files_start_transfer(1, *offer));
    EXPECT_TRUE(std::filesystem::exists(downloads / "set/empty/inner"));
    files_cancel(1, *offer, std::string("in"));
    EXPECT_EQ(wait_state("in", *offer, {"cancelled", "done"})["state"], "cancelled");
    pair->hold_b_to_a(false);
    EXPECT_TRUE(std::filesystem::is_empty(downloads.path()));
}

// Local names that are not UTF-8 go out with U+FFFD, which the peer can take; two of them that would
// go out alike in one folder (or at the top of the set) are told apart, so that neither replaces the
// other where the set lands.
TEST_F(FilesChannelTest, LocalNamesThatGoOutAlikeAreToldApart) {
    write_file(src / "set/a\xff.txt", "first");
    write_file(src / "set/a\xfe.txt", "second");
    write_file(src / "set/a\xef\xbf\xbd.txt", "third");  // already "a\uFFFD.txt" here
    write_file(src / "x/b\xff", "top one");
    write_file(src / "y/b\xfe", "top two");
    auto offer = files_offer(2, {src / "set", src / "x/b\xff", src / "y/b\xfe"});
    ASSERT_TRUE(offer) << offer.error();
    wait_state("in", *offer, {"offered"});
    std::map<std::uint32_t, std::set<std::string>> names;  // parent -> names sent
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(offers.size(), 1u);
        ASSERT_EQ(offers[0].entries.size(), 6u);
        for (const auto& e : offers[0].entries) {
            EXPECT_TRUE(velorn::is_utf8(e.name)) << e.name;
            EXPECT_TRUE(names[e.parent].insert(e.name).second) << "sent twice: " << e.name;
        }
    }
    EXPECT_FALSE(files_start_transfer(1, *offer));
    EXPECT_EQ(wait_state("in", *offer, {"done", "error", "cancelled"})["state"], "done");
    std::multiset<std::string> arrived;
    for (const auto& e : std::filesystem::recursive_directory_iterator(downloads.path()))
        if (e.is_regular_file()) arrived.insert(read_file(e.path()));
    EXPECT_EQ(arrived, (std::multiset<std::string>{"first", "second", "third", "top one", "top two"}));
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

    // Contents that do not fit the offer: more bytes than the entry declared, an entry id it never
    // offered, an offset that skips ahead. Each fails the transfer and leaves nothing behind.
    struct Case {
        const char* what;
        std::uint32_t offer;
        Chunk chunk;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"more than declared", 5002, Chunk{5002, 1, 0, std::vector<std::uint8_t>(5, 'y')}, "hash_mismatch"},
        {"an entry not offered", 5003, Chunk{5003, 7, 0, {'y'}}, "proto"},
        {"an offset ahead", 5004, Chunk{5004, 1, 2, {'y'}}, "hash_mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OfferEntry four{1, 0, false, 4, 0, fmt::format("f{}.bin", c.offer), {}};
        (void)raw->send(3, 1, files_encode(Offer{c.offer, 1, {four}}));
        wait_state("in", c.offer, {"offered"});
        ASSERT_FALSE(files_start_transfer(1, c.offer));
        (void)raw->send(3, 1, files_encode(c.chunk));
        const auto end = wait_state("in", c.offer, {"done", "error"});
        EXPECT_EQ(end["state"], "error");
        EXPECT_EQ(end["error"], c.error);
        EXPECT_FALSE(std::filesystem::exists(downloads / fmt::format("f{}.bin", c.offer)));
    }
    EXPECT_TRUE(leftovers().empty());
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 4096) % 251);
    return s;
}

std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Lazy paste: the receiver reads the offered file by ranges without accepting it, checks the whole
// against the offer's digest, and its final word reaches the sender: done, or the failure.
// The folder of an offered file is swapped for a link to a folder outside after the offer: neither a
// range read nor a pushed set sends the file the link leads to.
TEST_F(FilesChannelTest, AnOfferedFilesFolderSwappedForALinkSendsNothingFromOutside) {
    velorn::test::TempDir outside;
    write_file(src / "lazy/f.txt", "inside");
    write_file(src / "pushed/f.txt", "inside");
    write_file(outside / "f.txt", "SECRET");
    const auto swap = [&](const std::string& name) {
        std::filesystem::rename(src / name, src / (name + ".was"));
        std::filesystem::create_directory_symlink(outside.path(), src / name);
    };
    auto lazy = files_offer(2, {src / "lazy/f.txt"});
    ASSERT_TRUE(lazy) << lazy.error();
    wait_state("in", *lazy, {"offered"});
    files_mark_lazy(1, *lazy);
    wait_state("in", *lazy, {"running"});
    swap("lazy");
    auto part = files_receive(1, *lazy, 1, 0, 100);
    ASSERT_FALSE(part) << text_of(*part);
    EXPECT_EQ(part.error().kind, "io");

    auto pushed = files_offer(2, {src / "pushed/f.txt"});
    ASSERT_TRUE(pushed) << pushed.error();
    wait_state("in", *pushed, {"offered"});
    swap("pushed");
    EXPECT_FALSE(files_start_transfer(1, *pushed));
    EXPECT_EQ(wait_state("out", *pushed, {"done", "error", "cancelled"})["error"], "local_read");
    EXPECT_NE(wait_state("in", *pushed, {"done", "error", "cancelled"})["state"], "done");
}

TEST_F(FilesChannelTest, RangeReadsReceiveAnOfferLazily) {
    const auto content = pattern(2 * 1024 * 1024 + 512 * 1024 + 3);
    write_file(src / "movie.bin", content);
    write_file(src / "notes.txt", "notes");
    auto offer = files_offer(2, {src / "movie.bin"});
    ASSERT_TRUE(offer);
    wait_state("in", *offer, {"offered"});
    files_mark_lazy(1, *offer);
    const auto lazy = wait_state("in", *offer, {"running"});
    EXPECT_EQ(lazy["mode"], "lazy");
    EXPECT_EQ(lazy["needsStart"], false);
    Digest expected{};
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(offers.back().entries.size(), 1u);
        expected = offers.back().entries[0].hash;
    }

    // Chunks of exactly 1 MiB until the end, a 3 MiB ask answered with at most 1 MiB.
    std::string got;
    Blake3 hash;
    while (got.size() < content.size()) {
        auto part = files_receive(1, *offer, 1, got.size(), 3 * 1024 * 1024);
        ASSERT_TRUE(part) << part.error().text();
        ASSERT_FALSE(part->empty());
        ASSERT_LE(part->size(), k_max_range);
        hash.update(*part);
        got += text_of(*part);
    }
    EXPECT_EQ(got, content);
    EXPECT_EQ(hash.finish(), expected);
    auto at_end = files_receive(1, *offer, 1, content.size(), 10);
    ASSERT_TRUE(at_end);
    EXPECT_TRUE(at_end->empty());
    auto middle = files_receive(1, *offer, 1, 1000, 7);
    ASSERT_TRUE(middle);
    EXPECT_EQ(text_of(*middle), content.substr(1000, 7));

    // What this side can tell without asking: past the end, no such entry, no such offer.
    EXPECT_EQ(files_receive(1, *offer, 1, content.size() + 1, 10).error().kind, "proto");
    EXPECT_EQ(files_receive(1, *offer, 2, 0, 10).error().kind, "proto");
    EXPECT_EQ(files_receive(1, 999'999, 1, 0, 10).error().kind, "gone");

    files_publish_state(1, "in", *offer, "done", std::nullopt);
    files_transfer_remove(1, *offer);
    EXPECT_EQ(wait_state("out", *offer, {"done", "error", "cancelled"})["state"], "done");
    EXPECT_EQ(files_receive(1, *offer, 1, 0, 10).error().kind, "gone");

    // A lazy receive that fails to write tells the sender so; it is never reported done there.
    auto second = files_offer(2, {src / "notes.txt"});
    ASSERT_TRUE(second);
    wait_state("in", *second, {"offered"});
    files_mark_lazy(1, *second);
    ASSERT_TRUE(files_receive(1, *second, 1, 0, 5));
    files_publish_state(1, "in", *second, "error", std::string("disk_write_failed"));
    files_transfer_remove(1, *second);
    const auto out = wait_state("out", *second, {"done", "error", "cancelled"});
    EXPECT_EQ(out["state"], "error");
    EXPECT_EQ(out["error"], "disk_write_failed");
}

// A hostile peer asks the sender for what it never offered, and answers this side's reads with more
// than was asked or not at all.
TEST_F(FilesChannelTest, RangeReadsRefuseWhatWasNotOffered) {
    write_file(src / "secret.txt", "top secret");
    write_file(src / "dir/a.txt", "aaaa");
    write_file(src / "other.txt", "for the other peer");
    // The hostile peer is device 9, joined raw; the honest peer (device 2) got its own offer.
    ASSERT_TRUE(files_offer(2, {src / "secret.txt"}));
    auto hostile = join_raw(9, "H", /*session_names_peer=*/true);
    ASSERT_TRUE(hostile);
    auto offered = files_offer(9, {src / "dir"});
    ASSERT_TRUE(offered) << offered.error();
    const std::uint32_t secret_offer = *offered - 1;  // the honest peer's

    struct Case {
        const char* what;
        RangeReq req;
        std::string error;
        std::string data;
    };
    const std::vector<Case> cases = {
        {"an offer made to another device", {secret_offer, 1, 1, 0, 100}, "gone", ""},
        {"an offer never made", {77'777, 2, 1, 0, 100}, "gone", ""},
        {"an entry not in the offer", {*offered, 3, 99, 0, 100}, "proto", ""},
        {"a folder entry", {*offered, 4, 1, 0, 100}, "proto", ""},
        {"a range past the end", {*offered, 5, 2, 5, 1}, "proto", ""},
        {"a huge length", {*offered, 6, 2, 1, 0xffff'ffff}, "", "aaa"},
        {"a read at the end", {*offered, 7, 2, 4, 100}, "", ""},
    };
    for (const auto& c : cases) hostile->raw->send(files_encode(c.req));
    std::map<std::uint32_t, RangeData> answers;
    ASSERT_TRUE(hostile->raw->wait([&](const std::vector<std::vector<std::uint8_t>>& ms) {
        answers.clear();
        for (const auto& m : ms)
            if (auto rs = files_decode(m))
                for (auto& r : *rs)
                    if (auto* d = std::get_if<RangeData>(&r)) answers[d->req] = *d;
        return answers.size() == cases.size();
    }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(answers[c.req.req].error, c.error);
        EXPECT_EQ(std::string(answers[c.req.req].data.begin(), answers[c.req.req].data.end()), c.data);
    }

    // This side reads from the hostile peer's offer: an answer longer than asked is refused, an
    // answer never sent times out.
    OfferEntry e{1, 0, false, 10, 0, "ten.bin", {}};
    hostile->raw->send(files_encode(Offer{6000, 1, {e}}));
    wait_state("in", 6000, {"offered"});
    const auto asked_before = hostile->raw->messages().size();
    std::thread answerer([&] {
        std::optional<RangeReq> q;
        hostile->raw->wait([&](const std::vector<std::vector<std::uint8_t>>& ms) {
            for (std::size_t i = asked_before; i < ms.size(); ++i)
                if (auto rs = files_decode(ms[i]))
                    for (auto& r : *rs)
                        if (auto* x = std::get_if<RangeReq>(&r)) q = *x;
            return q.has_value();
        });
        if (q) hostile->raw->send(files_encode(RangeData{6000, q->req, {}, std::vector<std::uint8_t>(11, 'x')}));
    });
    auto too_long = files_receive(9, 6000, 1, 0, 10);
    answerer.join();
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind, "proto");
    EXPECT_EQ(files_receive(9, 6000, 1, 0, 10, std::chrono::milliseconds(50)).error().kind, "timeout");
    // A stray answer for a request that nobody waits on changes nothing.
    hostile->raw->send(files_encode(RangeData{6000, 123'456, {}, {'z'}}));
    hostile->pair.close();
    EXPECT_EQ(files_receive(9, 6000, 1, 0, 10).error().kind, "gone");
}

// A hostile peer (device 9, joined raw) floods this side with offers: sizes that overflow are
// dropped, at most 64 offers wait for the user (the next is refused "too_many"), and of the ended
// transfers only the newest 32 records stay.
TEST_F(FilesChannelTest, OfferFloodsAreBoundedAndEndedRecordsDoNotStay) {
    auto hostile = join_raw(9);
    ASSERT_TRUE(hostile);
    auto offer_of = [](std::uint32_t id, std::vector<OfferEntry> entries) { return files_encode(Offer{id, 1, std::move(entries)}); };
    const auto one = [](std::uint32_t id, std::uint64_t size, std::string name) {
        return OfferEntry{id, 0, false, size, 0, std::move(name), {}};
    };

    const std::uint64_t half = std::uint64_t{1} << 63;
    (void)hostile->pair.sink_of_a()->send(5, 1, offer_of(1, {one(1, half, "a"), one(2, half, "b")}));
    (void)hostile->pair.sink_of_a()->send(5, 1, offer_of(2, {one(1, half - 1, "a"), one(2, half, "b")}));
    EXPECT_EQ(wait_state("in", 2, {"offered"})["totalBytes"], std::numeric_limits<std::uint64_t>::max());
    for (std::uint32_t id = 100; id < 163; ++id) (void)hostile->pair.sink_of_a()->send(5, 1, offer_of(id, {one(1, 1, "x")}));
    wait_state("in", 162, {"offered"});
    (void)hostile->pair.sink_of_a()->send(5, 1, offer_of(163, {one(1, 1, "x")}));
    ASSERT_TRUE(hostile->raw->wait([&](const auto& m) { return cancels_heard(m).contains(163); }));
    EXPECT_EQ(cancels_heard(hostile->raw->messages()), (std::map<std::uint32_t, std::string>{{163, "too_many"}}));
    auto list = files_transfers_list();
    EXPECT_EQ(list.size(), 64u);
    EXPECT_EQ(std::ranges::count(list, 1u, &TransferRecord::offer_id), 0);
    EXPECT_EQ(std::ranges::count(list, 163u, &TransferRecord::offer_id), 0);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(offers.size(), 64u);
    }

    // One offer the user declines makes room for the next.
    files_cancel(9, 2, "in");
    (void)hostile->pair.sink_of_a()->send(5, 1, offer_of(164, {one(1, 1, "x")}));
    wait_state("in", 164, {"offered"});

    // The peer withdraws the rest: 65 ended transfers, of which the newest 32 stay listed.
    for (std::uint32_t id = 100; id <= 164; ++id) (void)hostile->pair.sink_of_a()->send(5, 1, files_encode(Cancel{id, ""}));
    wait_state("in", 164, {"cancelled"});
    std::set<std::uint32_t> kept, newest = {164};
    for (std::uint32_t id = 132; id <= 162; ++id) newest.insert(id);
    for (const auto& r : files_transfers_list()) {
        EXPECT_EQ(r.state, "cancelled");
        kept.insert(r.offer_id);
    }
    EXPECT_EQ(kept, newest);
    hostile->pair.close();
}

// The offers waiting for the user are counted per device: a peer that fills its share (device 9)
// leaves another's (device 12) offers standing, and only its own next offer is refused.
TEST_F(FilesChannelTest, OnePeersWaitingOffersNeverRefuseAnothers) {
    const auto offer = [](JoinedPeer& r, std::uint32_t id) {
        r.raw->send(files_encode(Offer{id, 1, {OfferEntry{1, 0, false, 1, 0, "x", {}}}}));
    };
    const auto refused = [](const std::vector<std::vector<std::uint8_t>>& messages, std::uint32_t id) {
        for (const auto& m : messages)
            if (auto recs = files_decode(m))
                for (const auto& rec : *recs)
                    if (auto* c = std::get_if<Cancel>(&rec); c && c->offer_id == id && c->reason == "too_many") return true;
        return false;
    };
    const auto offered = [&](std::int64_t device, std::uint32_t id) {
        return events.wait([&](const std::vector<json>& es) {
            return std::ranges::any_of(es, [&](const json& e) {
                return e["deviceId"] == device && e["offerId"] == id && e["dir"] == "in" && e["state"] == "offered";
            });
        });
    };
    auto flood = join_raw(9, "H", /*session_names_peer=*/true);
    ASSERT_TRUE(flood);
    for (std::uint32_t id = 1; id <= 64; ++id) offer(*flood, id);
    ASSERT_TRUE(offered(9, 64));
    auto other = join_raw(12, "H", /*session_names_peer=*/true);
    ASSERT_TRUE(other);
    offer(*other, 1);
    EXPECT_TRUE(offered(12, 1));
    offer(*flood, 65);
    EXPECT_TRUE(flood->raw->wait([&](const auto& m) { return refused(m, 65); }));
    EXPECT_FALSE(refused(other->raw->messages(), 1));
    flood->pair.close();
    other->pair.close();
}

// A pipe swapped in for a file's part while its bytes come is never opened for writing.
TEST_F(FilesChannelTest, APipeSwappedInForAPartIsNeverOpened) {
    auto peer = join_raw(9);
    ASSERT_TRUE(peer);
    bool opened = false;
    for (std::uint32_t id = 800; id < 804 && !opened; ++id) {
        const std::vector<OfferEntry> two{{1, 0, false, 500, 0, fmt::format("a{}", id), {}},
                                          {2, 0, false, 500, 0, fmt::format("b{}", id), {}}};
        (void)peer->pair.sink_of_a()->send(5, 1, files_encode(Offer{id, 1, two}));
        wait_state("in", id, {"offered"});
        ASSERT_FALSE(files_start_transfer(9, id));
        auto swap = velorn::test::PipeSwap::start(downloads.path(), fmt::format(".velorn-9-{}-1.part", id));
        if (!swap) GTEST_SKIP() << "no pipe that swaps names with a file here";
        // The files' chunks take turns, so every chunk of the first opens its part again by name.
        for (std::uint64_t at = 0; at < 500; ++at)
            for (std::uint32_t entry : {1u, 2u}) (void)peer->pair.sink_of_a()->send(5, 1, files_encode(Chunk{id, entry, at, {'y'}}));
        (void)peer->pair.sink_of_a()->send(5, 1, files_encode(FileEnd{id, 1}));
        EXPECT_EQ(wait_state("in", id, {"done", "error"})["state"], "error");  // the digest was never offered
        opened = swap->opened();
    }
    EXPECT_FALSE(opened) << "the pipe was opened for writing";
    peer->pair.close();
}

// A file's bytes go only into the part made for it: another file linked under the part's name meanwhile
// is never written.
TEST_F(FilesChannelTest, AnotherFileLinkedUnderAPartsNameIsNeverWritten) {
    auto peer = join_raw(9);
    ASSERT_TRUE(peer);
    write_file(downloads / "mine.txt", "keep");
    const std::uint32_t id = 810;
    (void)peer->pair.sink_of_a()->send(5, 1, files_encode(Offer{id, 1, {{1, 0, false, 1, 0, "c", {}}}}));
    wait_state("in", id, {"offered"});
    ASSERT_FALSE(files_start_transfer(9, id));
    const auto part = downloads / fmt::format(".velorn-9-{}-1.part", id);
    ASSERT_TRUE(std::filesystem::remove(part));
    std::filesystem::create_hard_link(downloads / "mine.txt", part);
    (void)peer->pair.sink_of_a()->send(5, 1, files_encode(Chunk{id, 1, 0, {'y'}}));
    (void)peer->pair.sink_of_a()->send(5, 1, files_encode(FileEnd{id, 1}));
    EXPECT_EQ(wait_state("in", id, {"done", "error"})["error"], "disk_write_failed");
    EXPECT_EQ(read_file(downloads / "mine.txt"), "keep");
    peer->pair.close();
}

// The finished file is the part that was written: a file or pipe swapped under the part's name before
// the end is never moved into place.
TEST_F(FilesChannelTest, AFileSwappedUnderAPartsNameIsNotMovedIn) {
    auto peer = join_raw(9);
    ASSERT_TRUE(peer);
    Blake3 hash;
    const std::vector<std::uint8_t> body{'y'};
    hash.update(body);
    struct Case {
        const char* what;
        void (*put)(const std::filesystem::path& at);
    };
    const Case cases[] = {
        {"a file", [](const std::filesystem::path& at) { write_file(at, "d"); }},
        {"a pipe", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
    };
    std::uint32_t id = 820;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto name = fmt::format("s{}", id);
        (void)peer->pair.sink_of_a()->send(5, 1, files_encode(Offer{id, 1, {{1, 0, false, 1, 0, name, hash.finish()}}}));
        wait_state("in", id, {"offered"});
        ASSERT_FALSE(files_start_transfer(9, id));
        const auto part = downloads / fmt::format(".velorn-9-{}-1.part", id);
        const auto decoy = downloads / fmt::format("decoy{}", id);
        c.put(decoy);
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, part.c_str(), IN_MODIFY), 0);
        (void)peer->pair.sink_of_a()->send(5, 1, files_encode(Chunk{id, 1, 0, body}));
        // The byte is in the part, which stays open for the rest.
        pollfd ready{watch, POLLIN, 0};
        const bool written = ::poll(&ready, 1, 10'000) == 1;
        ::close(watch);
        ASSERT_TRUE(written);
        ASSERT_EQ(::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE), 0);
        (void)peer->pair.sink_of_a()->send(5, 1, files_encode(FileEnd{id, 1}));
        const auto end = wait_state("in", id, {"done", "error"});
        if (end["state"] == "done") {
            ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(downloads / name)));
            EXPECT_EQ(read_file(downloads / name), "y");
        } else {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(downloads / name)));
        }
        ++id;
    }
    peer->pair.close();
}

// Names that would leave the download folder arrive inside it under safe names.
std::string turkish(int letters) {
    std::string out;
    for (int i = 0; i < letters; ++i) out += "\u015f";
    return out;
}

TEST_F(FilesChannelTest, HostileNamesStayInsideTheDownloadFolder) {
    auto hostile = join_raw(9);
    ASSERT_TRUE(hostile);
    write_file(src / "x", "x");
    const auto hash = *blake3_file(src / "x");
    struct Case {
        std::string name;
        std::string lands;
    };
    const std::vector<Case> cases = {
        // A backslash is one of a name's characters here: the name stays one entry, below the folder.
        {"..", "file"}, {"/etc/passwd", "passwd"}, {"..\\..\\win.ini", "..\\..\\win.ini"}, {"a/../../b", "b"},
        {"...", "file"}, {" .. ", "file"}, {"x\u202e.txt", "x.txt"},
        // 200 two-byte letters: more bytes than a folder entry holds, cut to fit.
        {turkish(200), turkish(121)},
    };
    std::uint32_t id = 700;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder of that name holding a file of that name.
        OfferEntry folder{1, 0, true, 0, 0, c.name, {}};
        OfferEntry file{2, 1, false, 1, 0, c.name, hash};
        (void)hostile->pair.sink_of_a()->send(5, 1, files_encode(Offer{id, 1, {folder, file}}));
        wait_state("in", id, {"offered"});
        ASSERT_FALSE(files_start_transfer(9, id));
        (void)hostile->pair.sink_of_a()->send(5, 1, files_encode(Chunk{id, 2, 0, {'x'}}));
        (void)hostile->pair.sink_of_a()->send(5, 1, files_encode(FileEnd{id, 2}));
        EXPECT_EQ(wait_state("in", id, {"done", "error"})["state"], "done");
        EXPECT_EQ(read_file(downloads / c.lands / c.lands), "x");
        std::filesystem::remove_all(downloads / c.lands);
        ++id;
    }
    // Nothing else was written anywhere near the download folder.
    EXPECT_TRUE(std::filesystem::is_empty(downloads.path()));
    for (const auto& e : std::filesystem::directory_iterator(downloads.path().parent_path()))
        EXPECT_NE(e.path().filename(), "passwd");
    hostile->pair.close();
}

TEST(FilesHelpers, ClipboardOffersFreeNamesAndTimes) {
    EXPECT_EQ(files_offer_clipboard({}, 2, true).error(), "files_empty");
    auto nothing = files_offer_clipboard({}, 2, false);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->sent);
    EXPECT_EQ(files_offer_clipboard({"relative.txt"}, 2, true).error(), "files_unreadable");

    velorn::test::TempDir tmp;
    write_file(tmp / "a.txt", "a");
    write_file(tmp / "b.txt", "b");
    write_file(tmp / "b (1).txt", "b1");
    EXPECT_EQ(files_offer_clipboard({tmp / "a.txt"}, 2, true).error(), "peer_offline");
    std::filesystem::path free = tmp / "b.txt";
    ASSERT_TRUE(files_free_name(free));
    EXPECT_EQ(free, tmp / "b (2).txt");
    std::filesystem::path untouched = tmp / "c.txt";
    ASSERT_TRUE(files_free_name(untouched));
    EXPECT_EQ(untouched, tmp / "c.txt");

    files_finish_file(tmp / "a.txt", 1'600'000'000'123, false);
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123'000'000);
    files_finish_file(tmp / "b.txt", 0, false);  // no time: left as it is
    ASSERT_EQ(::stat((tmp / "b.txt").c_str(), &st), 0);
    EXPECT_GT(st.st_mtim.tv_sec, 1'600'000'000);
}

}  // namespace link_fs_files_channel_test
