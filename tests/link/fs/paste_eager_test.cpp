// Eager remote paste over the file channel between two ends in one process: an honest peer (device 2,
// the channel's own sending side) and a hostile one (device 9, joined raw) whose answers the test
// writes. The paste goes into a temporary paste folder; the clipboard is a recorder.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include "app/src/link/clip_files_offer.hpp"
#include "core/src/clipsync/paste_clipboard_files.hpp"
#include "core/src/clipsync/paste_eager.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/fs/unique_fd.hpp"
#include "core/src/link/chan/files/blake3_hash.hpp"
#include "core/src/link/chan/files/files_channel.hpp"
#include "platform/fake/memory_clipboard.hpp"
#include "core/src/link/session/failure_report.hpp"
#include "tests/link/fs/fs_fixture.hpp"
#include "core/src/link/session/registry.hpp"
#include "tests/support/fake_link.hpp"
#include "tests/support/files_grant.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/link_swap.hpp"
#include "tests/support/log_capture.hpp"

namespace link_fs_paste_eager_test {

using namespace link_fs_fixture;
using namespace velorn::core::link::chan::files;
using velorn::core::clipsync::paste_eager;
using velorn::core::clipsync::PasteSink;
using nlohmann::json;
namespace chan = velorn::core::link::chan;
namespace session = velorn::core::link::session;
namespace fsys = std::filesystem;

std::string bytes_pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + static_cast<std::size_t>(seed)) % 251);
    return s;
}

Digest digest_of(const std::string& s) {
    Blake3 h;
    h.update(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    return h.finish();
}

// Everything under `root`: relative path -> content ("/" for a folder).
std::map<std::string, std::string> listing(const fsys::path& root) {
    std::map<std::string, std::string> out;
    if (!fsys::exists(root)) return out;
    for (const auto& e : fsys::recursive_directory_iterator(root))
        out[fsys::relative(e.path(), root).string()] = e.is_directory() ? "/" : read_file(e.path());
    return out;
}

class PasteEagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        FilesHooks hooks;
        hooks.open = [this](std::int64_t device, std::shared_ptr<session::ChanHandler> handler)
            -> chan::ChanResult<chan::fs::OpenedChannel> {
            if (device != 2) return chan::chan_fail(chan::ChanError::text("peer_offline"));
            auto accepted = files_channel_service()->accept(session::PeerRecord{"A", "linux", "", 1}, "");
            std::shared_ptr<session::ChanHandler> peer_end(std::move(*accepted));
            honest = std::make_unique<velorn::test::ChannelPair>(handler, peer_end, 3);
            honest->link_of_a = link_to(2);
            honest->link_of_b = link_to(1);
            honest->open();
            return chan::fs::OpenedChannel{honest->sink_of_a(), 3};
        };
        hooks.emitter = events.emitter();
        files_set_hooks(hooks);
        // The peer end takes this device's offers (device 1), this end the hostile peer's (device 9).
        for (std::int64_t device : {1, 9})
            velorn::test::grant_files(grants_dir.path(), device, key_of(device));
        set_deliver([this](const FileOffer& o) {
            std::lock_guard lock(mutex);
            offers[{o.device_id, o.offer_id}] = o;
        });
        sink.write_clipboard = [this](const std::vector<fsys::path>& paths,
                                      std::function<void()> replaced) -> velorn::Result<> {
            {
                std::lock_guard lock(mutex);
                if (clipboard_fails) return velorn::fail("unavailable", "no display");
                clipboard = paths;
            }
            std::vector<std::string> list(paths.begin(), paths.end());
            velorn::Result<> written;
            pasted_board.write_files_tied(std::move(list), [&written](velorn::Result<> r) { written = std::move(r); },
                                   std::move(replaced));
            return written;
        };
        sink.clipboard_failed = [this](std::int64_t device, const std::string& detail) {
            std::lock_guard lock(mutex);
            failures.emplace_back(device, detail);
        };
    }
    void TearDown() override {
        if (answerer.joinable()) {
            answerer.request_stop();
            answerer.join();
        }
        if (hostile) hostile->close();
        if (honest) honest->close();
        files_stop_all();
        set_deliver(nullptr);
        files_set_hooks({});
    }

    json last_state(std::int64_t device, const std::string& dir, std::uint32_t offer, std::set<std::string> states) {
        json last;
        EXPECT_TRUE(events.wait([&](const std::vector<json>& es) {
            for (const auto& e : es)
                if (e["deviceId"] == device && e["dir"] == dir && e["offerId"] == offer &&
                    states.contains(e["state"].get<std::string>()))
                    last = e;
            return !last.is_null();
        })) << dir << " " << offer;
        return last;
    }

    // Claims a delivered offer and pastes it on this thread, as the application's blocking worker does.
    void paste(std::int64_t device, std::uint32_t offer) {
        last_state(device, "in", offer, {"offered"});
        auto claimed = files_claim_receive(device, offer);
        ASSERT_TRUE(claimed);
        EXPECT_FALSE(files_claim_receive(device, offer)) << "a transfer starts once";
        paste_eager(*claimed, folder(), sink);
    }

    fsys::path folder() const { return root.path() / "Velorn"; }

    // Joins the hostile peer; `answer` is called for every range request it gets, on its own thread.
    void join_hostile(std::function<void(const RangeReq&, velorn::test::RecordingEnd&)> answer) {
        raw = std::make_shared<velorn::test::RecordingEnd>(3);
        auto accepted = files_channel_service()->accept(session::PeerRecord{"H", "linux", "", 9}, "");
        ASSERT_TRUE(accepted);
        hostile = std::make_unique<velorn::test::ChannelPair>(raw, std::shared_ptr<session::ChanHandler>(std::move(*accepted)), 5);
        hostile->peer_seen_by_b = session::PeerRecord{"H", "linux", "", 9};
        hostile->link_of_b = link_to(9);
        hostile->open();
        answerer = std::jthread([this, answer = std::move(answer)](std::stop_token stop) {
            std::size_t seen = 0;
            while (!stop.stop_requested()) {
                std::vector<RangeReq> asked;
                raw->wait([&](const std::vector<std::vector<std::uint8_t>>& ms) {
                    for (; seen < ms.size(); ++seen)
                        if (auto rs = files_decode(ms[seen]))
                            for (auto& r : *rs)
                                if (auto* q = std::get_if<RangeReq>(&r)) asked.push_back(*q);
                    return !asked.empty() || stop.stop_requested();
                }, std::chrono::milliseconds(200));
                for (const auto& q : asked) answer(q, *raw);
            }
        });
    }
    void hostile_offer(std::uint32_t offer, std::vector<OfferEntry> entries) {
        raw->send(files_encode(Offer{offer, 1, std::move(entries)}));
    }

    // The key the device's session proves, and a session with it, kept for the case.
    static velorn::core::grants::Key32 key_of(std::int64_t device) { return velorn::test::device_key(device); }
    std::shared_ptr<velorn::test::FakeLink> link_to(std::int64_t device) {
        auto link = velorn::test::proving_link(device);
        links.push_back(link);
        return link;
    }

    velorn::test::TempDir src, root, grants_dir;
    velorn::test::EventLog events;
    std::vector<std::shared_ptr<velorn::test::FakeLink>> links;
    std::unique_ptr<velorn::test::ChannelPair> honest, hostile;
    std::shared_ptr<velorn::test::RecordingEnd> raw;
    std::jthread answerer;
    std::mutex mutex;
    std::map<std::pair<std::int64_t, std::uint32_t>, FileOffer> offers;
    PasteSink sink;
    bool clipboard_fails = false;
    std::vector<fsys::path> clipboard;
    velorn::platform::MemoryClipboard pasted_board;  // what the pastes wrote, as other programs see it
    std::vector<std::pair<std::int64_t, std::string>> failures;
};

// A folder with two files, a file whose name is taken in the paste folder and an empty file: the
// folder arrives whole, the taken name gets a free one, and the clipboard gets the top-level paths.
TEST_F(PasteEagerTest, AnOfferArrivesUnderThePasteFolderAndGoesOnTheClipboard) {
    const auto big = bytes_pattern(2'621'440, 1);  // three ranges: 1 MiB, 1 MiB, 0.5 MiB
    write_file(src / "photos/one.jpg", big);
    write_file(src / "photos/two.jpg", "two");
    write_file(src / "a.txt", "from the peer");
    write_file(src / "empty.txt", "");
    write_file(folder() / "a.txt", "already here");

    auto offer = files_offer(2, {src / "photos", src / "a.txt", src / "empty.txt"});
    ASSERT_TRUE(offer) << offer.error();
    paste(1, *offer);

    const auto done = last_state(1, "in", *offer, {"done", "error"});
    EXPECT_EQ(done["state"], "done") << done.dump();
    EXPECT_EQ(done["notice"], "ready_paste");
    EXPECT_EQ(done["dest"], folder().string());
    EXPECT_EQ(done["mode"], "eager");
    EXPECT_EQ(done["doneBytes"], done["totalBytes"]);
    EXPECT_EQ(last_state(2, "out", *offer, {"done", "error", "cancelled"})["state"], "done");
    const std::map<std::string, std::string> expected = {
        {"a.txt", "already here"}, {"a (1).txt", "from the peer"}, {"empty.txt", ""}, {"photos", "/"},
        {"photos/one.jpg", big}, {"photos/two.jpg", "two"},
    };
    EXPECT_EQ(listing(folder()), expected);
    std::lock_guard lock(mutex);
    EXPECT_EQ(clipboard, (std::vector<fsys::path>{folder() / "photos", folder() / "a (1).txt", folder() / "empty.txt"}));
    // The sender's modification time comes along.
    const auto ms = [](const fsys::path& p) {
        return std::chrono::floor<std::chrono::milliseconds>(fsys::last_write_time(p).time_since_epoch());
    };
    EXPECT_EQ(ms(folder() / "a (1).txt"), ms(src / "a.txt"));
}

// The paste folder keeps trading places with a link to a folder outside it while offers are pasted:
// nothing is ever made or written there, and what arrives is what the clipboard names.
TEST_F(PasteEagerTest, APasteFolderSwappedForALinkIsNeverWrittenThrough) {
    velorn::test::TempDir outside;
    write_file(src / "a.txt", "from the peer");
    write_file(src / "set/b.txt", "in a folder");
    fsys::create_directories(folder());
    {
        auto swap = velorn::test::LinkSwap::start(root.path(), "Velorn", outside.path());
        ASSERT_TRUE(swap);
        for (int i = 0; i < 100; ++i) {
            auto offer = files_offer(2, {src / "a.txt", src / "set"});
            ASSERT_TRUE(offer) << offer.error();
            paste(1, *offer);
            last_state(1, "in", *offer, {"done", "error"});
            ASSERT_TRUE(fsys::is_empty(outside.path())) << "attempt " << i;
        }
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(clipboard.size(), 2u);
    EXPECT_EQ(clipboard[0].parent_path(), folder());
    EXPECT_EQ(read_file(clipboard[0]), "from the peer");
    EXPECT_EQ(read_file(clipboard[1] / "b.txt"), "in a folder");
}

// Names a hostile peer sends: whatever they say, every file lands below the paste folder under a
// safe name, and a repeated name gets a free one.
TEST_F(PasteEagerTest, HostileNamesLandBelowThePasteFolder) {
    join_hostile([](const RangeReq& q, velorn::test::RecordingEnd& end) {
        end.send(files_encode(RangeData{q.offer_id, q.req, {}, {'x'}}));
    });
    const auto x = digest_of("x");
    const std::string long_name = std::string(300, 'n') + ".txt";
    // More bytes than a folder entry holds: cut, keeping the extension.
    std::string two_byte_name, two_byte_fits;
    for (int i = 0; i < 150; ++i) two_byte_name += "\u015f";
    for (int i = 0; i < 119; ++i) two_byte_fits += "\u015f";
    two_byte_name += ".txt";
    two_byte_fits += ".txt";
    struct Case {
        std::string name;
        std::string lands;
    };
    const std::vector<Case> cases = {
        {"..", "file"},
        {"/etc/passwd", "passwd"},
        {"..\\..\\win.ini", "..\\..\\win.ini"},  // a backslash is one of a name's characters here
        {"a/../../b", "b"},
        {"tab\tand\nnewline\x01.txt", "tabandnewline.txt"},
        {long_name, std::string(200, 'n')},
        {two_byte_name, two_byte_fits},
        {"same.txt", "same.txt"},
        {"same.txt", "same (1).txt"},
    };
    std::vector<OfferEntry> entries;
    for (std::uint32_t i = 0; i < cases.size(); ++i) entries.push_back(OfferEntry{i + 1, 0, false, 1, 0, cases[i].name, x});
    // A folder "..", holding a file "../../up".
    entries.push_back(OfferEntry{50, 0, true, 0, 0, "..", {}});
    entries.push_back(OfferEntry{51, 50, false, 1, 0, "../../up", x});
    hostile_offer(800, entries);
    paste(9, 800);

    EXPECT_EQ(last_state(9, "in", 800, {"done", "error"})["state"], "done");
    std::map<std::string, std::string> expected;
    for (const auto& c : cases) expected[c.lands] = "x";
    expected["file (1)"] = "/";
    expected["file (1)/up"] = "x";
    EXPECT_EQ(listing(folder()), expected);
    // Nothing was written beside the paste folder.
    EXPECT_EQ(listing(root.path()).size(), expected.size() + 1);
}

// A name whose temporary name is taken (a paste a crash cut off, or a peer's file named so) is passed
// over for a free one; what holds the temporary name is left alone.
TEST_F(PasteEagerTest, ATakenTemporaryNameIsPassedOver) {
    join_hostile([](const RangeReq& q, velorn::test::RecordingEnd& end) {
        end.send(files_encode(RangeData{q.offer_id, q.req, {}, {'x'}}));
    });
    write_file(folder() / "a.txt.velorn-part", "left by a crash");
    hostile_offer(805, {OfferEntry{1, 0, false, 1, 0, "a.txt", digest_of("x")}});
    paste(9, 805);
    EXPECT_EQ(last_state(9, "in", 805, {"done", "error"})["state"], "done");
    EXPECT_EQ(listing(folder()), (std::map<std::string, std::string>{{"a.txt.velorn-part", "left by a crash"},
                                                                       {"a (1).txt", "x"}}));
    EXPECT_EQ(clipboard, (std::vector<fsys::path>{folder() / "a (1).txt"}));
}

// A temporary file this application marked as its own, whose writer has ended (a paste a crash cut
// off), gives its name back: it is deleted and the file takes the name.
TEST_F(PasteEagerTest, ATemporaryFileACrashLeftGivesItsNameBack) {
    join_hostile([](const RangeReq& q, velorn::test::RecordingEnd& end) {
        end.send(files_encode(RangeData{q.offer_id, q.req, {}, {'x'}}));
    });
    const auto left = folder() / "b.txt.velorn-part";
    write_file(left, "left by a crash");
    const std::string dead = "00000000-0000-0000-0000-000000000000 1 1";  // a process of an earlier boot
    if (::setxattr(left.c_str(), "user.velorn.part-owner", dead.data(), dead.size(), 0) != 0 && errno == ENOTSUP)
        GTEST_SKIP() << "no user attributes on " << folder();
    hostile_offer(806, {OfferEntry{1, 0, false, 1, 0, "b.txt", digest_of("x")}});
    paste(9, 806);
    EXPECT_EQ(last_state(9, "in", 806, {"done", "error"})["state"], "done");
    EXPECT_EQ(listing(folder()), (std::map<std::string, std::string>{{"b.txt", "x"}}));
    // What arrived carries no mark: it is the user's file now.
    EXPECT_LT(::getxattr((folder() / "b.txt").c_str(), "user.velorn.part-owner", nullptr, 0), 0);
}

// While it is written, a paste's temporary file carries this process's mark, so that one a crash
// cuts off is known as such later.
TEST_F(PasteEagerTest, ATemporaryFileIsMarkedWhileItIsWritten) {
    std::mutex asked_mutex;
    std::condition_variable asked_cv;
    bool asked = false;
    join_hostile([&](const RangeReq&, velorn::test::RecordingEnd&) {
        std::lock_guard lock(asked_mutex);
        asked = true;
        asked_cv.notify_all();
    });
    hostile_offer(807, {OfferEntry{1, 0, false, 1, 0, "c.txt", digest_of("x")}});
    last_state(9, "in", 807, {"offered"});
    auto claimed = files_claim_receive(9, 807);
    ASSERT_TRUE(claimed);
    std::jthread running([&] { paste_eager(*claimed, folder(), sink); });
    {
        std::unique_lock lock(asked_mutex);
        ASSERT_TRUE(asked_cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked; }));
    }
    const auto mark = owner_mark_of(folder() / "c.txt.velorn-part");
    files_cancel(9, 807, "in");
    running.join();
    if (!mark && mark.error() == ENOTSUP) GTEST_SKIP() << "no user attributes on " << folder();
    ASSERT_TRUE(mark) << std::strerror(mark.error());
    EXPECT_EQ(*mark, velorn::core::fs::this_process_mark());
    EXPECT_TRUE(listing(folder()).empty());
}

// A finished temporary file keeps the mark until it has its name: a crash before the rename leaves
// a marked temporary file, never an unmarked one that holds the name for good.
TEST_F(PasteEagerTest, AFinishedTemporaryFileStaysMarkedUntilItTakesItsName) {
    join_hostile([](const RangeReq& q, velorn::test::RecordingEnd& end) {
        end.send(files_encode(RangeData{q.offer_id, q.req, {}, {'x'}}));
    });
    std::optional<std::string> at_rename;
    int err = 0;
    sink.before_rename = [&](const fsys::path& temp) {
        const auto mark = owner_mark_of(temp);
        if (mark) {
            at_rename = *mark;
        } else {
            err = mark.error();
        }
    };
    hostile_offer(808, {OfferEntry{1, 0, false, 1, 0, "d.txt", digest_of("x")}});
    paste(9, 808);
    sink.before_rename = nullptr;
    EXPECT_EQ(last_state(9, "in", 808, {"done", "error"})["state"], "done");
    if (!at_rename && err == ENOTSUP) GTEST_SKIP() << "no user attributes on " << folder();
    EXPECT_EQ(at_rename, velorn::core::fs::this_process_mark()) << std::strerror(err);
    EXPECT_EQ(listing(folder()), (std::map<std::string, std::string>{{"d.txt", "x"}}));
    EXPECT_LT(::getxattr((folder() / "d.txt").c_str(), "user.velorn.part-owner", nullptr, 0), 0);
}

// A hostile peer's answers that must end the paste: each ends it "error" with its code, removes what
// it had written and tells the peer.
TEST_F(PasteEagerTest, ABadAnswerEndsThePasteAndLeavesNothing) {
    struct Case {
        const char* what;
        std::string error;
    };
    // Offer 900 + i gets the behaviour of case i on its second file's second range.
    const std::vector<Case> cases = {
        {"nothing before the end", "proto"},
        {"more than was asked", "proto"},
        {"an error of its own", "io"},
        {"bytes that do not match the offer", "hash_mismatch"},
        {"the peer gone mid-file", "gone"},
    };
    const auto first = bytes_pattern(1000, 2);
    const auto second = bytes_pattern(1'500'000, 3);
    std::atomic<bool> closed{false};
    join_hostile([&](const RangeReq& q, velorn::test::RecordingEnd& end) {
        const std::size_t c = q.offer_id - 900;
        const auto& content = q.entry == 1 ? first : second;
        std::string part = content.substr(static_cast<std::size_t>(q.offset), q.length);
        if (q.entry == 2 && q.offset > 0) {
            switch (c) {
            case 0: part.clear(); break;
            case 1: part += "extra"; break;
            case 2: return end.send(files_encode(RangeData{q.offer_id, q.req, "io", {}}));
            case 3: part[0] = static_cast<char>(part[0] ^ 1); break;
            case 4: closed = true; return hostile->close();
            }
        }
        end.send(files_encode(RangeData{q.offer_id, q.req, {}, std::vector<std::uint8_t>(part.begin(), part.end())}));
    });
    for (std::uint32_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::uint32_t id = 900 + i;
        hostile_offer(id, {OfferEntry{1, 0, false, first.size(), 0, fmt::format("first-{}.bin", i), digest_of(first)},
                           OfferEntry{2, 0, false, second.size(), 0, fmt::format("second-{}.bin", i), digest_of(second)}});
        paste(9, id);
        const auto end = last_state(9, "in", id, {"done", "error", "cancelled"});
        EXPECT_EQ(end["state"], "error");
        EXPECT_EQ(end["error"], cases[i].error);
        // The first, complete file goes again, as does the partial second one.
        EXPECT_EQ(listing(folder()), (std::map<std::string, std::string>{}));
        if (!closed) {
            // The peer hears how it ended.
            EXPECT_TRUE(raw->wait([&](const std::vector<std::vector<std::uint8_t>>& ms) {
                for (const auto& m : ms)
                    if (auto rs = files_decode(m))
                        for (auto& r : *rs)
                            if (auto* x = std::get_if<Cancel>(&r); x && x->offer_id == id && x->reason == cases[i].error)
                                return true;
                return false;
            }));
        }
    }
    std::lock_guard lock(mutex);
    EXPECT_TRUE(clipboard.empty());
}

// A file's next ranges are asked before the one being written has come: a peer answering them out of
// order, each shorter than asked, still gives the whole file, and the answers to ranges asked again
// from where a short one ended are dropped when they come late.
TEST_F(PasteEagerTest, RangesAskedAheadGiveTheWholeFileWhateverOrderThePeerAnswersIn) {
    const auto content = bytes_pattern(5 * 1024 * 1024 + 12345, 7);
    std::vector<RangeReq> pending;
    std::size_t most_pending = 0;
    join_hostile([&](const RangeReq& q, velorn::test::RecordingEnd& end) {
        pending.push_back(q);
        most_pending = std::max(most_pending, pending.size());
        if (pending.size() < 2 && q.offset + q.length < content.size()) return;
        for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
            const auto at = static_cast<std::size_t>(it->offset);
            std::string part = content.substr(at, std::min<std::size_t>(it->length, 700'000));
            end.send(files_encode(RangeData{it->offer_id, it->req, {}, std::vector<std::uint8_t>(part.begin(), part.end())}));
        }
        pending.clear();
    });
    hostile_offer(990, {OfferEntry{1, 0, false, content.size(), 0, "ahead.bin", digest_of(content)}});
    paste(9, 990);
    const auto end = last_state(9, "in", 990, {"done", "error", "cancelled"});
    ASSERT_EQ(end["state"], "done") << end.dump();
    const auto landed = listing(folder());
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_TRUE(landed.at("ahead.bin") == content);
    // Reads were asked ahead, never more than four at once.
    EXPECT_GE(most_pending, 2u);
    EXPECT_LE(most_pending, 4u);
}

// A paste holds a folder it made open only while entries still go into it: a wide tree pastes whole
// under a descriptor limit far below its count of folders, and an offer whose order would hold more
// folders open at once than a tree's depth needs is refused, leaving nothing.
TEST_F(PasteEagerTest, FoldersAreHeldOpenOnlyWhileEntriesGoIntoThem) {
    join_hostile([](const RangeReq&, velorn::test::RecordingEnd&) {});
    constexpr std::uint32_t k_wide = 600;
    // One folder holding k_wide folders, each listed with its file-less content right after it.
    std::vector<OfferEntry> tree{OfferEntry{1, 0, true, 0, 0, "wide", {}}};
    for (std::uint32_t i = 0; i < k_wide; ++i) {
        tree.push_back(OfferEntry{2 + 2 * i, 1, true, 0, 0, fmt::format("d{}", i), {}});
        tree.push_back(OfferEntry{3 + 2 * i, 2 + 2 * i, true, 0, 0, "inner", {}});
    }
    // Every folder listed first, and what goes into each only after all of them.
    std::vector<OfferEntry> scattered;
    for (std::uint32_t i = 0; i < k_wide; ++i) scattered.push_back(OfferEntry{1 + i, 0, true, 0, 0, fmt::format("s{}", i), {}});
    for (std::uint32_t i = 0; i < k_wide; ++i) scattered.push_back(OfferEntry{1 + k_wide + i, 1 + i, true, 0, 0, "inner", {}});
    struct Case {
        const char* what;
        std::vector<OfferEntry> entries;
        const char* state;
        std::size_t listed;  // entries under the paste folder after it
    } const cases[] = {
        {"a wide tree", tree, "done", 1 + 2 * k_wide},
        {"folders all held at once", scattered, "error", 0},
    };
    // Far fewer descriptors than folders, while the pastes run.
    std::size_t open_now = 0;
    for (const auto& fd : fsys::directory_iterator("/proc/self/fd")) (void)fd, ++open_now;
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit lowered = before;
    lowered.rlim_cur = open_now + 400;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (std::uint32_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::uint32_t id = 950 + i;
        fsys::remove_all(folder());
        hostile_offer(id, cases[i].entries);
        paste(9, id);
        const auto end = last_state(9, "in", id, {"done", "error", "cancelled"});
        EXPECT_EQ(end["state"], std::string(cases[i].state)) << end.dump();
        if (std::string_view(cases[i].state) == "error") {
            EXPECT_EQ(end["error"], "proto");
        }
        EXPECT_EQ(listing(folder()).size(), cases[i].listed);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// A cancel from this side mid-file removes the partial file and publishes no error over it; a
// clipboard that cannot be written keeps the files and reports the failure.
TEST_F(PasteEagerTest, CancelsAndClipboardFailures) {
    const auto content = bytes_pattern(3'000'000, 4);
    std::atomic<bool> cancelled{false};
    join_hostile([&](const RangeReq& q, velorn::test::RecordingEnd& end) {
        if (q.offer_id == 950 && q.offset > 0 && !cancelled.exchange(true)) files_cancel(9, 950, "in");
        std::string part = content.substr(static_cast<std::size_t>(q.offset), q.length);
        end.send(files_encode(RangeData{q.offer_id, q.req, {}, std::vector<std::uint8_t>(part.begin(), part.end())}));
    });
    hostile_offer(950, {OfferEntry{1, 0, false, content.size(), 0, "big.bin", digest_of(content)}});
    paste(9, 950);
    const auto end = last_state(9, "in", 950, {"done", "error", "cancelled"});
    EXPECT_EQ(end["state"], "cancelled");
    EXPECT_TRUE(listing(folder()).empty());

    {
        std::lock_guard lock(mutex);
        clipboard_fails = true;
    }
    hostile_offer(951, {OfferEntry{1, 0, false, content.size(), 0, "kept.bin", digest_of(content)}});
    paste(9, 951);
    const auto failed = last_state(9, "in", 951, {"done", "error", "cancelled"});
    EXPECT_EQ(failed["state"], "error");
    EXPECT_EQ(failed["error"], "clipboard_write_failed");
    EXPECT_EQ(listing(folder()), (std::map<std::string, std::string>{{"kept.bin", content}}));
    std::lock_guard lock(mutex);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].first, 9);
    EXPECT_NE(failures[0].second.find("no display"), std::string::npos);
}

// An offer larger than the paste folder's free space, in one file or only in sum, ends "error" before
// a byte is asked for: the disk is not filled on the way to a failure.
TEST_F(PasteEagerTest, AnOfferOverTheFreeSpaceIsRefusedBeforeAnyRead) {
    std::atomic<int> asked{0};
    join_hostile([&](const RangeReq& q, velorn::test::RecordingEnd& end) {
        ++asked;  // a read at all is the fault; ending it keeps the test short
        end.send(files_encode(RangeData{q.offer_id, q.req, "io", {}}));
    });
    struct statvfs st {};
    ASSERT_EQ(::statvfs(root.path().c_str(), &st), 0);
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    // Other writers share this disk and free space meanwhile: the offers stay over it by a wide margin.
    const auto x = digest_of("x");
    const std::vector<std::vector<OfferEntry>> cases = {
        {OfferEntry{1, 0, false, 2 * free_bytes, 0, "huge.bin", x}},
        {OfferEntry{1, 0, false, free_bytes / 4 * 3, 0, "most.bin", x},
         OfferEntry{2, 0, true, 0, 0, "dir", {}},
         OfferEntry{3, 2, false, free_bytes / 4 * 3, 0, "most again.bin", x}},
    };
    for (std::uint32_t i = 0; i < cases.size(); ++i) {
        hostile_offer(960 + i, cases[i]);
        paste(9, 960 + i);
        const auto end = last_state(9, "in", 960 + i, {"done", "error", "cancelled"});
        EXPECT_EQ(end["state"], "error") << i;
        EXPECT_EQ(end["error"], "disk_write_failed") << i;
        EXPECT_TRUE(listing(folder()).empty()) << i;
    }
    EXPECT_EQ(asked.load(), 0);
}

// Offers that each fit the free space but not together: while one paste is running, a second one
// that would not fit beside the bytes still to come of the first is refused before any read.
TEST_F(PasteEagerTest, OffersRunningAtOnceShareTheFreeSpace) {
    std::mutex asked_mutex;
    std::condition_variable asked_cv;
    std::set<std::uint32_t> asked;
    // The peer answers nothing: the first paste waits on its first range until it is cancelled.
    join_hostile([&](const RangeReq& q, velorn::test::RecordingEnd&) {
        std::lock_guard lock(asked_mutex);
        asked.insert(q.offer_id);
        asked_cv.notify_all();
    });
    struct statvfs st {};
    ASSERT_EQ(::statvfs(root.path().c_str(), &st), 0);
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    const auto x = digest_of("x");
    hostile_offer(970, {OfferEntry{1, 0, false, free_bytes / 4 * 3, 0, "first.bin", x}});
    hostile_offer(971, {OfferEntry{1, 0, false, free_bytes / 4 * 3, 0, "second.bin", x}});
    last_state(9, "in", 971, {"offered"});
    auto first = files_claim_receive(9, 970);
    ASSERT_TRUE(first);
    std::jthread running([&] { paste_eager(*first, folder(), sink); });
    {
        std::unique_lock lock(asked_mutex);
        ASSERT_TRUE(asked_cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked.contains(970); }));
    }
    paste(9, 971);
    const auto end = last_state(9, "in", 971, {"done", "error", "cancelled"});
    EXPECT_EQ(end["state"], "error");
    EXPECT_EQ(end["error"], "disk_write_failed");
    files_cancel(9, 970, "in");
    running.join();
    std::lock_guard lock(asked_mutex);
    EXPECT_FALSE(asked.contains(971));
}

// This computer's copied files offered to the peer: nothing usable gives the empty answer or nothing,
// as the caller asked; content marked private is never offered; folders go as they are.
TEST_F(PasteEagerTest, CopiedFilesAreOfferedUnlessMarkedPrivate) {
    using velorn::core::clipsync::paste_clipboard_files;
    velorn::platform::MemoryClipboard board;
    const auto uris = [](const std::vector<fsys::path>& paths) {
        std::string list;
        for (const auto& p : paths) list += "file://" + p.string() + "\r\n";
        return list;
    };
    write_file(src / "album/one.jpg", "one");
    write_file(src / "gone.txt", "gone");
    const auto gone = src / "gone.txt";
    fsys::remove(gone);
    struct Case {
        const char* what;
        std::map<std::string, std::string> targets;
        bool error_if_empty;
        std::string outcome;  // "sent", "nothing" or the error
    };
    const std::vector<Case> cases = {
        {"text only, asked by the command", {{"UTF8_STRING", "text"}}, true, "files_clipboard_empty"},
        {"text only, offered by itself", {{"UTF8_STRING", "text"}}, false, "nothing"},
        {"every copied file deleted since", {{"text/uri-list", uris({gone})}}, true, "files_clipboard_empty"},
        {"marked private", {{"text/uri-list", uris({src / "album"})}, {"x-kde-passwordManagerHint", "secret"}}, true, "nothing"},
        {"a folder", {{"text/uri-list", uris({src / "album", gone})}}, true, "sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board.set_targets(c.targets);
        auto offered = paste_clipboard_files(board, 2, c.error_if_empty);
        if (!offered) {
            EXPECT_EQ(offered.error(), c.outcome);
            continue;
        }
        EXPECT_EQ(offered->sent ? "sent" : "nothing", c.outcome);
        if (!offered->sent) continue;
        last_state(1, "in", offered->offer_id, {"offered", "running", "done"});
        std::lock_guard lock(mutex);
        const auto& entries = offers.at({1, offered->offer_id}).entries;
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_TRUE(entries[0].dir);
        EXPECT_EQ(entries[0].name, "album");
        EXPECT_EQ(entries[1].name, "one.jpg");
    }
}

// Files pasted from a device are not offered back to it while the paste's content is on the clipboard
// (no A -> B -> A round of copies that grows at each crossing), and the command asking for them hears
// why; another device still gets them; once the user copied anything else, the source gets what the
// user copies next, those same paths too.
TEST_F(PasteEagerTest, PastedFilesAreNotOfferedBackToTheirDevice) {
    join_hostile([](const RangeReq& q, velorn::test::RecordingEnd& end) {
        end.send(files_encode(RangeData{q.offer_id, q.req, {}, {'x'}}));
    });
    hostile_offer(990, {OfferEntry{1, 0, false, 1, 0, "back.txt", digest_of("x")}});
    paste(9, 990);
    ASSERT_EQ(last_state(9, "in", 990, {"done", "error"})["state"], "done");
    std::vector<fsys::path> pasted;
    {
        std::lock_guard lock(mutex);
        pasted = clipboard;
    }
    ASSERT_EQ(pasted.size(), 1u);
    write_file(src / "mine.txt", "copied here");
    const auto uris = [](const fsys::path& p) { return "file://" + p.string() + "\r\n"; };
    struct Case {
        const char* what;
        std::optional<fsys::path> copied;  // none: the clipboard as the paste left it
        std::int64_t device;
        bool error_if_empty;
        std::string outcome;  // "sent", "nothing" or the error
    } const cases[] = {
        {"back to the device it came from", std::nullopt, 9, false, "nothing"},
        {"asked for by the command", std::nullopt, 9, true, "files_clipboard_empty"},
        {"on to another device", std::nullopt, 2, false, "sent"},
        {"the user's next copy, to that device", src / "mine.txt", 9, false, "sent"},
        {"the pasted files copied again after that", pasted[0], 9, true, "sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.copied) pasted_board.set_targets({{"text/uri-list", uris(*c.copied)}});
        auto offered = velorn::core::clipsync::paste_clipboard_files(pasted_board, c.device, c.error_if_empty);
        if (!offered) {
            EXPECT_EQ(offered.error(), c.outcome);
            continue;
        }
        EXPECT_EQ(offered->sent ? "sent" : "nothing", c.outcome);
    }
}

// The offer the KVM starts when another computer takes control: sent to a linked device; a device
// without a link is only logged; any other failure is logged and reported for "clip_files_source".
TEST_F(PasteEagerTest, TheHandOverOfferReportsAllButAMissingLink) {
    struct Notes : session::FailHook {
        std::mutex m;
        std::vector<std::pair<std::int64_t, std::string>> seen;
        void note(std::uint8_t feature, const velorn::core::link::caps_registry::Cap& failure, std::int64_t device,
                  bool) override {
            std::lock_guard lock(m);
            seen.emplace_back(device, std::to_string(feature) + ":" + session::cap_reason_code(failure));
        }
    };
    auto notes = std::make_shared<Notes>();
    session::link_set_fail_hook(notes);
    velorn::test::capture_log();
    const auto logged = [](const std::string& line) { return velorn::test::count_in(velorn::test::logged_text(), line); };
    const std::string offline = "link/files: 77 ile bağ yok, teklif yapılmadı";
    const std::string failed = "link/files: teklif başarısız: files_empty";
    const auto offline_before = logged(offline), failed_before = logged(failed);
    velorn::platform::MemoryClipboard board;
    write_file(src / "copied.txt", "copied");
    board.set_targets({{"text/uri-list", "file://" + (src / "copied.txt").string() + "\r\n"}});

    velorn::app::link::clip_files_offer_run(board, 2);
    EXPECT_TRUE(events.wait([](const std::vector<json>& es) {
        for (const auto& e : es)
            if (e["deviceId"] == 1 && e["dir"] == "in" && e["name"] == "copied.txt") return true;
        return false;
    }));
    velorn::app::link::clip_files_offer_run(board, 77);
    EXPECT_EQ(logged(offline), offline_before + 1);

    const auto fifo = src / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    board.set_targets({{"text/uri-list", "file://" + fifo.string() + "\r\n"}});
    velorn::app::link::clip_files_offer_run(board, 2);
    EXPECT_EQ(logged(failed), failed_before + 1);
    session::link_set_fail_hook(nullptr);
    std::lock_guard lock(notes->m);
    EXPECT_EQ(notes->seen, (std::vector<std::pair<std::int64_t, std::string>>{{2, "6:files_empty"}}));
}

// Each crossing into a linked device offers the copied files again: a file unchanged since the last
// offer is not read again, one changed since (even to the same size) is, and its new digest goes out.
TEST_F(PasteEagerTest, AHandOverOffersAgainWithoutReadingUnchangedFiles) {
    auto hooks = files_hooks();
    // An hour on: the files written here count as settled, so their digests may be kept.
    hooks.wall = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };
    files_set_hooks(hooks);
    struct WallReset {
        FilesHooks hooks;
        ~WallReset() {
            hooks.wall = nullptr;
            files_set_hooks(hooks);
        }
    } wall_reset{hooks};
    // Each version of notes.txt gets times of its own: a rewrite within one tick of a coarse clock
    // would keep the old ones.
    const auto set_times = [&](std::time_t at) {
        const timespec times[2] = {{at, 0}, {at, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (src / "notes.txt").c_str(), times, 0), 0) << std::strerror(errno);
    };
    write_file(src / "big.bin", std::string(std::size_t{3} << 20, 'b'));
    write_file(src / "notes.txt", "version one");
    set_times(1'600'000'000);
    velorn::platform::MemoryClipboard board;
    board.set_targets({{"text/uri-list", "file://" + (src / "big.bin").string() + "\r\nfile://" +
                                             (src / "notes.txt").string() + "\r\n"}});

    // Which of the two files were opened since the last look.
    velorn::core::fs::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    std::map<int, std::string> names;
    for (const char* name : {"big.bin", "notes.txt"}) {
        const int wd = ::inotify_add_watch(watch.get(), (src / name).c_str(), IN_OPEN);
        ASSERT_GE(wd, 0);
        names[wd] = name;
    }
    const auto opened = [&] {
        std::set<std::string> out;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const auto n = ::read(watch.get(), buf, sizeof buf);
            if (n <= 0) return out;
            for (char* at = buf; at < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(at);
                out.insert(names[e->wd]);
                at += sizeof(inotify_event) + e->len;
            }
        }
    };
    // One hand-over's offer as the peer received it, by entry name to digest.
    std::set<std::uint32_t> seen;
    const auto hand_over = [&] {
        velorn::app::link::clip_files_offer_run(board, 2);
        std::uint32_t id = 0;
        EXPECT_TRUE(events.wait([&](const std::vector<json>& es) {
            for (const auto& e : es)
                if (e["deviceId"] == 1 && e["dir"] == "in" && !seen.contains(e["offerId"].get<std::uint32_t>())) {
                    id = e["offerId"].get<std::uint32_t>();
                    return true;
                }
            return false;
        }));
        seen.insert(id);
        last_state(1, "in", id, {"offered"});
        std::map<std::string, std::string> digests;
        std::lock_guard lock(mutex);
        for (const auto& e : offers.at({1, id}).entries) digests[e.name] = digest_hex(e.hash);
        return digests;
    };
    const auto digest_of = [](const std::string& bytes) {
        velorn::core::link::chan::files::Blake3 h;
        h.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        return digest_hex(h.finish());
    };

    (void)opened();
    const auto first = hand_over();
    EXPECT_EQ(opened(), (std::set<std::string>{"big.bin", "notes.txt"}));
    EXPECT_EQ(first.at("notes.txt"), digest_of("version one"));

    const auto second = hand_over();
    EXPECT_EQ(opened(), std::set<std::string>{}) << "an unchanged file was read again";
    EXPECT_EQ(second, first);

    write_file(src / "notes.txt", "version two");
    set_times(1'600'000'001);
    (void)opened();
    const auto third = hand_over();
    EXPECT_EQ(opened(), std::set<std::string>{"notes.txt"});
    EXPECT_EQ(third.at("notes.txt"), digest_of("version two"));
    EXPECT_EQ(third.at("big.bin"), first.at("big.bin"));

    // A file changed just now could change again within the same tick of the file system's clock
    // without its times moving: its digest is not kept.
    hooks.wall = nullptr;
    files_set_hooks(hooks);
    write_file(src / "notes.txt", "version three");
    (void)opened();
    (void)hand_over();
    EXPECT_EQ(opened(), std::set<std::string>{"notes.txt"});
    EXPECT_EQ(hand_over().at("notes.txt"), digest_of("version three"));
    EXPECT_EQ(opened(), std::set<std::string>{"notes.txt"});
}

}  // namespace link_fs_paste_eager_test

namespace link_fs_paste_eager_test {

// A peer answers every read late, just inside the stall window: one that trickles a byte per read
// ends the paste "timeout" within about a window, one that answers in full or 16 KiB at a time is
// received however long the paste takes in all.
TEST_F(PasteEagerTest, APeerTricklingBytesEndsThePasteTimedOut) {
    struct Case {
        const char* what;
        std::size_t size;
        std::size_t answer;  // bytes per answer at most
        std::string state;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a byte per read", 8, 1, "error", "timeout"},
        {"whole ranges", 2'621'440, k_max_range, "done", ""},
        {"17 KiB per read", 40'000, 17 * 1024, "done", ""},
    };
    sink.stall_window = std::chrono::milliseconds(1500);
    std::map<std::uint32_t, std::string> contents;
    for (std::uint32_t i = 0; i < cases.size(); ++i) contents[960 + i] = bytes_pattern(cases[i].size, 5);
    join_hostile([&](const RangeReq& q, velorn::test::RecordingEnd& end) {
        // The peer's own pace: each answer comes 600 ms after its request.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        const auto& c = cases[q.offer_id - 960];
        const auto& content = contents[q.offer_id];
        const auto n = std::min<std::size_t>(q.length, c.answer);
        std::string part = content.substr(static_cast<std::size_t>(q.offset), n);
        end.send(files_encode(RangeData{q.offer_id, q.req, {}, std::vector<std::uint8_t>(part.begin(), part.end())}));
    });
    for (std::uint32_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::uint32_t id = 960 + i;
        const auto& content = contents[id];
        hostile_offer(id, {OfferEntry{1, 0, false, content.size(), 0, fmt::format("slow-{}.bin", i), digest_of(content)}});
        paste(9, id);
        const auto end = last_state(9, "in", id, {"done", "error", "cancelled"});
        EXPECT_EQ(end["state"], std::string(cases[i].state)) << end.dump();
        if (!cases[i].error.empty()) {
            EXPECT_EQ(end["error"], cases[i].error);
        }
    }
}

// A large offer waits for the user's start only on a relayed session, and the session is the one the
// offer came on: the device's listed one (relayed here) may be a newer one on another path.
TEST(PasteEagerPath, ALargeOfferGoesByThePathOfItsOwnSession) {
    constexpr std::int64_t k_device = 9901;
    auto listed = std::make_shared<velorn::test::FakeLink>(session::PeerRecord{"p", "linux", "", k_device},
                                                           session::SessionState::Ready,
                                                           velorn::core::link::noise_tcp::PathCode::Relay);
    session::session_registry()->insert_live(k_device, listed);
    velorn::test::TempDir dir;
    using velorn::core::link::noise_tcp::PathCode;
    const std::pair<PathCode, bool> cases[] = {{PathCode::Host, true}, {PathCode::Relay, false}};
    for (const auto& [path, starts] : cases) {
        FileOffer offer{k_device, 1, 0, 67'108'865, {}, static_cast<std::uint8_t>(path)};
        EXPECT_EQ(velorn::core::clipsync::paste_offer_prepare(offer, velorn::core::clipsync::paste_mode(nullptr),
                                                              dir.path()),
                  starts)
            << static_cast<int>(path);
    }
    session::session_registry()->remove_live(k_device, listed.get());
}

}  // namespace link_fs_paste_eager_test
