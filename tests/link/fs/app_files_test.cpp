// An incoming file offer in the application is pasted: received by range reads into the paste folder
// under a safe free name and put on the clipboard; an offer above the automatic limit waits for the
// user's start. The peer is played raw through the channel table the application set up (its consent
// wrapping included).

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/src/clipsync/clipsync_feature.hpp"
#include "app/src/pathguard/path_guard.hpp"
#include "core/src/clipsync/hashes.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/grants/store.hpp"
#include "core/src/link/chan/files/blake3_hash.hpp"
#include "core/src/link/chan/files/files_channel.hpp"
#include "core/src/link/session/link_context.hpp"
#include "platform/fake/memory_clipboard.hpp"
#include "tests/link/fs/fs_fixture.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/fake_link.hpp"
#include "tests/support/files_grant.hpp"
#include "tests/support/link_swap.hpp"
#include "tests/support/temp_home.hpp"

namespace link_fs_app_files_test {

using namespace link_fs_fixture;
using nlohmann::json;
namespace files = velorn::core::link::chan::files;
namespace session = velorn::core::link::session;

template <class R>
std::vector<R> found(const std::vector<std::vector<std::uint8_t>>& messages, std::uint32_t offer) {
    std::vector<R> out;
    for (const auto& m : messages)
        if (auto recs = files::files_decode(m))
            for (const auto& r : *recs)
                if (auto* x = std::get_if<R>(&r); x && x->offer_id == offer) out.push_back(*x);
    return out;
}

template <class R>
bool has(const std::vector<std::vector<std::uint8_t>>& messages, std::uint32_t offer) {
    return !found<R>(messages, offer).empty();
}

class AppFiles : public ::testing::Test {
protected:
    void SetUp() override {
        velorn::test::AppHarness::Options options;
        options.before_setup = [this](velorn::app::lib::App& app) {
            app.states().manage(std::make_shared<velorn::app::clipsync::ClipSyncFeature>(board, app.clock()));
        };
        h = std::make_unique<velorn::test::AppHarness>(std::move(options));
        paste = h->folders().downloads().value() / "Velorn";
        // The files grant the session's gate checks before it accepts the peer's channel, and every
        // offer of the peer's again, under the key the peer's session proved.
        ASSERT_TRUE(velorn::core::grants::grants_store());
        peer_key.fill(0x35);
        link->set_authenticated_key(peer_key);
        velorn::test::grant_files(h->root().path(), 5, peer_key);
        auto service = session::link_context()->service(3);
        ASSERT_TRUE(service);
        auto accepted = service->accept(session::PeerRecord{"Peer", "linux", "", 5}, "");
        ASSERT_TRUE(accepted);
        peer = std::make_shared<velorn::test::RecordingEnd>(3);
        pair = std::make_unique<velorn::test::ChannelPair>(peer, std::shared_ptr<session::ChanHandler>(std::move(*accepted)), 9);
        pair->link_of_b = link;
        pair->open();
    }
    void TearDown() override {
        if (pair) pair->close();
        pair.reset();
        h.reset();
    }
    void send(const files::FilesRecord& r) { (void)pair->sink_of_a()->send(9, 1, files::files_encode(r)); }
    // Sends the offer; returns once the application took it in (a range request sent after it is answered).
    void offer(const files::Offer& o) {
        send(o);
        send(files::RangeReq{o.offer_id, 1, 1, 0, 1});
        ASSERT_TRUE(peer->wait([&](const auto& m) { return has<files::RangeData>(m, o.offer_id); }));
    }
    json record(std::uint32_t offer) {
        for (const auto& r : json::parse(h->call("link_transfers").json))
            if (r["dir"] == "in" && r["offerId"] == offer) return r;
        return nullptr;
    }

    std::shared_ptr<velorn::platform::MemoryClipboard> board = std::make_shared<velorn::platform::MemoryClipboard>();
    std::unique_ptr<velorn::test::AppHarness> h;
    std::filesystem::path paste;
    std::shared_ptr<velorn::test::RecordingEnd> peer;
    std::unique_ptr<velorn::test::ChannelPair> pair;
    std::shared_ptr<velorn::test::FakeLink> link =
        std::make_shared<velorn::test::FakeLink>(session::PeerRecord{"Peer", "linux", "", 5});
    velorn::core::grants::Key32 peer_key{};
};

// Files the page names are offered from what the path guard holds: a granted folder that keeps trading
// places with a link to a folder outside never has the file outside offered or read.
TEST_F(AppFiles, AGrantedFolderSwappedForALinkNeverHasTheFileOutsideOffered) {
    velorn::test::TempDir granted, outside;
    write_file(granted / "sw/f.txt", "inside");
    write_file(outside / "f.txt", "outside");
    h->app().states().get<velorn::app::pathguard::PathGuard>()->grant(granted.path().string());
    const json args{{"deviceId", 5}, {"paths", {(granted / "sw/f.txt").string()}}};
    int offered = 0;
    int reads = 0;
    {
        auto swap = velorn::test::LinkSwap::start(granted.path(), "sw", outside.path());
        ASSERT_TRUE(swap);
        // 300 tries at the least, and on until one was offered and read while the folder stood in its
        // place: on a loaded machine the swapping thread can win every one of the first 300.
        for (int i = 0; i < 300 || (reads == 0 && i < 20'000); ++i) {
            const auto r = json::parse(h->call("link_files_offer", args.dump()).json);
            if (!r.is_object()) continue;  // refused: the link was in the way
            ++offered;
            const auto offer = r["offerId"].get<std::uint32_t>();
            send(files::RangeReq{offer, 1, 1, 0, 100});
            std::vector<files::RangeData> answers;
            ASSERT_TRUE(peer->wait([&](const auto& m) {
                answers = found<files::RangeData>(m, offer);
                return !answers.empty();
            })) << "attempt " << i;
            const std::string got(answers[0].data.begin(), answers[0].data.end());
            send(files::Cancel{offer, "cancelled"});
            // Read again by its checked path: refused while the link is in the way.
            if (answers[0].error == "io" && got.empty()) continue;
            ASSERT_EQ(answers[0].error, "") << "attempt " << i;
            ASSERT_EQ(got, "inside") << "attempt " << i;
            ++reads;
        }
    }
    EXPECT_GT(offered, 0);
    EXPECT_GT(reads, 0);
    // A granted folder is offered from what is held too, its file read by ranges below it.
    const auto r = json::parse(h->call("link_files_offer", json{{"deviceId", 5}, {"paths", {(granted / "sw").string()}}}.dump()).json);
    ASSERT_TRUE(r.is_object()) << r.dump();
    const auto offer = r["offerId"].get<std::uint32_t>();
    send(files::RangeReq{offer, 1, 2, 0, 100});
    std::vector<files::RangeData> answers;
    ASSERT_TRUE(peer->wait([&](const auto& m) {
        answers = found<files::RangeData>(m, offer);
        return !answers.empty();
    }));
    EXPECT_EQ(answers[0].error, "");
    EXPECT_EQ(std::string(answers[0].data.begin(), answers[0].data.end()), "inside");
}

TEST_F(AppFiles, AnOfferIsPastedUnderAFreeNameAndPutOnTheClipboard) {
    write_file(paste / "report.txt", "older report");
    const std::string content = "report";
    write_file(h->root() / "src/report.txt", content);
    // The peer answers this side's range reads from its file.
    std::atomic<bool> stop{false};
    std::thread answerer([&] {
        std::size_t answered = 0;
        while (!stop) {
            std::vector<files::RangeReq> asked;
            peer->wait([&](const auto& m) {
                asked = found<files::RangeReq>(m, 41);
                return asked.size() > answered || stop;
            }, std::chrono::milliseconds(200));
            for (; answered < asked.size(); ++answered) {
                const auto& q = asked[answered];
                const auto part = content.substr(static_cast<std::size_t>(q.offset), q.length);
                send(files::RangeData{41, q.req, {}, std::vector<std::uint8_t>(part.begin(), part.end())});
            }
        }
    });

    // A peer's names pass the safe-name rules: this one climbs out of the folder.
    files::OfferEntry entry{1, 0, false, 6, 0, "../report.txt", *files::blake3_file(h->root() / "src/report.txt")};
    send(files::Offer{41, 1, {entry}});
    const bool finished = peer->wait([](const auto& m) { return has<files::Finished>(m, 41); });
    stop = true;
    answerer.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(read_file(paste / "report (1).txt"), "report");
    EXPECT_EQ(read_file(paste / "report.txt"), "older report");
    EXPECT_FALSE(has<files::Accept>(peer->messages(), 41));  // read by ranges, never pushed
    const auto done = record(41);
    EXPECT_EQ(done["state"], "done");
    EXPECT_EQ(done["mode"], "eager");
    EXPECT_EQ(done["needsStart"], false);
    EXPECT_EQ(done["notice"], "ready_paste");
    EXPECT_EQ(done["dest"], paste.string());
    EXPECT_EQ(velorn::platform::clipboard_uri_list_paths(board->targets()["text/uri-list"]),
              (std::vector<std::string>{(paste / "report (1).txt").string()}));
    // The clipboard watcher does not send the pasted files back out.
    auto clip = h->app().states().get<velorn::app::clipsync::ClipSyncFeature>();
    EXPECT_FALSE(clip->hashes.consider(velorn::core::clipsync::file_list_fingerprint({paste / "report (1).txt"})));
}

// A peer whose Files grant was taken back, or that proves another key than the one granted, writes
// nothing more here: its next offer is refused, and neither the paste folder nor the clipboard sees it.
TEST_F(AppFiles, AnOfferWithoutTheFilesGrantIsRefusedAndNothingIsPasted) {
    const std::string content = "not yours to write";
    files::OfferEntry entry{1, 0, false, content.size(), 0, "note.txt", {}};
    struct Case {
        const char* what;
        std::function<void()> setup;
        const char* reason;
    };
    auto other = peer_key;
    other[3] ^= 1;
    const auto grants = h->root().path();  // the store is the application's; no grant is written
    using velorn::core::grants::GrantFeature;
    const std::vector<Case> cases = {
        {"taken back", [] { velorn::test::take_back_grant(5); }, "not_granted"},
        {"another feature",
         [&] { velorn::test::set_grant(grants, 5, peer_key, {GrantFeature::Clipboard}); },
         "not_granted"},
        {"pinned to another key", [&] { velorn::test::grant_files(grants, 5, other); }, "key_changed"},
    };
    std::uint32_t id = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        ++id;
        send(files::Offer{id, 1, {entry}});
        ASSERT_TRUE(peer->wait([&](const auto& m) { return has<files::Cancel>(m, id); }));
        const auto cancels = found<files::Cancel>(peer->messages(), id);
        ASSERT_EQ(cancels.size(), 1u);
        EXPECT_EQ(cancels[0].reason, c.reason);
        EXPECT_TRUE(found<files::RangeReq>(peer->messages(), id).empty());
        EXPECT_TRUE(found<files::Accept>(peer->messages(), id).empty());
        EXPECT_EQ(record(id), nullptr);
        EXPECT_TRUE(!std::filesystem::exists(paste) || std::filesystem::is_empty(paste));
        EXPECT_TRUE(board->targets().empty());
    }
    // Granted again, the same peer's next offer is taken in.
    velorn::test::grant_files(grants, 5, peer_key);
    offer(files::Offer{++id, 1, {}});
    EXPECT_NE(record(id), nullptr);
}

TEST_F(AppFiles, AnOfferAboveTheLimitWaitsForTheUser) {
    files::OfferEntry entry{1, 0, false, (1ull << 30) + 1, 0, "huge.iso", {}};
    offer(files::Offer{42, 1, {entry}});
    const auto waiting = record(42);
    EXPECT_EQ(waiting["state"], "offered");
    EXPECT_EQ(waiting["needsStart"], true);
    EXPECT_EQ(waiting["mode"], "eager");
    EXPECT_EQ(waiting["notice"], "lazy_unsupported");
    EXPECT_EQ(waiting["dest"], paste.string());
    EXPECT_EQ(found<files::RangeReq>(peer->messages(), 42).size(), 0u);  // nothing asked before the user

    EXPECT_EQ(h->call("link_transfer_start", R"({"deviceId":5,"offerId":42})").json, "null");
    ASSERT_TRUE(peer->wait([](const auto& m) { return has<files::RangeReq>(m, 42); }));
    // A second start changes nothing; the user's cancel ends it and leaves nothing behind.
    EXPECT_EQ(h->call("link_transfer_start", R"({"deviceId":5,"offerId":42})").json, "null");
    EXPECT_EQ(h->call("link_transfer_cancel", R"({"deviceId":5,"offerId":42,"dir":"in"})").json, "null");
    ASSERT_TRUE(peer->wait([](const auto& m) { return has<files::Cancel>(m, 42); }));
    EXPECT_EQ(record(42)["state"], "cancelled");
    const auto again = h->call("link_transfer_start", R"({"deviceId":5,"offerId":42})");
    EXPECT_FALSE(again.resolved);
    EXPECT_NE(again.json.find("files_no_transfer"), std::string::npos) << again.json;
}

// A peer's offers that start by themselves are pasted one after another: a peer that never answers
// its range reads holds one worker, not every thread of the blocking pool the application shares.
TEST_F(AppFiles, OffersOfOneDeviceArePastedOneAtATime) {
    const std::uint32_t first = 100, count = 70;
    for (std::uint32_t id = first; id < first + count; ++id)
        send(files::Offer{id, 1, {files::OfferEntry{1, 0, false, 1, 0, fmt::format("f{}.txt", id), {}}}});
    offer(files::Offer{first + count, 1, {}});  // every offer before it was taken in
    ASSERT_TRUE(peer->wait([&](const auto& m) { return has<files::RangeReq>(m, first); }));
    struct Probe {
        std::mutex mutex;
        std::condition_variable ran_cv;
        bool ran = false;
    };
    auto probe = std::make_shared<Probe>();
    (void)velorn::core::ctx::core_spawn_blocking([probe] {
        std::lock_guard lock(probe->mutex);
        probe->ran = true;
        probe->ran_cv.notify_all();
    });
    std::unique_lock lock(probe->mutex);
    EXPECT_TRUE(probe->ran_cv.wait_for(lock, std::chrono::seconds(10), [&] { return probe->ran; }));
    lock.unlock();
    // The next offer is asked for once the one before it ended.
    EXPECT_EQ(found<files::RangeReq>(peer->messages(), first + 1).size(), 0u);
    send(files::Cancel{first, "cancelled"});
    EXPECT_TRUE(peer->wait([&](const auto& m) { return has<files::RangeReq>(m, first + 1); }));
}

}  // namespace link_fs_app_files_test
