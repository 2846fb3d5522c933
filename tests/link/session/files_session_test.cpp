// The file channel between two real link sessions (WebRTC on loopback): an offer, its acceptance,
// the contents streamed and checked by BLAKE3, written under a temporary name and moved to a free
// name, progress events, range reads, and cancel from either side.

#include <gtest/gtest.h>

#include <fstream>

#include "core/src/link/chan/files/blake3_hash.hpp"
#include "core/src/link/chan/files/files_channel.hpp"
#include "tests/link/session/session_pair.hpp"
#include "tests/support/channel_pair.hpp"
#include "tests/support/files_grant.hpp"
#include "tests/support/files_transfers.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::test::session_pair {
namespace files_session_test {

namespace files = core::link::chan::files;
namespace chan = core::link::chan;
using nlohmann::json;

void write_file(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + seed + i / 997) % 256);
    return s;
}

// The session keeps a handler of its own; the file channel's object stays shared with its state.
struct Forward final : ls::ChanHandler {
    explicit Forward(std::shared_ptr<ls::ChanHandler> h) : h(std::move(h)) {}
    std::uint8_t kind() const override { return h->kind(); }
    void on_open(const ls::ChanContext& c) override { h->on_open(c); }
    chan::ChanResult<void> on_message(std::span<const std::uint8_t> b, std::uint8_t codec) override {
        return h->on_message(b, codec);
    }
    void on_close(const ls::CloseCause& cause) override { h->on_close(cause); }
    std::shared_ptr<ls::ChanHandler> h;
};

class FilesOverSessions : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { s_rig = Rig::start(); }
    static void TearDownTestSuite() { s_rig.reset(); }
    static std::unique_ptr<Rig> s_rig;

    // a is device 100, b device 200: a's offers reach b, whose records name a as device 100.
    void SetUp() override {
        std::string why;
        pair = make_pair(*s_rig, PairOptions{}, &why);
        ASSERT_TRUE(pair) << why;
        pair->a.context->register_service(files::files_channel_service());
        pair->b.context->register_service(files::files_channel_service());
        // b takes a's offers: it grants a Files under the key a's session proved there.
        grant_files(grants_dir.path(), 100, pair->b.session->peer_key);
        files::FilesHooks hooks;
        hooks.open = [this](std::int64_t device, std::shared_ptr<ls::ChanHandler> handler)
            -> chan::ChanResult<core::link::chan::fs::OpenedChannel> {
            Side* from = device == 200 ? &pair->a : device == 100 ? &pair->b : nullptr;
            if (!from) return chan::chan_fail(chan::ChanError::text("peer_offline"));
            auto opened = run(from->session->open_channel(3, "", std::make_unique<Forward>(std::move(handler))));
            if (!opened) return std::unexpected(opened.error());
            return core::link::chan::fs::OpenedChannel{opened->sink, opened->channel};
        };
        hooks.emitter = events.emitter();
        hooks.download_dir = [this] { return std::optional<std::filesystem::path>(downloads.path()); };
        files::files_set_hooks(hooks);
        files::set_deliver([this](const files::FileOffer& o) {
            std::lock_guard lock(mutex);
            offers.push_back(o);
        });
    }
    void TearDown() override {
        files::files_stop_all();
        files::set_deliver(nullptr);
        files::files_set_hooks({});
        pair.reset();
    }

    std::vector<json> of(const std::string& dir, std::uint32_t offer) {
        std::vector<json> out;
        for (const auto& e : events.events())
            if (e["dir"] == dir && e["offerId"] == offer) out.push_back(e);
        return out;
    }
    json wait_state(const std::string& dir, std::uint32_t offer, std::set<std::string> states) {
        return wait_transfer_state(events, dir, offer, states);
    }
    std::vector<std::filesystem::path> leftovers() { return parts_below(downloads.path()); }

    std::unique_ptr<Pair> pair;
    TempDir src, downloads, grants_dir;
    EventLog events;
    std::mutex mutex;
    std::vector<files::FileOffer> offers;
};
std::unique_ptr<Rig> FilesOverSessions::s_rig;

TEST_F(FilesOverSessions, AFolderCrossesTwoSessionsCheckedAndUnderAFreeName) {
    const auto big = pattern(6 * 1024 * 1024 + 11, 1);
    write_file(src / "album/cover.jpg", pattern(70'000, 2));
    write_file(src / "album/tracks/one.flac", big);
    write_file(src / "album/empty", "");
    write_file(downloads / "album/mine.txt", "already here");

    auto offer = files::files_offer(200, {src / "album"});
    ASSERT_TRUE(offer) << offer.error();
    const auto offered = wait_state("in", *offer, {"offered"});
    EXPECT_EQ(offered["deviceId"], 100);
    EXPECT_EQ(offered["needsStart"], true);
    EXPECT_EQ(offered["totalBytes"], big.size() + 70'000);
    ASSERT_FALSE(files::files_start_transfer(100, *offer));

    const auto in = wait_state("in", *offer, {"done", "error", "cancelled"});
    ASSERT_EQ(in["state"], "done") << in.dump();
    EXPECT_EQ(wait_state("out", *offer, {"done", "error", "cancelled"})["state"], "done");
    EXPECT_EQ(read_file(downloads / "album (1)/tracks/one.flac"), big);
    EXPECT_EQ(read_file(downloads / "album (1)/cover.jpg"), pattern(70'000, 2));
    EXPECT_TRUE(std::filesystem::exists(downloads / "album (1)/empty"));
    EXPECT_EQ(read_file(downloads / "album/mine.txt"), "already here");
    EXPECT_TRUE(leftovers().empty());

    // Progress on the receiving side never goes back and ends at the total.
    std::uint64_t last = 0;
    std::vector<std::string> states;
    for (const auto& e : of("in", *offer)) {
        EXPECT_GE(e["doneBytes"].get<std::uint64_t>(), last);
        last = e["doneBytes"].get<std::uint64_t>();
        if (states.empty() || states.back() != e["state"]) states.push_back(e["state"]);
    }
    EXPECT_EQ(states, (std::vector<std::string>{"offered", "running", "done"}));
    EXPECT_EQ(last, big.size() + 70'000);

    // A range read over the same channel, without accepting a second offer.
    auto second = files::files_offer(200, {src / "album/tracks/one.flac"});
    ASSERT_TRUE(second);
    wait_state("in", *second, {"offered"});
    files::files_mark_lazy(100, *second);
    auto part = files::files_receive(100, *second, 1, 4096, 1024 * 1024);
    ASSERT_TRUE(part) << part.error().text();
    EXPECT_EQ(std::string(part->begin(), part->end()), big.substr(4096, 1024 * 1024));
}

TEST_F(FilesOverSessions, EitherSideCancelsAndNothingIsLeftBehind) {
    write_file(src / "huge.bin", pattern(48 * 1024 * 1024, 3));
    // The receiver cancels once the contents flow.
    auto first = files::files_offer(200, {src / "huge.bin"});
    ASSERT_TRUE(first);
    wait_state("in", *first, {"offered"});
    ASSERT_FALSE(files::files_start_transfer(100, *first));
    ASSERT_TRUE(events.wait([&](const std::vector<json>& es) {
        for (const auto& e : es)
            if (e["dir"] == "in" && e["offerId"] == *first && e["doneBytes"].get<std::uint64_t>() > 0) return true;
        return false;
    }));
    files::files_cancel(100, *first, std::string("in"));
    EXPECT_EQ(wait_state("in", *first, {"cancelled", "done", "error"})["state"], "cancelled");
    EXPECT_EQ(wait_state("out", *first, {"cancelled", "done", "error"})["state"], "cancelled");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(std::filesystem::exists(downloads / "huge.bin"));

    // The sender cancels while the contents flow.
    auto second = files::files_offer(200, {src / "huge.bin"});
    ASSERT_TRUE(second);
    wait_state("in", *second, {"offered"});
    ASSERT_FALSE(files::files_start_transfer(100, *second));
    ASSERT_TRUE(events.wait([&](const std::vector<json>& es) {
        for (const auto& e : es)
            if (e["dir"] == "out" && e["offerId"] == *second && e["doneBytes"].get<std::uint64_t>() > 0) return true;
        return false;
    }));
    files::files_cancel(200, *second, std::string("out"));
    EXPECT_EQ(wait_state("out", *second, {"cancelled", "done", "error"})["state"], "cancelled");
    const auto in = wait_state("in", *second, {"cancelled", "done", "error"});
    EXPECT_EQ(in["state"], "cancelled");
    EXPECT_EQ(in["error"], "cancelled");
    EXPECT_TRUE(eventually([&] { return leftovers().empty(); }));
    EXPECT_FALSE(std::filesystem::exists(downloads / "huge.bin"));
}

// A peer's offer writes files here only while this device grants that peer Files, under the key its
// session proved, as the grant stands at the offer: also one the peer sends back on the channel this
// device opened to send its own files (no channel opening of the peer's was checked for it).
TEST_F(FilesOverSessions, AnOfferSentBackOnThisSidesChannelNeedsTheFilesGrant) {
    write_file(src / "mine.txt", "from a");
    write_file(src / "back.txt", "from b");
    // a opens the channel with its own offer; b's end of it is what b's offers to a go out on.
    auto opened = files::files_offer(200, {src / "mine.txt"});
    ASSERT_TRUE(opened) << opened.error();
    wait_state("in", *opened, {"offered"});
    const auto& key = pair->a.session->peer_key;  // the key b's session proved to a
    auto other = key;
    other[0] ^= 0x5a;

    const auto offer_back = [&] {
        auto id = files::files_offer(100, {src / "back.txt"});
        EXPECT_TRUE(id) << id.error();
        return id.value_or(0);
    };
    const auto refused_with = [&](const std::string& reason) {
        const auto id = offer_back();
        const auto out = wait_state("out", id, {"error", "cancelled", "done", "running"});
        ASSERT_TRUE(out.is_object()) << "the offer was never answered";
        EXPECT_EQ(out["state"], "error") << out.dump();
        EXPECT_EQ(out["error"], reason) << out.dump();
        // Nothing of it reached this side: no record, no delivery, nothing to start, nothing written.
        EXPECT_TRUE(of("in", id).empty());
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(std::ranges::count(offers, id, &files::FileOffer::offer_id), 0);
        }
        EXPECT_EQ(files::files_start_transfer(200, id), "files_no_transfer");
        EXPECT_TRUE(std::filesystem::is_empty(downloads.path()));
    };

    {
        SCOPED_TRACE("no grant");
        refused_with("not_granted");
    }
    {
        SCOPED_TRACE("a grant of another feature");
        set_grant(grants_dir.path(), 200, key, {core::grants::GrantFeature::Clipboard});
        refused_with("not_granted");
    }
    {
        SCOPED_TRACE("a grant of Files pinned to another key");
        grant_files(grants_dir.path(), 200, other);
        refused_with("key_changed");
    }
    {
        SCOPED_TRACE("granted");
        grant_files(grants_dir.path(), 200, key);
        const auto id = offer_back();
        const auto offered = wait_state("in", id, {"offered"});
        EXPECT_EQ(offered["deviceId"], 200);
        ASSERT_FALSE(files::files_start_transfer(200, id));
        const auto in = wait_state("in", id, {"done", "error", "cancelled"});
        ASSERT_EQ(in["state"], "done") << in.dump();
        EXPECT_EQ(read_file(downloads / "back.txt"), "from b");
        std::filesystem::remove(downloads / "back.txt");
    }
    {
        SCOPED_TRACE("taken back in the same session");
        take_back_grant(200);
        refused_with("not_granted");
    }
}

}  // namespace files_session_test
}  // namespace velorn::test::session_pair
