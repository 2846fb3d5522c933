// A download from a serving peer that lies: its DATA answers do not fit the READs they answer. The
// transfer must fail "fs_io" and leave nothing behind, never report a wrong file as done.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "core/src/fs/part_owner.hpp"
#include "core/src/link/chan/fs/client.hpp"
#include "core/src/link/chan/fs/request.hpp"
#include "core/src/link/chan/fs/transfers.hpp"
#include "tests/link/fs/fs_fixture.hpp"

namespace link_fs_hostile_server_test {

using namespace link_fs_fixture;
using namespace velorn::core::link::chan::fs;
using nlohmann::json;
namespace session = velorn::core::link::session;

constexpr std::int64_t k_peer_of_stream = 44;

using Answer = std::function<std::vector<DataAns>(const ReadReq&)>;

std::vector<std::uint8_t> pattern(std::uint64_t offset, std::uint64_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((offset + i) * 31 % 251);
    return out;
}

// Answers every READ as `answer` says and nothing else.
class LyingServer final : public session::ChanHandler {
public:
    explicit LyingServer(Answer answer) : m_answer(std::move(answer)) {}
    std::uint8_t kind() const override { return static_cast<std::uint8_t>(session::ChanKind::Fs); }
    void on_open(const session::ChanContext& context) override {
        m_sink = context.sink;
        m_channel = context.channel;
    }
    velorn::core::link::chan::ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t) override {
        auto records = fs_decode_all(body);
        if (!records) return std::unexpected(records.error());
        for (const auto& r : *records)
            if (const auto* read = std::get_if<ReadReq>(&r))
                for (auto& d : m_answer(*read)) {
                    const std::vector<FsRecord> one{std::move(d)};
                    (void)m_sink->send(m_channel, k_fs_codec, fs_encode_all(one));
                }
        return {};
    }
    void on_close(const session::CloseCause&) override {}

private:
    Answer m_answer;
    std::shared_ptr<session::ChannelSink> m_sink;
    std::uint8_t m_channel = 0;
};

class HostileServerTest : public ::testing::Test {
protected:
    void serve(Answer answer) {
        FsLinkHooks hooks;
        hooks.open = [this, answer](std::int64_t, std::shared_ptr<session::ChanHandler> handler)
            -> velorn::core::link::chan::ChanResult<OpenedChannel> {
            m_pair = std::make_unique<velorn::test::ChannelPair>(handler, std::make_shared<LyingServer>(answer), 9);
            m_pair->open();
            return OpenedChannel{m_pair->sink_of_a(), 9};
        };
        hooks.close = [](std::int64_t, const fsch::OpenedChannel&) {};
        hooks.emitter = events.emitter();
        hooks.answer_timeout = std::chrono::seconds(10);
        fs_set_link_hooks(hooks);
    }
    void TearDown() override {
        fs_clients_close_all();
        fs_transfers_join();
        if (m_pair) m_pair->close();
        fs_set_link_hooks({});
    }
    json download(std::uint64_t total) {
        auto client = fs_channel_open(k_peer);
        EXPECT_TRUE(client);
        if (!client) return {};
        const FsEntry entry{"f.bin", total, 0, false};
        const auto xfer = fs_transfer_start(*client, "vol-1", "f.bin", entry, "f.bin", downloads / "f.bin");
        json last;
        EXPECT_TRUE(events.wait([&](const std::vector<json>& es) {
            for (const auto& e : es)
                if (e.value("kind", "") == "progress" && e["xfer"] == xfer && e["state"] != "running") {
                    last = e;
                    return true;
                }
            return false;
        }));
        return last;
    }

    static constexpr std::int64_t k_peer = 43;
    velorn::test::TempDir downloads;
    velorn::test::EventLog events;
    std::unique_ptr<velorn::test::ChannelPair> m_pair;
};

constexpr std::uint64_t k_mib = 1024 * 1024;

// An honest answer for a file of `size` bytes.
std::vector<DataAns> honest(const ReadReq& r, std::uint64_t size) {
    if (r.offset >= size) return {DataAns{r.id, r.offset, {}, true}};
    const auto n = std::min<std::uint64_t>(r.length, size - r.offset);
    return {DataAns{r.id, r.offset, pattern(r.offset, n), r.offset + n >= size}};
}

TEST_F(HostileServerTest, DataThatDoesNotFitItsReadFailsTheDownload) {
    struct Case {
        const char* what;
        std::uint64_t total;
        Answer answer;
    };
    const Case cases[] = {
        // Each READ gets more bytes than it asked for: the next READ's bytes would overlap them.
        {"longer than asked", 3 * k_mib,
         [](const ReadReq& r) {
             return std::vector<DataAns>{DataAns{r.id, r.offset, pattern(r.offset, r.length + 5), r.offset + r.length >= 3 * k_mib}};
         }},
        // A small file served with a tail beyond the offered size.
        {"beyond the offered size", 10,
         [](const ReadReq& r) { return std::vector<DataAns>{DataAns{r.id, r.offset, pattern(r.offset, 15), true}}; }},
        // The first READ ends the file early, a later READ still brings bytes: a hole in the file.
        {"bytes after the end", 3 * k_mib,
         [](const ReadReq& r) {
             if (r.offset == 0) return std::vector<DataAns>{DataAns{r.id, 0, pattern(0, k_mib), true}};
             return honest(r, 3 * k_mib);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve(c.answer);
        const auto end = download(c.total);
        EXPECT_EQ(end["state"], "error");
        EXPECT_EQ(end["error"], "fs_io");
        EXPECT_FALSE(std::filesystem::exists(downloads / "f.bin"));
        EXPECT_FALSE(std::filesystem::exists(downloads / "f.bin.part"));
        fs_clients_close_all();
        fs_transfers_join();
        if (m_pair) m_pair->close();
        m_pair.reset();
    }
}

// DATA for a READ that is not yet being read waits in its stream; a peer that floods it with more
// than the READ asked for gets no further than the record that passes the length.
TEST(HostileServerStream, AStreamKeepsNoMoreThanItsReadAsked) {
    auto client = std::make_shared<FsClient>(k_peer_of_stream, nullptr, std::chrono::seconds(1));
    const auto slot = client->register_stream(5, 100);
    for (std::uint64_t i = 0; i < 10; ++i) {
        const std::vector<FsRecord> one{DataAns{5, i * 60, pattern(i * 60, 60), false}};
        ASSERT_TRUE(client->on_message(fs_encode_all(one), k_fs_codec));
    }
    std::lock_guard lock(slot->mutex);
    EXPECT_EQ(slot->records.size(), 2u);
}

// A file that grew after it was listed is never reported done cut at the listed size: it fails
// "fs_io" and leaves nothing. A peer that ends a file of the listed size without the end flag on
// its last bytes still delivers it whole.
TEST_F(HostileServerTest, AFileThatGrewIsNeverDoneCut) {
    struct Case {
        const char* what;
        std::uint64_t listed, size;
        bool flags_end;
        const char* state;
    };
    const Case cases[] = {
        {"listed empty, now holds bytes", 0, 5000, true, "error"},
        {"listed empty, now holds one byte", 0, 1, true, "error"},
        {"grew by one byte", 1000, 1001, true, "error"},
        {"grew past a READ", 2 * k_mib, 3 * k_mib, true, "error"},
        {"unchanged, end not flagged", 3 * k_mib + 7, 3 * k_mib + 7, false, "done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve([c](const ReadReq& r) {
            auto out = honest(r, c.size);
            // Only an answer past the end carries the end flag.
            if (!c.flags_end && !out.back().data.empty()) out.back().last = false;
            return out;
        });
        const auto end = download(c.listed);
        EXPECT_EQ(end["state"], c.state);
        if (std::string_view(c.state) == "done") {
            const auto expected = pattern(0, c.size);
            EXPECT_EQ(read_file(downloads / "f.bin"), std::string(expected.begin(), expected.end()));
            std::filesystem::remove(downloads / "f.bin");
        } else {
            EXPECT_EQ(end["error"], "fs_io");
            EXPECT_FALSE(std::filesystem::exists(downloads / "f.bin"));
        }
        EXPECT_FALSE(std::filesystem::exists(downloads / "f.bin.part"));
        fs_clients_close_all();
        fs_transfers_join();
        if (m_pair) m_pair->close();
        m_pair.reset();
    }
}

// A file that shrank after it was listed ends early through the end flag; the READs past the end
// answer empty and the shorter file is kept.
TEST_F(HostileServerTest, AFileThatShrankEndsEarlyWithItsBytes) {
    const auto size = 2 * k_mib + 1000;
    serve([size](const ReadReq& r) { return honest(r, size); });
    const auto end = download(5 * k_mib);
    EXPECT_EQ(end["state"], "done");
    EXPECT_EQ(end["done"], size);
    const auto expected = pattern(0, size);
    EXPECT_EQ(read_file(downloads / "f.bin"), std::string(expected.begin(), expected.end()));
}

// A finished ".part" keeps the owner mark until it has its name: a crash before the move leaves a
// marked one, which the next download of that name frees, never an unmarked one kept for good.
TEST_F(HostileServerTest, AFinishedPartStaysMarkedUntilItTakesItsName) {
    serve([](const ReadReq& r) { return honest(r, 1000); });
    std::optional<std::string> at_move;
    int err = 0;
    auto hooks = fs_link_hooks();
    hooks.before_move = [&](const std::filesystem::path& part) {
        const auto mark = owner_mark_of(part);
        if (mark) {
            at_move = *mark;
        } else {
            err = mark.error();
        }
    };
    fs_set_link_hooks(hooks);
    const auto end = download(1000);
    EXPECT_EQ(end["state"], "done");
    if (!at_move && err == ENOTSUP) GTEST_SKIP() << "no user attributes on " << downloads.path();
    EXPECT_EQ(at_move, velorn::core::fs::this_process_mark()) << std::strerror(err);
    EXPECT_EQ(read_file(downloads / "f.bin").size(), 1000u);
    EXPECT_LT(::getxattr((downloads / "f.bin").c_str(), "user.velorn.part-owner", nullptr, 0), 0);
}

// A file listed as larger than the room on the download folder's disk, alone or beside a download
// still running there, is refused before a byte is asked for: the disk is not filled on the way to a
// failure. A download that ended gives its share back.
TEST_F(HostileServerTest, AFileOverTheFreeSpaceIsRefusedBeforeAnyRead) {
    std::mutex mutex;
    std::condition_variable asked_cv;
    std::set<std::string> asked;
    // The first file's READs are never answered (it runs until cancelled); any other gets an empty
    // end at once, so a READ that should not have been sent writes nothing.
    serve([&](const ReadReq& r) {
        {
            std::lock_guard lock(mutex);
            asked.insert(r.path);
        }
        asked_cv.notify_all();
        if (r.path == "running.bin") return std::vector<DataAns>{};
        return std::vector<DataAns>{DataAns{r.id, r.offset, {}, true}};
    });
    auto client = fs_channel_open(k_peer);
    ASSERT_TRUE(client);
    struct statvfs st {};
    ASSERT_EQ(::statvfs(downloads.path().c_str(), &st), 0);
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    const auto start = [&](const std::string& name, std::uint64_t size) {
        return fs_transfer_start(*client, "vol-1", name, FsEntry{name, size, 0, false}, name, downloads / name);
    };
    const auto end_of = [&](std::uint32_t xfer) {
        json last;
        EXPECT_TRUE(events.wait([&](const std::vector<json>& es) {
            for (const auto& e : es)
                if (e.value("kind", "") == "progress" && e["xfer"] == xfer && e["state"] != "running") {
                    last = e;
                    return true;
                }
            return false;
        }));
        return last;
    };
    const auto was_asked = [&](const std::string& name) {
        std::lock_guard lock(mutex);
        return asked.contains(name);
    };

    // Other writers share this disk and free space meanwhile: the sizes stay over it by a wide margin.
    const auto huge = end_of(start("huge.bin", 2 * free_bytes));
    EXPECT_EQ(huge["state"], "error");
    EXPECT_EQ(huge["error"], "local_write");

    const auto running = start("running.bin", free_bytes / 4 * 3);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(asked_cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked.contains("running.bin"); }));
    }
    const auto beside = end_of(start("beside.bin", free_bytes / 4 * 3));
    EXPECT_EQ(beside["state"], "error");
    EXPECT_EQ(beside["error"], "local_write");
    for (const auto* name : {"huge.bin", "beside.bin"}) {
        EXPECT_FALSE(was_asked(name)) << name;
        EXPECT_FALSE(std::filesystem::exists(downloads / name)) << name;
        EXPECT_FALSE(std::filesystem::exists(downloads / (std::string(name) + ".part"))) << name;
    }

    fs_transfer_cancel(running);
    EXPECT_EQ(end_of(running)["state"], "cancelled");
    const auto after = end_of(start("after.bin", free_bytes / 4 * 3));
    EXPECT_TRUE(was_asked("after.bin"));
    EXPECT_NE(after["error"], "local_write");
}

// A peer that floods notes of changes and answers no listing: the open view's re-lists are one running
// and one waiting per folder, and a few folders at once, whatever the notes; the notes reach the page
// as one until a listing ends, and the view still lists again after the changes once one does.
TEST(HostilePeerNotes, AFloodOfChangesHoldsAFewListingsNotAWorkerPerNote) {
    constexpr std::int64_t k_peer_of_notes = 45;
    velorn::test::EventLog events;
    auto raw = std::make_shared<velorn::test::RecordingEnd>(9);
    std::unique_ptr<velorn::test::ChannelPair> pair;
    // The page's listing calls: how many are held now and at most, and how the ended ones ended.
    struct Calls {
        std::mutex mutex;
        std::condition_variable changed;
        int now = 0, most = 0;
        std::vector<std::string> ended;
        bool wait(const std::function<bool()>& pred) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(20), pred);
        }
    } calls;
    const auto page_list = [&](std::string path) {
        {
            std::lock_guard lock(calls.mutex);
            calls.most = std::max(calls.most, ++calls.now);
        }
        calls.changed.notify_all();
        auto r = fs_request(k_peer_of_notes, json{{"op", "list"}, {"drive", "vol-1"}, {"path", path}}, std::nullopt,
                            std::nullopt, nullptr);
        {
            std::lock_guard lock(calls.mutex);
            --calls.now;
            calls.ended.push_back(r ? std::string("ok") : r.error());
        }
        calls.changed.notify_all();
        return r;
    };
    const auto ended_as = [&](const std::string& word) {
        return static_cast<std::size_t>(std::ranges::count(calls.ended, word));
    };
    std::mutex page_mutex;
    std::vector<std::jthread> page;
    FsLinkHooks hooks;
    hooks.open = [&](std::int64_t, std::shared_ptr<session::ChanHandler> handler)
        -> velorn::core::link::chan::ChanResult<OpenedChannel> {
        pair = std::make_unique<velorn::test::ChannelPair>(handler, raw, 9);
        pair->open();
        return OpenedChannel{pair->sink_of_a(), 9};
    };
    hooks.close = [](std::int64_t, const fsch::OpenedChannel&) {};
    // The page: the open view of the drive's top folder lists it again on each note of the drive.
    const auto log = events.emitter();
    hooks.emitter = [&](std::string_view name, const nlohmann::json& payload) {
        log(name, payload);
        if (payload.value("kind", "") != "changed") return;
        std::lock_guard lock(page_mutex);
        page.emplace_back([&] { (void)page_list(""); });
    };
    hooks.answer_timeout = std::chrono::seconds(60);
    fs_set_link_hooks(hooks);
    std::vector<std::jthread> others;
    // Whatever ends the case, the channel closes first, so no call waits for an answer then.
    struct Closer {
        std::unique_ptr<velorn::test::ChannelPair>& pair;
        ~Closer() {
            fs_clients_close_all();
            if (pair) pair->close();
            fs_set_link_hooks({});
        }
    } closer{pair};

    const auto peer_sends = [&](std::vector<FsRecord> records) { raw->send(fs_encode_all(records), k_fs_codec); };
    // The LISTs of `path` among the messages the peer was sent (all of them when none are given).
    using Messages = std::vector<std::vector<std::uint8_t>>;
    const auto lists_of = [&](const std::string& path, std::optional<Messages> given = std::nullopt) {
        const auto messages = given ? std::move(*given) : raw->messages();
        std::vector<std::uint32_t> ids;
        for (const auto& m : messages)
            if (auto recs = fs_decode_all(m))
                for (const auto& r : *recs)
                    if (const auto* l = std::get_if<ListReq>(&r); l && l->path == path) ids.push_back(l->id);
        return ids;
    };
    // How many "changed" the page was given among `es` (all of them when none are given).
    const auto changes = [&](std::optional<std::vector<json>> es = std::nullopt) {
        int n = 0;
        for (const auto& e : es ? *es : events.events()) n += e.value("kind", "") == "changed";
        return n;
    };

    ASSERT_TRUE(fs_channel_open(k_peer_of_notes));
    peer_sends({DriveListNote{{RemoteDrive{"vol-1", "Stick", 100, 50, true}}}});
    ASSERT_TRUE(events.wait([](const auto& es) { return !es.empty() && es.back()["kind"] == "remote"; }));
    {
        std::lock_guard lock(page_mutex);
        page.emplace_back([&] { (void)page_list(""); });  // the view opens
    }
    ASSERT_TRUE(raw->wait([&](const auto& m) { return lists_of("", m).size() == 1; }));

    std::vector<FsRecord> flood;
    for (int i = 0; i < 2000; ++i) flood.push_back(ChangedNote{"vol-1", i % 2 ? "" : fmt::format("d{}", i)});
    flood.push_back(ChangedNote{"vol-9", ""});  // a drive the peer does not list
    flood.push_back(DriveGoneNote{"vol-x"});   // comes after the flood
    peer_sends(std::move(flood));
    ASSERT_TRUE(events.wait([](const auto& es) { return !es.empty() && es.back()["kind"] == "gone"; }));
    // The view's listing runs and the note's re-list waits behind it.
    const auto held = [&] {
        std::lock_guard lock(calls.mutex);
        return calls.now;
    };
    ASSERT_TRUE(calls.wait([&] { return calls.now == 2; }))
        << "page events: " << changes() << ", listing calls held: " << held();

    // Newer asks of the folder take the waiting one's place, which ends at once.
    for (std::size_t n = 1; n <= 2; ++n) {
        others.emplace_back([&] { (void)page_list(""); });
        ASSERT_TRUE(calls.wait([&] { return ended_as("cancelled") == n; }));
    }
    // Other folders are listed beside it up to the bound; past it one is refused at once.
    for (const auto* path : {"a", "b", "c"}) {
        others.emplace_back([&, path] { (void)page_list(path); });
        ASSERT_TRUE(raw->wait([&](const auto& m) { return lists_of(path, m).size() == 1; })) << path;
    }
    for (const auto* path : {"d", "e"}) {
        const auto refused = page_list(path);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error(), "fs_rate") << path;
        EXPECT_TRUE(lists_of(path).empty()) << path;
    }
    EXPECT_EQ(changes(), 1);
    EXPECT_EQ(lists_of("").size(), 1u);
    {
        std::lock_guard lock(calls.mutex);
        EXPECT_EQ(calls.now, 5);
        EXPECT_LE(calls.most, 6);
    }

    // The peer answers the first listing: the view is told once of what changed meanwhile and lists
    // again, after the listing that was waiting.
    peer_sends({EntriesAns{lists_of("").front(), {}, 0}});
    ASSERT_TRUE(events.wait([&](const auto& es) { return changes(es) == 2; }));
    ASSERT_TRUE(raw->wait([&](const auto& m) { return lists_of("", m).size() == 2; }));
    peer_sends({EntriesAns{lists_of("").back(), {}, 0}});
    ASSERT_TRUE(raw->wait([&](const auto& m) { return lists_of("", m).size() == 3; }));
    peer_sends({EntriesAns{lists_of("").back(), {}, 0}});
    ASSERT_TRUE(calls.wait([&] { return ended_as("ok") == 3; }));
    EXPECT_EQ(changes(), 2);

    // A change after the listings ended reaches the view at once.
    peer_sends({ChangedNote{"vol-1", ""}});
    ASSERT_TRUE(events.wait([&](const auto& es) { return changes(es) == 3; }));
    ASSERT_TRUE(raw->wait([&](const auto& m) { return lists_of("", m).size() == 4; }));
}

}  // namespace link_fs_hostile_server_test
