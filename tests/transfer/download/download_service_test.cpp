// Resumable downloads against the stand-in service.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <sstream>
#include <thread>

#include "app/src/transfer/download/commands.hpp"
#include "app/src/transfer/download/partial_file.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/fs/unique_fd.hpp"
#include "core/src/transfer/digest.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/granted_paths.hpp"
#include "tests/support/link_swap.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/transfer/common/no_wait.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velorn {
namespace {

namespace fs = std::filesystem;
using test::NoWait;
namespace asio = boost::asio;
using namespace app::transfer::download;

// A short fingerprint of a file's bytes, so a mismatch prints readably.
std::string fingerprint(const std::string& bytes) {
    return std::to_string(bytes.size()) + ":" + core::transfer::sha256_hex(bytes);
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return fingerprint(ss.str());
}

class DownloadService : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        service().add_users(nlohmann::json{{"token", "tok-1"}, {"userId", 7}});
        core::net::HttpClientOptions options;
        options.extra_ca_file = service().ca_file();
        options.resolve = {service().curl_resolve_entry()};
        auto client = core::net::make_http_client(options);
        ASSERT_TRUE(client) << client.error().text();
        deps.client = std::shared_ptr<core::net::HttpClient>(std::move(*client));
        deps.service_domain = service().domain();
        deps.sleeper = std::make_shared<NoWait>();
        deps.emit = [this](std::string_view event, const nlohmann::ordered_json& payload) {
            std::lock_guard lock(m_events_mutex);
            events.emplace_back(std::string(event), payload.dump());
        };
        root = tmp / "Downloads";
        fs::create_directories(root);
        access.add_root(root);
    }

    void put_file(const std::string& name, std::uint64_t size, int seed) {
        auto r = service().call("POST", "/__test/transfer/files",
                                nlohmann::json{{"name", name}, {"size", size}, {"seed", seed}}.dump());
        ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().text());
    }
    void cut(const std::string& name, std::uint64_t after, int times) {
        auto r = service().call("POST", "/__test/transfer/cut",
                                nlohmann::json{{"name", name}, {"after", after}, {"times", times}}.dump());
        ASSERT_TRUE(r && r->status == 200);
    }
    std::string server_bytes(const std::string& name) { return read(service().state_dir() / "transfer-files" / name); }

    DlArgs args(const std::string& id, const std::string& name, const fs::path& dest) {
        DlArgs a;
        a.id = id;
        a.url = service().base_url() + "/storage/files/" + name;
        a.dest = dest.string();
        a.headers = {{"Authorization", "Bearer tok-1"}};
        return a;
    }

    core::ctx::Pending<Result<nlohmann::ordered_json>> start(DlArgs a) {
        return core::ctx::spawn_on(core::ctx::core_runtime_handle(),
                                   dl_start(DownloadCommands{deps, access, state}, "main", std::move(a)));
    }
    nlohmann::ordered_json run(DlArgs a) {
        auto joined = start(std::move(a)).join();
        EXPECT_TRUE(joined);
        EXPECT_TRUE(*joined) << joined->error().text();
        return **joined;
    }
    std::vector<std::string> range_headers() {
        std::vector<std::string> out;
        for (const auto& r : service().requests()) {
            if (r["path"].get<std::string>().starts_with("/storage/files/")) {
                out.push_back(r["headers"].contains("range") ? r["headers"]["range"].get<std::string>() : "");
            }
        }
        return out;
    }

    test::TempDir tmp;
    fs::path root;
    test::GrantedPaths access;
    DownloadState state;
    DownloadDeps deps;
    std::mutex m_events_mutex;
    std::vector<std::pair<std::string, std::string>> events;
};

TEST_F(DownloadService, WholeFileThenNothingLeftBeside) {
    put_file("a.bin", 3'000'000, 1);
    const fs::path dest = root / "a.bin";
    const auto r = run(args("d1", "a.bin", dest));
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["total"], 3'000'000);
    EXPECT_EQ(read(dest), server_bytes("a.bin"));
    EXPECT_EQ(core::fs::part_writer_running(dest), std::nullopt);  // the file keeps no writer's mark
    EXPECT_FALSE(fs::exists(partial_path(dest)));
    EXPECT_FALSE(fs::exists(sidecar_path(dest)));
    std::lock_guard lock(m_events_mutex);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "download://progress");
    EXPECT_EQ(nlohmann::json::parse(events.back().second)["loaded"], 3'000'000);
}

// A fresh start writes its record once, at the answer, and before the partial file exists.
TEST_F(DownloadService, AFreshStartWritesItsRecordOnceBeforeThePartialFile) {
    put_file("once.bin", 300'000, 26);
    const fs::path dest = root / "once.bin";
    core::fs::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    ASSERT_GE(::inotify_add_watch(watch.get(), root.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    EXPECT_TRUE(run(args("once", "once.bin", dest))["ok"].get<bool>());
    // The events are queued by the calls that made them, all before the answer.
    std::vector<std::string> seen;
    alignas(inotify_event) char buf[64 * 1024];
    for (ssize_t n; (n = ::read(watch.get(), buf, sizeof buf)) > 0;) {
        for (char* at = buf; at < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(at);
            const std::string name = e->len ? e->name : "";
            if (name == sidecar_path(dest).filename() || name == partial_path(dest).filename())
                seen.push_back(((e->mask & IN_MOVED_TO) ? "moved in " : "created ") + name);
            at += sizeof(inotify_event) + e->len;
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"moved in once.bin.vldl.json", "created once.bin.vldl"}));
    EXPECT_EQ(read(dest), server_bytes("once.bin"));
}

// A folder of the destination keeps trading places with a link to a folder outside the roots: no
// download, partial file or sidecar is ever written there.
TEST_F(DownloadService, ADestinationFolderSwappedForALinkIsNeverWrittenThrough) {
    put_file("s.bin", 4096, 3);
    const fs::path outside = tmp / "outside";
    fs::create_directories(root / "sw");
    fs::create_directories(outside);
    std::vector<std::string> done;
    {
        auto swap = test::LinkSwap::start(root, "sw", outside);
        ASSERT_TRUE(swap);
        // Past 200 attempts only until one got through.
        for (int i = 0; i < 200 || (done.empty() && i < 2000); ++i) {
            const std::string name = "s" + std::to_string(i);
            auto joined = start(args(name, "s.bin", root / "sw" / name)).join();
            ASSERT_TRUE(fs::is_empty(outside)) << "attempt " << i;
            if (joined && *joined && (**joined)["ok"].get<bool>()) done.push_back(name);
        }
    }
    // Some got through between the swaps, and each into the folder inside.
    EXPECT_FALSE(done.empty());
    for (const auto& name : done) EXPECT_EQ(read(root / "sw" / name), server_bytes("s.bin")) << name;
    const auto r = run(args("last", "s.bin", root / "sw" / "last"));
    EXPECT_EQ(r["path"], (fs::canonical(root) / "sw" / "last").string());
    EXPECT_EQ(read(root / "sw" / "last"), server_bytes("s.bin"));
}

// Folders of the destination not made yet are made below the root; a link where one of them goes is
// not followed.
TEST_F(DownloadService, MissingFoldersOfTheDestinationAreMadeBelowTheRoot) {
    put_file("z.bin", 5000, 4);
    const auto r = run(args("z", "z.bin", root / "sub" / "new" / "file.zip"));
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(read(root / "sub" / "new" / "file.zip"), server_bytes("z.bin"));

    const fs::path outside = tmp / "outside";
    fs::create_directories(outside);
    fs::create_symlink(outside, root / "linked");
    auto joined = start(args("l", "z.bin", root / "linked" / "new" / "file.zip")).join();
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined) << (**joined).dump();
    EXPECT_EQ(joined->error().text(), std::string(app::transfer::common::k_no_access));
    EXPECT_TRUE(fs::is_empty(outside));
}

// The destination's folder renamed while the body arrives: the outcome names where the file is.
TEST_F(DownloadService, AFolderRenamedMeanwhileIsReportedWhereTheFileIs) {
    put_file("m.bin", 3'000'000, 5);
    fs::create_directories(root / "before");
    std::atomic<bool> renamed{false};
    deps.emit = [&](std::string_view, const nlohmann::ordered_json&) {
        if (!renamed.exchange(true)) fs::rename(root / "before", root / "after");
    };
    const auto r = run(args("m", "m.bin", root / "before" / "m.bin"));
    ASSERT_TRUE(renamed);
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["path"], (fs::canonical(root) / "after" / "m.bin").string());
    EXPECT_EQ(read(root / "after" / "m.bin"), server_bytes("m.bin"));
}

TEST_F(DownloadService, InterruptedBodyResumedWithRange) {
    put_file("b.bin", 3'000'000, 2);
    cut("b.bin", 1'048'576, 1);
    const fs::path dest = root / "b.bin";
    const auto r = run(args("d2", "b.bin", dest));
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(read(dest), server_bytes("b.bin"));
    EXPECT_EQ(range_headers(), (std::vector<std::string>{"", "bytes=1048576-"}));
}

TEST_F(DownloadService, FileChangedBetweenStartsIsFetchedAnew) {
    auto v1 = service().call("POST", "/__test/transfer/files",
                             nlohmann::json{{"name", "c.bin"}, {"size", 2'000'000}, {"seed", 3}}.dump());
    ASSERT_TRUE(v1 && v1->status == 200);
    const std::string etag = nlohmann::json::parse(v1->body)["etag"];
    // What an earlier start left: the first 500,000 bytes of version 1 and its sidecar.
    const fs::path dest = root / "c.bin";
    {
        std::ifstream in(service().state_dir() / "transfer-files" / "c.bin", std::ios::binary);
        std::string head(500'000, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::ofstream(partial_path(dest), std::ios::binary) << head;
    }
    const auto a = args("d3", "c.bin", dest);
    ASSERT_TRUE(write_sidecar(dest, Sidecar{url_sha256(a.url), etag, std::nullopt, 2'000'000}));

    put_file("c.bin", 2'100'000, 4);  // version 2: the stored validator no longer matches
    service().clear_requests();
    const auto r = run(a);
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(read(dest), server_bytes("c.bin"));
    EXPECT_EQ(range_headers(), (std::vector<std::string>{"bytes=500000-"}));
    const auto logged = service().requests();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0]["headers"]["if-range"], etag);
}

// A server that answers the range whatever If-Range names, for a new version of the same size whose
// tag is on one side only (the partial file's record or the answer): the answer's date is not the one
// the partial file's bytes came with, so the rest of the new version is not appended to the start of
// the old one; the file is fetched anew.
TEST_F(DownloadService, ARangeOfAnotherDateIsNotAppended) {
    struct Case {
        const char* id;
        const char* name;
        bool recorded_tag;  // the partial file's record keeps version 1's tag
        bool answer_tag;    // version 2's answers carry a tag
    };
    const Case cases[] = {{"t1", "t1.bin", true, false}, {"t2", "t2.bin", false, true}};
    int seed = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto v1 = service().call("POST", "/__test/transfer/files",
                                 nlohmann::json{{"name", c.name}, {"size", 1'000'000}, {"seed", seed++}}.dump());
        ASSERT_TRUE(v1 && v1->status == 200);
        const auto v1_json = nlohmann::json::parse(v1->body);
        const fs::path dest = root / c.name;
        {
            std::ifstream in(service().state_dir() / "transfer-files" / c.name, std::ios::binary);
            std::string head(400'000, '\0');
            in.read(head.data(), static_cast<std::streamsize>(head.size()));
            std::ofstream(partial_path(dest), std::ios::binary) << head;
        }
        const auto a = args(c.id, c.name, dest);
        const std::optional<std::string> tag =
            c.recorded_tag ? std::optional<std::string>(v1_json["etag"].get<std::string>()) : std::nullopt;
        ASSERT_TRUE(write_sidecar(dest, Sidecar{url_sha256(a.url), tag, v1_json["lastModified"].get<std::string>(),
                                                1'000'000}));

        auto v2 = service().call("POST", "/__test/transfer/files",
                                 nlohmann::json{{"name", c.name}, {"size", 1'000'000}, {"seed", seed++},
                                                {"etag", c.answer_tag}, {"ifRange", false}}
                                     .dump());
        ASSERT_TRUE(v2 && v2->status == 200);
        ASSERT_NE(nlohmann::json::parse(v2->body)["lastModified"], v1_json["lastModified"]);
        service().clear_requests();
        const auto r = run(a);
        EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
        EXPECT_EQ(read(dest), server_bytes(c.name));
        EXPECT_EQ(range_headers(), (std::vector<std::string>{"bytes=400000-", ""}));
        EXPECT_FALSE(fs::exists(partial_path(dest)));
        EXPECT_FALSE(fs::exists(sidecar_path(dest)));
    }
}

// A ranged attempt that breaks off keeps what it appended: the next one asks only for the rest.
TEST_F(DownloadService, BrokenRangedAttemptKeepsItsBytes) {
    auto v1 = service().call("POST", "/__test/transfer/files",
                             nlohmann::json{{"name", "h.bin"}, {"size", 2'000'000}, {"seed", 9}}.dump());
    ASSERT_TRUE(v1 && v1->status == 200);
    const fs::path dest = root / "h.bin";
    {
        std::ifstream in(service().state_dir() / "transfer-files" / "h.bin", std::ios::binary);
        std::string head(500'000, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::ofstream(partial_path(dest), std::ios::binary) << head;
    }
    const auto a = args("d5", "h.bin", dest);
    const std::string etag = nlohmann::json::parse(v1->body)["etag"];
    ASSERT_TRUE(write_sidecar(dest, Sidecar{url_sha256(a.url), etag, std::nullopt, 2'000'000}));
    cut("h.bin", 600'000, 1);
    service().clear_requests();
    const auto r = run(a);
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(read(dest), server_bytes("h.bin"));
    EXPECT_EQ(range_headers(), (std::vector<std::string>{"bytes=500000-", "bytes=1100000-"}));
}

TEST_F(DownloadService, AttemptsUsedUpKeepThePartialFile) {
    put_file("g.bin", 2'000'000, 8);
    // What an earlier start left, then a service that drops every connection.
    const fs::path dest = root / "g.bin";
    std::string head(500'000, '\0');
    {
        std::ifstream in(service().state_dir() / "transfer-files" / "g.bin", std::ios::binary);
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::ofstream(partial_path(dest), std::ios::binary) << head;
    }
    const auto a = args("d4", "g.bin", dest);
    const Sidecar record{url_sha256(a.url), std::nullopt, std::nullopt, 2'000'000};
    ASSERT_TRUE(write_sidecar(dest, record));
    service().set_faults(nlohmann::json{{"path", "/storage/files/g.bin"}, {"drop", true}, {"times", 100}});
    const auto failed = run(a);
    EXPECT_FALSE(failed["ok"].get<bool>());
    EXPECT_FALSE(failed["canceled"].get<bool>());
    EXPECT_EQ(failed["loaded"], 500'000) << failed.dump();
    EXPECT_TRUE(failed["code"].get<std::string>().starts_with("net:")) << failed.dump();
    // Kept as it was, to resume from: the same bytes, the same record.
    EXPECT_EQ(read(partial_path(dest)), fingerprint(head));
    EXPECT_EQ(read_sidecar(dest), std::optional<Sidecar>(record));
    EXPECT_FALSE(fs::exists(dest));
}

// A server that goes on sending past the size its headers announced: the body stops at that size and
// the download fails at once; nothing of it is kept, so a later start fetches the file anew instead of
// taking the cut-off bytes for it.
TEST_F(DownloadService, BodyPastItsAnnouncedSizeFailsTheDownload) {
    constexpr std::uint64_t k_size = 100'000;
    constexpr std::int64_t k_flood = 64 * 1024 * 1024;
    struct Case {
        std::uint64_t held;
        int status;
        std::string content_range;
    };
    for (const Case& c : {Case{0, 200, "bytes 0-99999/100000"}, Case{40'000, 206, "bytes 40000-99999/100000"}}) {
        SCOPED_TRACE(c.content_range);
        const std::string name = "o" + std::to_string(c.held) + ".bin";
        const fs::path dest = root / name;
        put_file(name, k_size, 11);
        const auto a = args("o", name, dest);
        if (c.held > 0) {
            std::ofstream(partial_path(dest), std::ios::binary) << std::string(c.held, 'x');
            ASSERT_TRUE(write_sidecar(dest, Sidecar{url_sha256(a.url), std::nullopt, std::nullopt, k_size}));
        }
        service().clear_requests();
        service().set_faults(nlohmann::json{{"path", "/storage/files/" + name},
                                            {"status", c.status},
                                            {"headers", {{"Content-Range", c.content_range}}},
                                            {"flood", k_flood},
                                            {"times", 1}});
        const auto r = run(a);
        EXPECT_FALSE(r["ok"].get<bool>());
        EXPECT_EQ(r["status"], c.status);
        EXPECT_EQ(r["code"], "net:other") << r.dump();
        EXPECT_EQ(r["total"], k_size);
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_FALSE(fs::exists(partial_path(dest)));
        EXPECT_FALSE(fs::exists(sidecar_path(dest)));
        EXPECT_EQ(r["loaded"], 0);
        // The service logs the flood once it notices the client has gone.
        ASSERT_TRUE(test::core_task::eventually([&] {
            const auto logged = service().requests();
            return !logged.empty() && logged[0].contains("flooded");
        }));
        const auto logged = service().requests();
        EXPECT_EQ(logged.size(), 1u) << "no second attempt at a server that lied";
        EXPECT_LT(logged[0]["flooded"].get<std::int64_t>(), k_flood) << "the client stopped reading";
        const auto again = run(a);
        EXPECT_TRUE(again["ok"].get<bool>()) << again.dump();
        EXPECT_EQ(read(dest), server_bytes(name));
    }
}

// A 206 for another range than the whole file, to a request that asked for no range, is not the
// file's start: its bytes are not kept as the first ones of the file.
TEST_F(DownloadService, APartialAnswerToAnUnrangedRequestIsNotTheFilesStart) {
    constexpr std::uint64_t k_size = 100'000;
    put_file("p.bin", k_size, 15);
    const fs::path dest = root / "p.bin";
    service().set_faults(nlohmann::json{{"path", "/storage/files/p.bin"},
                                        {"status", 206},
                                        {"headers", {{"Content-Range", "bytes 40000-99999/100000"}}},
                                        {"flood", 60'000},
                                        {"times", 1}});
    const auto r = run(args("p", "p.bin", dest));
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(read(dest), server_bytes("p.bin"));
    EXPECT_FALSE(fs::exists(partial_path(dest)) && fs::file_size(partial_path(dest)) == k_size);
}

// A body without an announced length that ends at another size than the page expected is not the
// file the page asked for: the download fails and nothing is put at the destination.
TEST_F(DownloadService, BodyOfAnotherSizeThanExpectedIsNotFinished) {
    constexpr std::uint64_t k_expected = 100'000;
    struct Case {
        std::uint64_t size;
        const char* code;
    };
    for (const Case& c : {Case{150'000, "net:other"}, Case{60'000, "incomplete"}}) {
        SCOPED_TRACE(c.size);
        const std::string name = "x" + std::to_string(c.size) + ".bin";
        auto put = service().call("POST", "/__test/transfer/files",
                                  nlohmann::json{{"name", name}, {"size", c.size}, {"seed", 5}, {"chunked", true}}.dump());
        ASSERT_TRUE(put && put->status == 200);
        const fs::path dest = root / name;
        auto a = args("x", name, dest);
        a.expected_size = k_expected;
        const auto r = run(a);
        EXPECT_FALSE(r["ok"].get<bool>()) << r.dump();
        EXPECT_EQ(r["code"], c.code) << r.dump();
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_FALSE(fs::exists(partial_path(dest)));
        EXPECT_EQ(r["loaded"], 0);
    }
}

// A body with no size announced or expected stops once the free space under the destination is below
// the floor (here above any disk's free space, so at its first look): the download fails as a full
// disk would, and the bytes of a body that might never end go.
TEST_F(DownloadService, ABodyOfNoKnownSizeStopsAtTheFreeSpaceFloor) {
    constexpr std::int64_t k_flood = 512ll << 20;
    put_file("flood.bin", 1000, 33);
    deps.min_free_bytes = std::numeric_limits<std::uint64_t>::max();
    service().set_faults(nlohmann::json{{"path", "/storage/files/flood.bin"}, {"flood", k_flood}, {"times", 1}});
    const fs::path dest = root / "flood.bin";
    auto joined = start(args("flood", "flood.bin", dest)).join();
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined) << (**joined).dump();
    EXPECT_EQ(joined->error().text(), "io: " + Error::from_errno(ENOSPC).text());
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(partial_path(dest)));
    EXPECT_FALSE(fs::exists(sidecar_path(dest)));
    ASSERT_TRUE(test::core_task::eventually([&] {
        const auto logged = service().requests();
        return !logged.empty() && logged.back().contains("flooded");
    }));
    EXPECT_LT(service().requests().back()["flooded"].get<std::int64_t>(), k_flood) << "the client stopped reading";
}

// On a small disk nearly full (far below the floor of bodies of no known size): a file of known size
// that fits with the reserve is fetched, one that does not fit fails as a full disk would and keeps its
// bytes for a later start, and a body of no known size stops at the floor and loses its bytes.
TEST_F(DownloadService, ANearlyFullDiskTakesWhatFits) {
    const fs::path small = root / "small";
    const test::SmallDisk disk(small, "8m");
    if (!disk.made()) GTEST_SKIP() << "no tmpfs mount here";
    disk.fill(7);
    struct Case {
        const char* name;
        std::uint64_t size;
        bool chunked;
        bool ok;
        bool keeps_partial;
    };
    const Case cases[] = {
        {"fits.bin", 1000, false, true, false},
        {"past.bin", 2 << 20, false, false, true},
        {"unbounded.bin", 200'000, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto put = service().call("POST", "/__test/transfer/files",
                                  nlohmann::json{{"name", c.name}, {"size", c.size}, {"seed", 40}, {"chunked", c.chunked}}.dump());
        ASSERT_TRUE(put && put->status == 200);
        const fs::path dest = small / c.name;
        auto joined = start(args("small", c.name, dest)).join();
        ASSERT_TRUE(joined);
        if (c.ok) {
            ASSERT_TRUE(*joined) << joined->error().text();
            EXPECT_TRUE((**joined)["ok"].get<bool>()) << (**joined).dump();
            EXPECT_EQ(read(dest), server_bytes(c.name));
            continue;
        }
        ASSERT_FALSE(*joined) << (**joined).dump();
        EXPECT_EQ(joined->error().text(), "io: " + Error::from_errno(ENOSPC).text());
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_EQ(fs::exists(partial_path(dest)), c.keeps_partial);
        EXPECT_EQ(fs::exists(sidecar_path(dest)), c.keeps_partial);
    }
}

// Another program's files under the names of the partial file or its sidecar refuse the download
// ("exists") and stay as they were.
TEST_F(DownloadService, UsersFilesUnderThePartialNamesAreLeftAlone) {
    put_file("u.bin", 5000, 12);
    for (const bool sidecar_name : {false, true}) {
        SCOPED_TRACE(sidecar_name ? "sidecar name" : "partial name");
        const fs::path dest = root / (sidecar_name ? "us.bin" : "up.bin");
        const fs::path mine = sidecar_name ? sidecar_path(dest) : partial_path(dest);
        std::ofstream(mine, std::ios::binary) << "the user's own notes";
        const std::string before = read(mine);
        const auto r = run(args("u", "u.bin", dest));
        EXPECT_FALSE(r["ok"].get<bool>()) << r.dump();
        EXPECT_EQ(r["code"], "exists");
        EXPECT_EQ(read(mine), before);
        EXPECT_FALSE(fs::exists(dest));
    }
}

// A cancel is answered as cancelled wherever it meets the download. Before the server's answer
// nothing of the download is on the disk yet; after its first bytes a kept cancel leaves the partial
// and its record for a later start, a discard neither.
TEST_F(DownloadService, CancelledIsReportedAsCancelled) {
    put_file("e.bin", 1'000'000, 6);
    struct Case {
        const char* dest;
        bool before_answer;  // the service holds the request before its answer, else its body after 100 kB
        bool discard;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"e-held.bin", true, false, false},
        {"e-keep.bin", false, false, true},
        {"e-discard.bin", false, true, false},
    };
    for (const auto& c : cases) {
        const fs::path dest = root / c.dest;
        const std::size_t asked = range_headers().size();
        if (c.before_answer) {
            service().set_faults(nlohmann::json{{"path", "/storage/files/e.bin"}, {"delayMs", 600'000}, {"times", 1}});
        } else {
            service().call("POST", "/__test/transfer/cut",
                           nlohmann::json{{"name", "e.bin"}, {"after", 100'000}, {"times", 1}, {"hold", true}}.dump());
        }
        auto pending = start(args("e", "e.bin", dest));
        ASSERT_TRUE(test::core_task::eventually([&] {
            if (c.before_answer) return range_headers().size() > asked;
            std::error_code ec;
            return fs::file_size(partial_path(dest), ec) >= 100'000 && !ec;
        })) << c.dest;
        ASSERT_TRUE(dl_cancel(DownloadCommands{deps, access, state}, "main", "e", c.discard)) << c.dest;
        auto joined = pending.join();
        service().release_delays();
        ASSERT_TRUE(joined && *joined) << c.dest;
        const auto r = **joined;
        EXPECT_TRUE(r["canceled"].get<bool>()) << c.dest;
        EXPECT_FALSE(r["ok"].get<bool>()) << c.dest;
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest))) << c.dest;
        EXPECT_EQ(fs::exists(fs::symlink_status(sidecar_path(dest))), c.kept) << c.dest;
        EXPECT_EQ(fs::exists(fs::symlink_status(partial_path(dest))), c.kept) << c.dest;
    }
}

// Runs a discard and notes its answer as it comes.
asio::awaitable<Result<nlohmann::ordered_json>> discard_noting(DownloadCommands c, std::string dest,
                                                               std::atomic<bool>* answered) {
    auto r = co_await dl_discard(c, "main", std::move(dest));
    answered->store(true);
    co_return r;
}

// A discard of a running download's destination ends that download first: it is answered as
// cancelled, and its files go with it, not from under it. The discard answers only once they are
// gone, so a start right after it finds the destination free.
TEST_F(DownloadService, DiscardingARunningDownloadCancelsItFirst) {
    put_file("run.bin", 1000, 21);
    service().set_faults(nlohmann::json{{"path", "/storage/files/run.bin"}, {"delayMs", 600'000}, {"times", 1}});
    const fs::path dest = root / "run.bin";
    std::atomic<bool> discard_answered{false};
    std::atomic<bool> gap_seen{false};
    std::atomic<bool> answered_in_gap{false};
    // Between the download's end and the removal of its files.
    deps.task_ended = [&] {
        if (!gap_seen.exchange(true)) answered_in_gap = discard_answered.load();
    };
    const std::size_t asked = range_headers().size();
    auto pending = start(args("run", "run.bin", dest));
    ASSERT_TRUE(test::core_task::eventually([&] { return range_headers().size() > asked; }));
    auto discarding = core::ctx::spawn_on(core::ctx::core_runtime_handle(),
                                          discard_noting(DownloadCommands{deps, access, state}, dest.string(),
                                                         &discard_answered));
    service().release_delays();
    auto discarded = discarding.join();
    ASSERT_TRUE(discarded && *discarded);
    EXPECT_TRUE(gap_seen);
    EXPECT_FALSE(answered_in_gap) << "the discard answered while the files were still there";
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial_path(dest))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(sidecar_path(dest))));
    // Nothing holds the destination once the discard has answered.
    const auto again = run(args("again", "run.bin", dest));
    EXPECT_TRUE(again["ok"].get<bool>()) << again.dump();
    auto joined = pending.join();
    ASSERT_TRUE(joined && *joined);
    EXPECT_TRUE((**joined)["canceled"].get<bool>()) << (**joined).dump();
}

// A start for a destination whose discard is still waiting for its running download to end waits for
// that discard, then downloads anew instead of answering "exists".
TEST_F(DownloadService, AStartDuringADiscardWaitsForIt) {
    put_file("dw.bin", 1000, 23);
    service().set_faults(nlohmann::json{{"path", "/storage/files/dw.bin"}, {"delayMs", 600'000}, {"times", 1}});
    const fs::path dest = root / "dw.bin";
    // The cancelled download ends within a few milliseconds of the discard, not with the server's
    // delay: its end waits here until the second start is on its way, so the discard is still
    // under way when the test looks and starts again.
    std::promise<void> let_end;
    deps.task_ended = [ended = let_end.get_future().share()] { (void)ended.wait_for(std::chrono::seconds(20)); };
    const std::size_t asked = range_headers().size();
    auto first = start(args("dw", "dw.bin", dest));
    ASSERT_TRUE(test::core_task::eventually([&] { return range_headers().size() > asked; }));
    std::atomic<bool> discard_answered{false};
    auto discarding = core::ctx::spawn_on(core::ctx::core_runtime_handle(),
                                          discard_noting(DownloadCommands{deps, access, state}, dest.string(),
                                                         &discard_answered));
    ASSERT_TRUE(test::core_task::eventually([&] { return state.dest_discarded(dest.native()); }));
    auto again = start(args("dw-again", "dw.bin", dest));
    let_end.set_value();
    service().release_delays();
    auto joined = first.join();
    ASSERT_TRUE(joined && *joined);
    EXPECT_TRUE((**joined)["canceled"].get<bool>()) << (**joined).dump();
    ASSERT_TRUE(discarding.join());
    auto restarted = again.join();
    ASSERT_TRUE(restarted && *restarted);
    EXPECT_TRUE((**restarted)["ok"].get<bool>()) << (**restarted).dump();
    EXPECT_EQ(read(dest), server_bytes("dw.bin"));
}

// A cancel that comes while a start still waits for a discard of its destination ends that start:
// it answers cancelled once the discard is done and fetches nothing, instead of losing the cancel and
// downloading the file the person stopped.
TEST_F(DownloadService, ACancelWhileTheStartWaitsEndsIt) {
    put_file("cw.bin", 1000, 24);
    service().set_faults(nlohmann::json{{"path", "/storage/files/cw.bin"}, {"delayMs", 600'000}, {"times", 1}});
    const fs::path dest = root / "cw.bin";
    std::promise<void> let_end;
    deps.task_ended = [ended = let_end.get_future().share()] { (void)ended.wait_for(std::chrono::seconds(20)); };
    const std::size_t asked = range_headers().size();
    auto first = start(args("cw", "cw.bin", dest));
    ASSERT_TRUE(test::core_task::eventually([&] { return range_headers().size() > asked; }));
    std::atomic<bool> discard_answered{false};
    auto discarding = core::ctx::spawn_on(core::ctx::core_runtime_handle(),
                                          discard_noting(DownloadCommands{deps, access, state}, dest.string(),
                                                         &discard_answered));
    ASSERT_TRUE(test::core_task::eventually([&] { return state.dest_discarded(dest.native()); }));
    auto waiting = start(args("cw-again", "cw.bin", dest));
    // Not ASSERT: the downloads below are let end whatever happened, so none outlives the case.
    EXPECT_TRUE(test::core_task::eventually([&] { return state.has_task("cw-again"); }));
    ASSERT_TRUE(dl_cancel(DownloadCommands{deps, access, state}, "main", "cw-again", false));
    let_end.set_value();
    service().release_delays();
    auto ended = first.join();
    ASSERT_TRUE(ended && *ended);
    EXPECT_TRUE((**ended)["canceled"].get<bool>()) << (**ended).dump();
    ASSERT_TRUE(discarding.join());
    auto stopped = waiting.join();
    ASSERT_TRUE(stopped && *stopped);
    EXPECT_TRUE((**stopped)["canceled"].get<bool>()) << (**stopped).dump();
    EXPECT_EQ(range_headers().size(), asked + 1) << "the cancelled start fetched the file";
    for (const auto& p : {dest, partial_path(dest), sidecar_path(dest)}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    }
}

// What a crash right after a finished download can leave beside it: its record, and (between the
// link into place and the partial name's removal) the partial name on the finished file too. A later
// start neither takes the finished file for a partial one nor writes into it.
TEST_F(DownloadService, LeftoversOfAFinishedDownloadAreNotResumedOnto) {
    for (const bool partial_name : {false, true}) {
        SCOPED_TRACE(partial_name ? "record and partial name" : "record");
        const std::string name = partial_name ? "lp.bin" : "lr.bin";
        put_file(name, 200'000, 31);
        const fs::path dest = root / name;
        const auto a = args("left", name, dest);
        ASSERT_TRUE(run(a)["ok"].get<bool>());
        const std::string finished = read(dest);
        ASSERT_TRUE(write_sidecar(dest, Sidecar{url_sha256(a.url), std::nullopt, std::nullopt, 200'000}));
        if (partial_name) fs::create_hard_link(dest, partial_path(dest));
        put_file(name, 150'000, 32);  // the server's file changes meanwhile
        // The finished file holds the destination.
        EXPECT_EQ(run(a)["code"], "exists");
        EXPECT_EQ(read(dest), finished);
        // Moved elsewhere by the user, then fetched again.
        const fs::path kept = root / ("kept-" + name);
        fs::rename(dest, kept);
        const auto again = run(a);
        EXPECT_TRUE(again["ok"].get<bool>()) << again.dump();
        EXPECT_EQ(read(dest), server_bytes(name));
        EXPECT_EQ(read(kept), finished);
        EXPECT_FALSE(fs::exists(partial_path(dest)));
        EXPECT_FALSE(fs::exists(sidecar_path(dest)));
    }
}

// A partial file with another name too (a backup tool hard-linking the folder) that is still short of
// its total is no finished file's leftover: the download resumes it.
TEST_F(DownloadService, AHardLinkedPartialFileResumes) {
    put_file("hl.bin", 2'000'000, 41);
    const fs::path dest = root / "hl.bin";
    {
        std::ifstream in(service().state_dir() / "transfer-files" / "hl.bin", std::ios::binary);
        std::string head(500'000, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::ofstream(partial_path(dest), std::ios::binary) << head;
    }
    const auto a = args("hl", "hl.bin", dest);
    ASSERT_TRUE(write_sidecar(dest, Sidecar{url_sha256(a.url), std::nullopt, std::nullopt, 2'000'000}));
    fs::create_directories(tmp / "backup");
    fs::create_hard_link(partial_path(dest), tmp / "backup" / "hl.bin.vldl");
    service().clear_requests();
    const auto r = run(a);
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(read(dest), server_bytes("hl.bin"));
    EXPECT_EQ(range_headers(), (std::vector<std::string>{"bytes=500000-"}));
}

// Destinations whose names hide what they are, or name another download's files, are refused as bad
// arguments before anything is made.
TEST_F(DownloadService, DestinationsWithHiddenOrTakenNamesAreRefused) {
    put_file("n.bin", 10, 22);
    const std::vector<std::string> names{
        "a\x01b.bin",           // a control character
        "tab\t.bin",            // another
        "invoice\u202Efdp.exe",  // a direction override: shown as "invoiceexe.pdf"
        "zero\u200Bwidth.bin",   // an invisible character
        "x.bin.vldl",            // another download's partial file
        "x.bin.vldl.json",       // and its sidecar
        "sub\x1b/y.bin",         // a control character in a folder's name
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const fs::path dest = root / name;
        auto joined = start(args("n", "n.bin", dest)).join();
        ASSERT_TRUE(joined);
        ASSERT_FALSE(*joined) << (**joined).dump();
        EXPECT_TRUE(joined->error().text().starts_with("invalid args `args` for command `dl_start`: "))
            << joined->error().text();
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(partial_path(dest))));
    }
    EXPECT_TRUE(run(args("n", "n.bin", root / "plain ünïcode.bin"))["ok"].get<bool>());
}

// The pauses a download asks for, returning at once.
class PauseLog final : public core::transfer::Sleeper {
public:
    boost::asio::awaitable<bool> sleep(std::chrono::milliseconds how_long, core::net::CancelToken abort) override {
        std::lock_guard lock(mutex);
        pauses.push_back(how_long.count() / 1000);
        co_return !core::transfer::aborted(abort);
    }
    std::mutex mutex;
    std::vector<std::int64_t> pauses;
};

// A server trickling a byte now and then, slower than a byte a second, has each attempt cut off
// and earns no attempts back: the pauses grow as for attempts without data. (Here the stall limit is 2 s instead of 90.)
TEST_F(DownloadService, ATrickleEarnsNoAttemptsBack) {
    put_file("slow.bin", 1000, 24);
    auto log = std::make_shared<PauseLog>();
    deps.sleeper = log;
    deps.stall_window = std::chrono::seconds(2);
    ASSERT_TRUE(service().call("POST", "/__test/transfer/cut",
                               R"({"name":"slow.bin","after":0,"times":2,"trickleMs":4000})"));
    const fs::path dest = root / "slow.bin";
    const auto r = run(args("slow", "slow.bin", dest));
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(read(dest), server_bytes("slow.bin"));
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->pauses, (std::vector<std::int64_t>{1, 2})) << r.dump();
}

// A record that cannot be written when the answer comes fails the download with one "io: " before
// the system's description.
TEST_F(DownloadService, ARecordThatCannotBeWrittenFailsWithItsDescription) {
    put_file("rec.bin", 1000, 25);
    service().set_faults(nlohmann::json{{"path", "/storage/files/rec.bin"}, {"delayMs", 600'000}, {"times", 1}});
    const fs::path dest = root / "rec.bin";
    const std::size_t asked = range_headers().size();
    auto pending = start(args("rec", "rec.bin", dest));
    ASSERT_TRUE(test::core_task::eventually([&] { return range_headers().size() > asked; }));
    // A folder in the record's place while the service holds the answer.
    fs::remove(sidecar_path(dest));
    fs::create_directory(sidecar_path(dest));
    service().release_delays();
    auto joined = pending.join();
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined) << (**joined).dump();
    EXPECT_EQ(joined->error().text(), "io: " + Error::from_errno(EISDIR).text());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
}

// A page's Accept-Encoding is not sent for a download: the file saved is the server's file, not an
// encoding of it that nothing decodes.
TEST_F(DownloadService, APagesAcceptEncodingIsNotSent) {
    ASSERT_TRUE(service().call("POST", "/__test/transfer/files",
                               R"({"name":"z.txt","size":200000,"seed":23,"gzip":true})"));
    for (const char* name : {"Accept-Encoding", "accept-encoding"}) {
        SCOPED_TRACE(name);
        const fs::path dest = root / (std::string("z-") + name + ".txt");
        auto a = args("z", "z.txt", dest);
        a.headers.emplace_back(name, "gzip, deflate");
        EXPECT_TRUE(run(a)["ok"].get<bool>());
        EXPECT_EQ(read(dest), server_bytes("z.txt"));
    }
}

// A server that encodes the body though the download accepts only the file as it is: the encoding is
// not saved as the file (a gzip stream under the file's name, whole or cut short, would look finished).
// The download fails and leaves nothing behind.
TEST_F(DownloadService, ABodyEncodedUnaskedIsNotTakenForTheFile) {
    ASSERT_TRUE(service().call("POST", "/__test/transfer/files",
                               R"({"name":"e.txt","size":200000,"seed":24,"gzip":"always"})"));
    service().clear_requests();
    const fs::path dest = root / "e.txt";
    const auto r = run(args("enc", "e.txt", dest));
    EXPECT_FALSE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["code"], "net:other") << r.dump();
    EXPECT_EQ(r["message"], "Content-Encoding: gzip") << r.dump();
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial_path(dest))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(sidecar_path(dest))));
    const auto logged = service().requests();
    ASSERT_EQ(logged.size(), 1u);  // another attempt would get the same answer
    EXPECT_EQ(logged[0]["headers"]["accept-encoding"], "identity");
}

// A start under the id of a running download leaves that one cancellable: it is refused ("exists"),
// and the cancel reaches the running download.
TEST_F(DownloadService, ASecondStartUnderARunningIdIsRefused) {
    put_file("s.bin", 1000, 14);
    service().set_faults(nlohmann::json{{"path", "/storage/files/s.bin"}, {"delayMs", 600'000}, {"times", 2}});
    const std::size_t asked = range_headers().size();
    auto first = start(args("same", "s.bin", root / "s1.bin"));
    ASSERT_TRUE(test::core_task::eventually([&] { return range_headers().size() > asked; }));
    auto second = start(args("same", "s.bin", root / "s2.bin"));
    // Answered at once, or (not refused) its request is held too.
    ASSERT_TRUE(test::core_task::eventually([&] { return second.is_ready() || range_headers().size() > asked + 1; }));
    ASSERT_TRUE(dl_cancel(DownloadCommands{deps, access, state}, "main", "same", false));
    service().release_delays();
    auto refused = second.join();
    ASSERT_TRUE(refused && *refused);
    EXPECT_EQ((**refused)["code"], "exists") << (**refused).dump();
    auto cancelled = first.join();
    ASSERT_TRUE(cancelled && *cancelled);
    EXPECT_TRUE((**cancelled)["canceled"].get<bool>()) << (**cancelled).dump();
    EXPECT_FALSE(fs::exists(root / "s1.bin"));
    EXPECT_FALSE(fs::exists(root / "s2.bin"));
}

// An empty download counts only as the regular file it made or found: a pipe or a link put in its
// place meanwhile is not finished as the download, nor is a file made through the link.
TEST_F(DownloadService, AnEmptyDownloadReplacedMeanwhileFails) {
    put_file("empty.bin", 0, 1);
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> put;
    };
    const fs::path elsewhere = tmp / "elsewhere.bin";
    const std::vector<Case> cases{
        {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"a link to a missing file", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dest = root / (std::string(c.what) + ".bin");
        std::atomic<bool> replaced{false};
        // The answer's last progress comes before the final look at the file.
        deps.emit = [&](std::string_view, const nlohmann::ordered_json&) {
            std::error_code ec;
            if (!fs::is_regular_file(fs::symlink_status(partial_path(dest), ec)) || replaced.exchange(true)) return;
            fs::remove(partial_path(dest));
            c.put(partial_path(dest));
        };
        auto joined = start(args("e", "empty.bin", dest)).join();
        ASSERT_TRUE(joined);
        ASSERT_TRUE(replaced);
        EXPECT_FALSE(*joined && (**joined)["ok"].get<bool>()) << (*joined ? (**joined).dump() : "");
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
        EXPECT_FALSE(fs::exists(elsewhere));
        fs::remove(partial_path(dest));
        fs::remove(sidecar_path(dest));
    }
}

// A finished download is moved into place only as the regular file its body went into: another file
// of the same size, a link to one, or a pipe, put under the partial file's name meanwhile is not moved in.
TEST_F(DownloadService, AFinishedDownloadReplacedMeanwhileIsNotMovedIn) {
    constexpr std::uint64_t k_size = 1000;
    put_file("full.bin", k_size, 3);
    const fs::path elsewhere = tmp / "elsewhere.bin";
    std::ofstream(elsewhere) << std::string(k_size, 'e');
    const std::string elsewhere_bytes = read(elsewhere);
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> put;
    };
    const std::vector<Case> cases{
        {"a link to a file of the same size", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); }},
        {"a file of the same size", [&](const fs::path& p) { fs::copy_file(elsewhere, p); }},
        {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dest = root / (std::string(c.what) + ".bin");
        std::atomic<bool> replaced{false};
        // Swapped once the whole body is in the partial file, before the final look at it.
        deps.emit = [&](std::string_view, const nlohmann::ordered_json& p) {
            std::error_code ec;
            if (p["loaded"] != k_size || !fs::is_regular_file(fs::symlink_status(partial_path(dest), ec)) ||
                replaced.exchange(true)) {
                return;
            }
            fs::remove(partial_path(dest));
            c.put(partial_path(dest));
        };
        auto joined = start(args("f", "full.bin", dest)).join();
        ASSERT_TRUE(joined);
        ASSERT_TRUE(replaced);
        EXPECT_FALSE(*joined && (**joined)["ok"].get<bool>()) << (*joined ? (**joined).dump() : "");
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
        EXPECT_EQ(read(elsewhere), elsewhere_bytes);
        fs::remove(partial_path(dest));
        fs::remove(sidecar_path(dest));
    }
}

// Progress while a body streams counts against the size that answer announced, not the one an older
// record named.
TEST_F(DownloadService, ProgressCountsAgainstTheAnswersSize) {
    constexpr std::uint64_t k_size = 3'000'000;
    put_file("t.bin", k_size, 16);
    const fs::path dest = root / "t.bin";
    std::ofstream(partial_path(dest), std::ios::binary) << std::string(500, 'o');
    const auto a = args("t", "t.bin", dest);
    // What an older version left: its validator no longer matches, so the service sends the whole file.
    ASSERT_TRUE(write_sidecar(dest, Sidecar{url_sha256(a.url), "\"old\"", std::nullopt, 1000}));
    service().call("POST", "/__test/transfer/cut",
                   nlohmann::json{{"name", "t.bin"}, {"after", 1'000'000}, {"times", 1}, {"hold", true}}.dump());
    auto pending = start(a);
    ASSERT_TRUE(test::core_task::eventually([&] {
        std::lock_guard lock(m_events_mutex);
        for (const auto& [name, payload] : events)
            if (nlohmann::json::parse(payload)["loaded"].get<std::uint64_t>() >= 1'000'000) return true;
        return false;
    }));
    service().release_delays();
    auto joined = pending.join();
    ASSERT_TRUE(joined && *joined);
    EXPECT_TRUE((**joined)["ok"].get<bool>()) << (**joined).dump();
    EXPECT_EQ(read(dest), server_bytes("t.bin"));
    std::lock_guard lock(m_events_mutex);
    for (const auto& [name, payload] : events) {
        const auto p = nlohmann::json::parse(payload);
        EXPECT_EQ(p["total"], k_size) << payload;
        EXPECT_LE(p["loaded"].get<std::uint64_t>(), k_size) << payload;
    }
}

// Another user's partial file and record in a shared folder are not taken for this user's download,
// not even when they claim to be complete.
TEST_F(DownloadService, AnotherUsersPartialFilesAreNotTaken) {
    put_file("w.bin", 5000, 17);
    const fs::path shared = root / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const fs::path dest = shared / "w.bin";
    const auto a = args("w", "w.bin", dest);
    const std::string planted = "another user's bytes";
    std::ofstream(partial_path(dest), std::ios::binary) << planted;
    ASSERT_TRUE(write_sidecar(dest, Sidecar{url_sha256(a.url), std::nullopt, std::nullopt, planted.size()}));
    constexpr uid_t k_other = 65534;
    if (::geteuid() == k_other || ::lchown(partial_path(dest).c_str(), k_other, k_other) != 0 ||
        ::lchown(sidecar_path(dest).c_str(), k_other, k_other) != 0) {
        GTEST_SKIP() << "files of another user cannot be made here";
    }
    const auto r = run(a);
    EXPECT_FALSE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["code"], "exists");
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(read(partial_path(dest)), fingerprint(planted));
    EXPECT_EQ(read_sidecar(dest), std::optional<Sidecar>(Sidecar{url_sha256(a.url), std::nullopt, std::nullopt, planted.size()}));
}

// A name near the file system's limit of 255 bytes, where "<name>.vldl.json" would pass it, still
// downloads, and an interrupted download of it resumes.
TEST_F(DownloadService, ANameNearTheLimitDownloadsAndResumes) {
    put_file("long.bin", 2'000'000, 18);
    cut("long.bin", 700'000, 1);
    std::string long_name;
    while (long_name.size() + 2 <= 250) long_name += "\xC3\xA7";  // "ç", two bytes each
    long_name += ".bin";
    ASSERT_LE(long_name.size(), 255u);
    const fs::path dest = root / long_name;
    const auto r = run(args("long", "long.bin", dest));
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(read(dest), server_bytes("long.bin"));
    EXPECT_EQ(range_headers(), (std::vector<std::string>{"", "bytes=700000-"}));
    for (const auto& e : fs::directory_iterator(root)) EXPECT_LE(e.path().filename().native().size(), 255u);
}

// A link under the partial file's name, planted with a record beside it or while the first request
// waits, is never written through: the file it points at stays as it was.
TEST_F(DownloadService, ALinkUnderThePartialNameIsNeverWrittenThrough) {
    put_file("l.bin", 5000, 13);
    const fs::path victim = tmp / "victim.txt";
    for (const bool while_waiting : {false, true}) {
        SCOPED_TRACE(while_waiting ? "planted while the request waits" : "planted with a record");
        std::ofstream(victim, std::ios::binary | std::ios::trunc) << "the user's own notes";
        const std::string before = read(victim);
        const fs::path dest = root / (while_waiting ? "lw.bin" : "lr.bin");
        const auto a = args("l", "l.bin", dest);
        std::optional<core::ctx::Pending<Result<nlohmann::ordered_json>>> pending;
        if (while_waiting) {
            service().set_faults(nlohmann::json{{"path", "/storage/files/l.bin"}, {"delayMs", 600'000}, {"times", 1}});
            const std::size_t asked = range_headers().size();
            pending.emplace(start(a));
            ASSERT_TRUE(test::core_task::eventually([&] { return range_headers().size() > asked; }));
            fs::create_symlink(victim, partial_path(dest));
            service().release_delays();
        } else {
            fs::create_symlink(victim, partial_path(dest));
            ASSERT_TRUE(write_sidecar(dest, Sidecar{url_sha256(a.url), std::nullopt, std::nullopt, 0}));
            pending.emplace(start(a));
        }
        auto joined = pending->join();
        ASSERT_TRUE(joined);
        EXPECT_FALSE(*joined && (**joined)["ok"].get<bool>()) << (*joined ? (**joined).dump() : "");
        EXPECT_EQ(read(victim), before);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
        fs::remove(partial_path(dest));
        fs::remove(sidecar_path(dest));
    }
}

TEST_F(DownloadService, RefusalsAndChecks) {
    put_file("f.bin", 10, 7);
    auto a = args("f", "missing.bin", root / "m.bin");
    auto r = run(a);
    EXPECT_EQ(r["status"], 404);
    EXPECT_EQ(r["code"], "not_found");
    EXPECT_EQ(r["message"], "Dosya bulunamadı");

    auto bad = args("f", "f.bin", root / "f.bin");
    bad.url = "http://" + service().domain() + "/storage/files/f.bin";
    auto joined = start(bad).join();
    EXPECT_EQ((*joined).error().text(), "izin verilmeyen indirme adresi");
    bad = args("a/b", "f.bin", root / "f.bin");
    EXPECT_EQ(start(bad).join()->error().text(), "geçersiz id");
    bad = args("f", "f.bin", tmp / "outside.bin");
    EXPECT_EQ(start(bad).join()->error().text(), std::string(app::transfer::common::k_no_access));

    std::ofstream(root / "taken.bin") << "x";
    EXPECT_EQ(run(args("f", "f.bin", root / "taken.bin"))["code"], "exists");

    auto redirected = args("r", "f.bin", root / "r.bin");
    redirected.url = service().base_url() + "/storage/redirect/f.bin";
    EXPECT_TRUE(run(redirected)["ok"].get<bool>());
}

}  // namespace
}  // namespace velorn
