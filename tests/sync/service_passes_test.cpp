// Push and pull passes of two engines (two devices of one user) against the stand-in service.

#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "core/src/fs/free_space.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/net/http.hpp"
#include "core/src/secret_store/secret_bytes.hpp"
#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/config_store.hpp"
#include "core/src/sync/device/control.hpp"
#include "core/src/sync/device/roots_mirrors.hpp"
#include "core/src/sync/device/version_download.hpp"
#include "core/src/sync/file_io.hpp"
#include "core/src/sync/index_db.hpp"
#include "core/src/sync/pull_pass.hpp"
#include "core/src/sync/push_pass.hpp"
#include "core/src/sync/state.hpp"
#include "core/src/sync/sync_loop.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/masked_secret.hpp"
#include "tests/support/open_gate.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/sync/sync_test_util.hpp"

namespace velorn::core::sync {
namespace {

namespace stdfs = std::filesystem;
using test::random_bytes;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::int64_t k_user = 7;
constexpr const char* k_token = "token-of-user-7";

// One computer: its folders, its sync state and its device on the service.
struct Engine {
    velorn::test::TempDir dir;
    stdfs::path base;
    stdfs::path docs;     // this device's root "Docs"
    stdfs::path mirrors;  // its mirror root
    test::EventLog events;
    std::unique_ptr<SyncState> state;
    std::int64_t id = 0;
    std::string slug;

    stdfs::path mirror_of(const Engine& other) const { return mirrors / other.slug / "Docs"; }
    std::unique_ptr<IndexDb> index() { return std::move(IndexDb::open(base / "state").value()); }
};

class SyncPasses : public velorn::test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        auto http = service().client();
        ASSERT_TRUE(http) << http.error().text();
        m_http = *http;
    }

    // A device of the user with the root "Docs" (read-write, so the other devices may write into it).
    // `more_roots`: names of further folder roots beside "Docs" (folders of the same name under `base`).
    std::unique_ptr<Engine> engine(const std::string& slug, const Clock* clock = &SystemClock::instance(),
                                   const std::vector<std::string>& more_roots = {}) {
        auto e = std::make_unique<Engine>();
        e->base = stdfs::canonical(e->dir.path());
        e->docs = e->base / "Docs";
        e->mirrors = e->base / "mirrors";
        e->slug = slug;
        json roots = json::array();
        std::vector<RootCfg> root_cfgs;
        for (const std::string& name : [&] {
                 std::vector<std::string> all{"Docs"};
                 all.insert(all.end(), more_roots.begin(), more_roots.end());
                 return all;
             }()) {
            stdfs::create_directories(e->base / name);
            roots.push_back(json{{"localPath", (e->base / name).string()}, {"relPath", name}, {"kind", "dir"},
                                 {"mode", "rw"}, {"enabled", true}});
            root_cfgs.push_back(RootCfg{(e->base / name).string(), name, "dir", "rw", true, std::nullopt});
        }
        const json made = control("POST", "/__test/sync/devices", json{{"userId", k_user}, {"slug", slug}, {"roots", roots}});
        e->id = made["id"].get<std::int64_t>();
        e->state = std::make_unique<SyncState>(SyncStateOptions{clock, e->events.emitter(), m_http,
                                                                std::make_shared<test::ReversingSealer>(), {}, "velorn.test"});
        e->state->with([&](SyncRecord& r) {
            r.folder = e->base / "state";
            r.api_base = service().base_url();
            r.session_token.assign(k_token);
            r.config.device_id = e->id;
            r.config.device_key = made["key"].get<std::string>();
            r.config.roots = root_cfgs;
            r.config.mirror_root = e->mirrors.string();
        });
        return e;
    }
    // `e` keeps a copy of `other`'s whole tree.
    void mirror(Engine& e, const Engine& other) {
        e.state->with([&](SyncRecord& r) { r.config.mirrors.push_back(MirrorCfg{other.id, "", true}); });
    }
    // A laptop and a desktop (on `desktop_clock`) that keeps a copy of the laptop's tree.
    std::pair<std::unique_ptr<Engine>, std::unique_ptr<Engine>> laptop_and_desktop(
        const Clock* desktop_clock = &SystemClock::instance()) {
        auto a = engine("laptop");
        auto b = engine("desktop", desktop_clock);
        mirror(*b, *a);
        return {std::move(a), std::move(b)};
    }
    static std::string state_of(Engine& e) { return e.state->with([](SyncRecord& r) { return r.status.state; }); }

    json control(const std::string& method, const std::string& path, const json& body = nullptr) {
        auto reply = service().call(method, path, body.is_null() ? std::string() : body.dump());
        EXPECT_TRUE(reply) << path;
        if (!reply) return nullptr;
        EXPECT_EQ(reply->status, 200) << path << " " << reply->body;
        return json::parse(reply->body, nullptr, false);
    }
    json nodes() { return control("GET", "/__test/sync/nodes?userId=" + std::to_string(k_user)); }
    // Appends `change` to the feed as it stands, at `path` under node id `id`.
    void feed(json change, const std::string& path, std::int64_t id) {
        change["path"] = path;
        change["id"] = id;
        control("POST", "/__test/sync/feed", json{{"userId", k_user}, {"change", change}});
    }
    std::vector<json> requests(const std::string& method, const std::string& prefix) {
        std::vector<json> out;
        for (const auto& r : service().requests()) {
            if (r["method"] == method && r["path"].get<std::string>().starts_with(prefix)) out.push_back(r);
        }
        return out;
    }
    // Whether the stand-in logged such a request within a minute (it logs a held one as it starts
    // holding it).
    bool wait_request(const std::string& method, const std::string& prefix) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (requests(method, prefix).empty()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);  // polling the log, not a wait on time
        }
        return true;
    }

    std::shared_ptr<net::HttpClient> m_http;
};

TEST_F(SyncPasses, PushOfANewFileUploadsItsBlocksAndRecordsTheVersion) {
    auto a = engine("laptop");
    const std::string content = random_bytes(k_block_size + 100, 1);
    test::write_text(a->docs / "report.bin", content);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

    const auto hashes = hash_file_blocks(a->docs / "report.bin").value();
    EXPECT_EQ(requests("PUT", "/api/sync/blocks/").size(), 2u);
    const json n = nodes();
    ASSERT_EQ(n["nodes"].size(), 1u);
    EXPECT_EQ(n["nodes"][0]["path"], "Docs/report.bin");
    EXPECT_EQ(n["nodes"][0]["hash"], hashes.hash);
    const auto row = a->index()->index_get(a->id, "Docs/report.bin");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->version_id, n["nodes"][0]["versionId"].get<std::int64_t>());
    EXPECT_EQ(a->events.names().back(), "sync:changed");

    // Nothing changed: the next pass sends nothing.
    service().clear_requests();
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    EXPECT_TRUE(service().requests().empty());
}

// A pull that finds nothing new leaves config.json as it was: the position it saves did not move.
TEST_F(SyncPasses, APullWithNothingNewWritesNoConfig) {
    auto a = engine("laptop");
    auto b = engine("desk");
    mirror(*b, *a);
    test::write_text(a->docs / "a.txt", "a");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const auto config = b->base / "state" / "config.json";
    struct stat before {};
    ASSERT_EQ(::stat(config.c_str(), &before), 0);
    ASSERT_TRUE(sync_pull_pass(*b->state));
    struct stat after {};
    ASSERT_EQ(::stat(config.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "config.json written again";
}

// The service checks every committed file against its blocks, whether it hashed them together as they
// came (in upload order), hashes them again, or names a one-block file by its block.
TEST_F(SyncPasses, ServiceCommitsOnlyContentTheBlocksMake) {
    auto a = engine("laptop");
    const SyncClient client = a->state->client().value();
    const std::string first = random_bytes(k_block_size, 21);
    const std::string second = random_bytes(k_block_size, 22);
    const std::string tail = random_bytes(1000, 23);
    auto name_of = [](const std::string& bytes) {
        return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    };
    for (const std::string* block : {&first, &second, &tail}) {
        auto put = client.put_block("/api/sync/blocks/" + name_of(*block), *block);
        ASSERT_TRUE(put);
        ASSERT_EQ(put->status, 200) << put->body;
    }
    const std::string b1 = name_of(first), b2 = name_of(second), b3 = name_of(tail);
    struct Case {
        const char* what;
        std::vector<std::string> blocks;
        std::string content;  // what the hash is made of
        std::int64_t size_offset;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"blocks in upload order", {b1, b2, b3}, first + second + tail, 0, "ok"},
        {"the first of them", {b1, b2}, first + second, 0, "ok"},
        {"another order", {b2, b1, b3}, second + first + tail, 0, "ok"},
        {"one block", {b3}, tail, 0, "ok"},
        {"no block", {}, "", 0, "ok"},
        {"a hash the blocks do not make", {b1, b2, b3}, first + tail + second, 0, "invalid"},
        {"a prefix's hash for all of them", {b1, b2, b3}, first + second, 0, "invalid"},
        {"one block under another hash", {b3}, first, 0, "invalid"},
        {"the wrong size", {b1, b2, b3}, first + second + tail, 1, "invalid"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const json change{{"path", fmt::format("Docs/f{}.bin", i)},
                          {"kind", "file"},
                          {"size", static_cast<std::int64_t>(c.content.size()) + c.size_offset},
                          {"hash", name_of(c.content)},
                          {"blocks", c.blocks}};
        auto answer = client.post_json("/api/sync/commit", nlohmann::ordered_json{{"changes", {change}}});
        ASSERT_TRUE(answer) << c.what;
        ASSERT_EQ(answer->status, 200) << c.what << " " << answer->body;
        EXPECT_EQ(json::parse(answer->body)["results"][0]["status"], c.status) << c.what;
    }
}

TEST_F(SyncPasses, EmptiedRootDeletesNothingUntilTheUserRescans) {
    auto a = engine("laptop");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) test::write_text(a->docs / name, name);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    auto live = [&] {
        std::size_t n = 0;
        const json all = nodes();
        for (const auto& node : all["nodes"]) n += node.value("isDeleted", false) ? 0 : 1;
        return n;
    };
    ASSERT_EQ(live(), 3u);
    // Another program empties the folder, marker and all.
    stdfs::remove_all(a->docs);
    stdfs::create_directories(a->docs);
    auto pushed = sync_push_pass(*a->state, std::nullopt);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().code, "deletes_held");
    EXPECT_NE(pushed.error().text().find(a->docs.string()), std::string::npos);
    EXPECT_EQ(live(), 3u);
    EXPECT_FALSE(sync_push_pass(*a->state, std::nullopt));
    EXPECT_EQ(live(), 3u);

    device::sync_request_rescan(*a->state);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    EXPECT_EQ(live(), 0u);
    EXPECT_TRUE(stdfs::exists(a->docs / ".velorn-root"));
}

// The user's word stays until a push gets the deletions it confirmed to the service: a push that fails
// before it deletes anything (its blocks or its commit refused for a while) leaves it for the next one.
TEST_F(SyncPasses, ConfirmedDeletionsOutlastAPushThatFailsBeforeThem) {
    for (const char* refused : {"/api/sync/commit", "/api/sync/blocks/check"}) {
        SCOPED_TRACE(refused);
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        auto a = engine("laptop", &SystemClock::instance(), {"Photos"});
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) test::write_text(a->docs / name, name);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        stdfs::remove_all(a->docs);
        stdfs::create_directories(a->docs);
        ASSERT_EQ(sync_push_pass(*a->state, std::nullopt).error().code, "deletes_held");

        device::sync_request_rescan(*a->state);
        test::write_text(a->base / "Photos" / "new.jpg", "new");  // something to upload as well
        service().set_faults(json{{"path", refused}, {"status", 503}, {"times", 1}});
        ASSERT_FALSE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        std::set<std::string> live;
        const json all = nodes();
        for (const auto& node : all["nodes"])
            if (!node.value("isDeleted", false)) live.insert(node["path"].get<std::string>());
        EXPECT_EQ(live, std::set<std::string>{"Photos/new.jpg"});
    }
}

// A rescan confirms only the deletions that were held and reported, for that root: one asked for
// before any hold, or for another root, lets nothing through.
// The service deletes a root's own folder, or every file of it: the pull deletes nothing of the root
// until the user confirms with a rescan, as the push holds such deletions.
TEST_F(SyncPasses, ServiceEmptyingARootDeletesNothingUntilTheUserRescans) {
    for (const bool whole_folder : {true, false}) {
        SCOPED_TRACE(whole_folder);
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        auto a = engine("laptop");
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) test::write_text(a->docs / name, name);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*a->state));
        if (whole_folder) {
            feed(json{{"deviceId", a->id}, {"kind", "dir"}, {"isDeleted", true}}, "Docs", 424242);
        } else {
            const json all = nodes();
            for (const auto& n : all["nodes"]) {
                json gone = n;
                gone.erase("versions");
                gone["isDeleted"] = true;
                feed(gone, n["path"].get<std::string>(), n["id"].get<std::int64_t>());
            }
        }

        auto pulled = sync_pull_pass(*a->state);
        ASSERT_FALSE(pulled);
        EXPECT_EQ(pulled.error().code, "deletes_held");
        EXPECT_TRUE(stdfs::exists(a->docs / "a.txt"));
        EXPECT_TRUE(stdfs::exists(a->docs / "c.txt"));
        EXPECT_FALSE(sync_pull_pass(*a->state));  // held again until the user says so
        EXPECT_TRUE(stdfs::exists(a->docs / "b.txt"));

        device::sync_request_rescan(*a->state);
        ASSERT_TRUE(sync_pull_pass(*a->state));
        EXPECT_FALSE(stdfs::exists(a->docs / "a.txt"));
        EXPECT_FALSE(stdfs::exists(a->docs / "c.txt"));
    }
}

// While the service's deletions of one root wait for the user's word, that root's later changes wait
// with them, and the other roots' changes, of that page and the later ones, arrive.
TEST_F(SyncPasses, AHeldRootLeavesTheOtherRootsToSync) {
    auto a = engine("laptop", &SystemClock::instance(), {"Photos"});
    auto b = engine("desk");
    mirror(*b, *a);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) test::write_text(a->docs / name, name);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*a->state));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const json all = nodes();
    for (const auto& n : all["nodes"]) {
        json gone = n;
        gone.erase("versions");
        gone["isDeleted"] = true;
        feed(gone, n["path"].get<std::string>(), n["id"].get<std::int64_t>());
    }
    const stdfs::path copy = b->mirrors / a->slug;
    test::write_text(copy / "Photos" / "one.jpg", "in the page of the hold");
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));

    auto pulled = sync_pull_pass(*a->state);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().code, "deletes_held");
    EXPECT_NE(pulled.error().text().find("sunucudan gelen 3 dosya silmesi"), std::string::npos) << pulled.error().text();
    EXPECT_EQ(test::read_text(a->base / "Photos" / "one.jpg"), "in the page of the hold");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_TRUE(stdfs::exists(a->docs / name)) << name;

    test::write_text(copy / "Docs" / "d.txt", "after the hold");
    test::write_text(copy / "Photos" / "two.jpg", "after the hold");
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    pulled = sync_pull_pass(*a->state);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().code, "deletes_held");
    EXPECT_EQ(test::read_text(a->base / "Photos" / "two.jpg"), "after the hold");
    EXPECT_FALSE(stdfs::exists(a->docs / "d.txt"));
    EXPECT_TRUE(stdfs::exists(a->docs / "a.txt"));

    device::sync_request_rescan(*a->state);
    ASSERT_TRUE(sync_pull_pass(*a->state));
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_FALSE(stdfs::exists(a->docs / name)) << name;
    EXPECT_EQ(test::read_text(a->docs / "d.txt"), "after the hold");
}

// A root emptied from another device comes as one deletion per file over many pages: the pull sums
// them over the pass and holds before the page that would take most of the root, not only the last
// pages. A rescan's confirmation survives a pass that fails before the held page, and still covers the
// hold once the root has fewer files.
TEST_F(SyncPasses, RootEmptiedOverManyPagesIsHeldBeforeMostOfItGoes) {
    auto a = engine("laptop");
    constexpr int k_files = 4 * k_changes_page;
    for (int i = 0; i < k_files; ++i) test::write_text(a->docs / fmt::format("f{:04}.txt", i), "x");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*a->state));
    json gone = json::array();
    const json all = nodes();
    for (const auto& n : all["nodes"]) {
        json change = n;
        change.erase("versions");
        change["isDeleted"] = true;
        gone.push_back(change);
    }
    ASSERT_EQ(gone.size(), static_cast<std::size_t>(k_files));
    control("POST", "/__test/sync/feed", json{{"userId", k_user}, {"changes", gone}});
    auto left = [&] {
        std::size_t n = 0;
        for (const auto& e : stdfs::directory_iterator(a->docs)) n += e.path().extension() == ".txt" ? 1 : 0;
        return n;
    };

    auto pulled = sync_pull_pass(*a->state);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().code, "deletes_held");
    EXPECT_GE(2 * left(), static_cast<std::size_t>(k_files));  // at most half went before the hold
    // The figure is of the deletions that wait, not of those the pages before applied.
    EXPECT_NE(pulled.error().text().find(fmt::format("sunucudan gelen {} dosya silmesi", left())), std::string::npos)
        << pulled.error().text();

    device::sync_request_rescan(*a->state);
    service().set_faults(json{{"path", "/api/sync/changes"}, {"status", 503}, {"times", 1}});
    ASSERT_FALSE(sync_pull_pass(*a->state));
    ASSERT_TRUE(sync_pull_pass(*a->state));
    EXPECT_EQ(left(), 0u);
}

// A held root stays held until the user rescans, though the pages before the hold deleted so many of
// its files that what waits is no longer most of those left.
TEST_F(SyncPasses, HeldRootStaysHeldUntilARescanWhateverIsLeft) {
    auto a = engine("laptop");
    constexpr int k_files = 2 * k_changes_page;
    for (int i = 0; i < k_files; ++i) test::write_text(a->docs / fmt::format("f{:04}.txt", i), "x");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*a->state));
    // A first page of half the files goes; the one more of the next page takes the sum past half.
    json gone = json::array();
    const json all = nodes();
    for (const auto& n : all["nodes"]) {
        if (gone.size() == static_cast<std::size_t>(k_changes_page + 1)) break;
        json change = n;
        change.erase("versions");
        change["isDeleted"] = true;
        gone.push_back(change);
    }
    control("POST", "/__test/sync/feed", json{{"userId", k_user}, {"changes", gone}});
    auto left = [&] {
        std::size_t n = 0;
        for (const auto& e : stdfs::directory_iterator(a->docs)) n += e.path().extension() == ".txt" ? 1 : 0;
        return n;
    };
    constexpr std::size_t k_after_first_page = k_files - k_changes_page;

    for (int pass = 0; pass < 2; ++pass) {
        auto pulled = sync_pull_pass(*a->state);
        ASSERT_FALSE(pulled) << "pass " << pass;
        EXPECT_EQ(pulled.error().code, "deletes_held") << "pass " << pass;
        EXPECT_EQ(left(), k_after_first_page) << "pass " << pass;
    }
    device::sync_request_rescan(*a->state);
    ASSERT_TRUE(sync_pull_pass(*a->state));
    EXPECT_EQ(left(), k_after_first_page - 1);
}

// A root that is away keeps its changes waiting in the index, however many: the bound on what a pass
// leaves unapplied counts only what its own pages bring, so the other roots still sync.
TEST_F(SyncPasses, ManyChangesWaitingForARootAwayDoNotStopOtherRoots) {
    auto a = engine("laptop", &SystemClock::instance(), {"Photos"});
    auto b = engine("desk");
    mirror(*b, *a);
    a->state->with([](SyncRecord& r) { r.pull_unapplied_max = 2; });
    ASSERT_TRUE(sync_pull_pass(*a->state));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    stdfs::remove_all(a->base / "Photos");
    auto photo = [&](int i) {
        feed(json{{"deviceId", a->id}, {"kind", "file"}, {"isDeleted", false}, {"size", 1},
                  {"hash", std::string(64, 'a')}, {"versionId", 90000 + i}},
             fmt::format("Photos/p{}.jpg", i), 80000 + i);
    };
    photo(1);
    photo(2);
    (void)sync_pull_pass(*a->state);
    ASSERT_EQ(a->index()->retry_list().size(), 2u);

    photo(3);
    test::write_text(b->mirror_of(*a) / "new.txt", "from the desk");
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    (void)sync_pull_pass(*a->state);
    EXPECT_EQ(test::read_text(a->docs / "new.txt"), "from the desk");
    EXPECT_EQ(a->index()->retry_list().size(), 3u);
}

TEST_F(SyncPasses, RescanConfirmsOnlyTheHoldTheUserWasToldOf) {
    auto a = engine("laptop", &SystemClock::instance(), {"Photos"});
    auto b = engine("desk");
    mirror(*b, *a);
    const stdfs::path photos = a->base / "Photos";
    for (int i = 0; i < 5; ++i) test::write_text(a->docs / fmt::format("d{}.txt", i), std::to_string(i));
    for (int i = 0; i < 3; ++i) test::write_text(photos / fmt::format("p{}.jpg", i), std::to_string(i));
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    auto kept_by_b = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (stdfs::recursive_directory_iterator it(b->mirrors / a->slug, ec), end; !ec && it != end; it.increment(ec))
            n += it->is_regular_file() && it->path().filename() != ".velorn-root" ? 1 : 0;
        return n;
    };
    ASSERT_EQ(kept_by_b(), 8u);

    // A rescan for another reason, then the drive under "Docs" goes away.
    device::sync_request_rescan(*a->state);
    stdfs::remove_all(a->docs);
    stdfs::create_directories(a->docs);
    auto pushed = sync_push_pass(*a->state, std::nullopt);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().code, "deletes_held");
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(kept_by_b(), 8u);

    // The user confirms "Docs"; meanwhile "Photos" empties too: only what was asked about goes.
    device::sync_request_rescan(*a->state);
    stdfs::remove_all(photos);
    stdfs::create_directories(photos);
    pushed = sync_push_pass(*a->state, std::nullopt);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().code, "deletes_held");
    EXPECT_EQ(pushed.error().text().find(a->docs.string()), std::string::npos) << pushed.error().text();
    EXPECT_NE(pushed.error().text().find(photos.string()), std::string::npos) << pushed.error().text();
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(kept_by_b(), 3u);

    device::sync_request_rescan(*a->state);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(kept_by_b(), 0u);
}

// A hold that a later pass saw through is not kept for a rescan to confirm: when the same root empties
// again with the same numbers, a rescan before any hold still lets nothing through.
TEST_F(SyncPasses, AHoldOnceConfirmedDoesNotConfirmTheNextEmptying) {
    auto a = engine("laptop");
    auto fill = [&] {
        for (int i = 0; i < 4; ++i) test::write_text(a->docs / fmt::format("d{}.txt", i), std::to_string(i));
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    };
    auto empty = [&] {
        stdfs::remove_all(a->docs);
        stdfs::create_directories(a->docs);
    };
    auto live = [&] {
        std::size_t n = 0;
        const json all = nodes();
        for (const auto& node : all["nodes"]) n += node.value("isDeleted", false) ? 0 : 1;
        return n;
    };
    fill();
    empty();
    ASSERT_EQ(sync_push_pass(*a->state, std::nullopt).error().code, "deletes_held");
    // Confirmed, and carried out by a pass over the changed folder (as the loop runs it).
    device::sync_request_rescan(*a->state);
    ASSERT_TRUE(sync_push_pass(*a->state, std::vector<stdfs::path>{a->docs / "d0.txt"}));
    ASSERT_EQ(live(), 0u);

    fill();
    ASSERT_EQ(live(), 4u);
    empty();
    device::sync_request_rescan(*a->state);
    auto pushed = sync_push_pass(*a->state, std::vector<stdfs::path>{a->docs / "d0.txt"});
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().code, "deletes_held");
    EXPECT_EQ(live(), 4u);
}

TEST_F(SyncPasses, RenameCommitsAMoveWithoutUploading) {
    auto a = engine("laptop");
    test::write_text(a->docs / "old.txt", "same content");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const std::int64_t node = nodes()["nodes"][0]["id"].get<std::int64_t>();
    service().clear_requests();
    stdfs::rename(a->docs / "old.txt", a->docs / "new.txt");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

    EXPECT_TRUE(requests("PUT", "/api/sync/blocks/").empty());
    EXPECT_TRUE(requests("POST", "/api/sync/blocks/check").empty());
    const auto commits = requests("POST", "/api/sync/commit");
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0]["json"]["changes"][0]["movedFrom"], "Docs/old.txt");
    const json n = nodes();
    ASSERT_EQ(n["nodes"].size(), 1u);
    EXPECT_EQ(n["nodes"][0]["id"], node);
    EXPECT_EQ(n["nodes"][0]["path"], "Docs/new.txt");
    EXPECT_FALSE(a->index()->index_get(a->id, "Docs/old.txt"));
}

TEST_F(SyncPasses, OwnCommitDoesNotSkipEarlierChangesOfOtherDevices) {
    auto a = engine("laptop");
    auto b = engine("desktop");
    mirror(*b, *a);
    test::write_text(a->docs / "from-laptop.txt", "laptop");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    test::write_text(b->docs / "from-desktop.txt", "desktop");
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));  // its commit comes after the laptop's in the feed
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "from-laptop.txt"), "laptop");
}

// A page read again (the pass before ended early, or stopped before its seq was kept) brings changes
// older than what this device committed since: they undo neither its edit nor its rename.
TEST_F(SyncPasses, PageReadAgainLeavesAnOwnLaterCommitAlone) {
    struct Case {
        const char* name;
        std::function<void(Engine&)> act;  // on the laptop, after it pulled the desktop's edit
        const char* path;                  // where the file then is
    };
    const std::vector<Case> cases = {
        {"edit", [](Engine& e) { test::write_text(e.docs / "plan.txt", "edited on the laptop later"); }, "plan.txt"},
        {"rename", [](Engine& e) { stdfs::rename(e.docs / "plan.txt", e.docs / "renamed.txt"); }, "renamed.txt"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        auto [a, b] = laptop_and_desktop();
        test::write_text(a->docs / "plan.txt", "v1");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        test::write_text(b->mirror_of(*a) / "plan.txt", "edited on the desktop");
        ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*a->state));
        ASSERT_EQ(test::read_text(a->docs / "plan.txt"), "edited on the desktop");
        a->state->with([](SyncRecord& r) { r.config.last_seq = 0; });

        k.act(*a);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        const std::string content = test::read_text(a->docs / k.path);
        const std::string rel = std::string("Docs/") + k.path;
        const auto row = a->index()->index_get(a->id, rel);
        ASSERT_TRUE(row);
        ASSERT_TRUE(sync_pull_pass(*a->state));

        std::set<std::string> here;
        for (const auto& entry : stdfs::directory_iterator(a->docs)) here.insert(entry.path().filename().string());
        EXPECT_EQ(here, (std::set<std::string>{".velorn-root", k.path}));
        EXPECT_EQ(test::read_text(a->docs / k.path), content);
        EXPECT_EQ(a->index()->index_get(a->id, rel), row);
        service().clear_requests();
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        EXPECT_TRUE(requests("POST", "/api/sync/commit").empty());
        const json n = nodes();
        for (const auto& node : n["nodes"]) {
            if (node["deviceId"] == a->id) {
                EXPECT_EQ(node["path"], rel);
            }
        }
    }
}

// A service whose sequence went back (its data restored) answers a position ahead of it with its own
// latest sequence. The first such answer is refused, as a passing fault may give it; the next pass
// that gets it again reads the feed from its beginning: what was made since arrives, an edit here
// stays, and nothing goes up as deleted.
TEST_F(SyncPasses, AFeedWhoseSequenceWentBackIsReadAgainFromItsBeginning) {
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "one.txt", "v1");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const std::int64_t ahead = nodes()["seq"].get<std::int64_t>() + 100;
    b->state->with([&](SyncRecord& r) { r.config.last_seq = ahead; });
    test::write_text(b->mirror_of(*a) / "one.txt", "edited on the desktop");
    test::write_text(a->docs / "two.txt", "made since");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

    EXPECT_FALSE(sync_pull_pass(*b->state));
    EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "two.txt"));
    const auto again = sync_pull_pass(*b->state);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "two.txt"), "made since");
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "one.txt"), "edited on the desktop");
    EXPECT_EQ(b->state->with([](SyncRecord& r) { return r.config.last_seq; }), nodes()["seq"].get<std::int64_t>());

    service().clear_requests();
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    std::vector<std::string> sent;
    for (const auto& commit : requests("POST", "/api/sync/commit")) {
        for (const auto& change : commit["json"]["changes"]) {
            EXPECT_FALSE(change.value("delete", false)) << change;
            sent.push_back(change["path"].get<std::string>());
        }
    }
    EXPECT_EQ(sent, std::vector<std::string>{"Docs/one.txt"});
    ASSERT_TRUE(sync_pull_pass(*a->state));
    EXPECT_EQ(test::read_text(a->docs / "one.txt"), "edited on the desktop");
    EXPECT_EQ(test::read_text(a->docs / "two.txt"), "made since");
}

// A commit this device made before the service went back (its data restored) carries a `seq` the
// restored feed has not reached: the feed read again from its beginning still brings the edits made
// since by other devices to that file.
TEST_F(SyncPasses, OwnCommitsFromBeforeTheFeedWentBackDoNotHideLaterEdits) {
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "one.txt", "v1");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    // What the desktop kept of the time before: its position and its commit of the file, both past
    // where the restored feed stands.
    const std::int64_t ahead = nodes()["seq"].get<std::int64_t>() + 100;
    b->state->with([&](SyncRecord& r) { r.config.last_seq = ahead; });
    b->index()->index_set_committed(a->id, "Docs/one.txt", ahead);
    test::write_text(a->docs / "one.txt", "v2, edited on the laptop");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

    EXPECT_FALSE(sync_pull_pass(*b->state));
    const auto again = sync_pull_pass(*b->state);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "one.txt"), "v2, edited on the laptop");
}

TEST_F(SyncPasses, PulledEditReusesTheLocalBlocks) {
    auto a = engine("laptop");
    auto b = engine("desktop");
    mirror(*b, *a);
    std::string content = random_bytes(2 * k_block_size + 500, 2);
    test::write_text(a->docs / "big.bin", content);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    ASSERT_EQ(test::read_text(b->mirror_of(*a) / "big.bin"), content);

    content.replace(2 * k_block_size, 500, random_bytes(500, 3));  // only the last block changes
    test::write_text(a->docs / "big.bin", content);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    service().clear_requests();
    ASSERT_TRUE(sync_pull_pass(*b->state));

    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "big.bin"), content);
    EXPECT_EQ(requests("GET", "/api/sync/blocks/").size(), 1u);  // two blocks came from the local file
    EXPECT_TRUE(requests("GET", "/api/sync/versions/").empty());
    EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "big.bin.velorn-tmp"));
}

// A block that comes longer than a block can be is not read past that length: the whole version comes
// instead.
TEST_F(SyncPasses, BlockAnswerPastABlocksLengthIsCutOff) {
    auto a = engine("laptop");
    auto b = engine("desktop");
    mirror(*b, *a);
    std::string content = random_bytes(2 * k_block_size + 500, 2);
    test::write_text(a->docs / "big.bin", content);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    content.replace(2 * k_block_size, 500, random_bytes(500, 3));
    test::write_text(a->docs / "big.bin", content);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    service().clear_requests();
    constexpr std::int64_t k_flood = 48 * 1024 * 1024;
    service().set_faults(json{{"method", "GET"}, {"path", "/api/sync/blocks/*"}, {"flood", k_flood}, {"times", 1}});

    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "big.bin"), content);
    ASSERT_TRUE(velorn::test::core_task::eventually([&] {
        const auto got = requests("GET", "/api/sync/blocks/");
        return !got.empty() && got[0].contains("flooded");
    }));
    EXPECT_LT(requests("GET", "/api/sync/blocks/")[0]["flooded"].get<std::int64_t>(), k_flood / 2);
    service().clear_faults();
}

// Each kind of answer is held only up to what a valid one can be: a flood past it is cut off early,
// and a pass that needs the answer fails "too_large".
TEST_F(SyncPasses, AnswersPastWhatTheirKindCanBeAreCutOff) {
    constexpr std::int64_t k_flood = 48 * 1024 * 1024;
    struct Case {
        const char* method;
        const char* path;  // the fault's path (a prefix when it ends in '*')
        bool push;         // else a pull
        bool fails;        // the pass needs the answer
    };
    const std::vector<Case> cases = {
        {"GET", "/api/sync/devices", false, false},
        {"GET", "/api/sync/devices/*", false, false},  // the mirrored device's roots
        {"POST", "/api/sync/blocks/check", true, true},
        {"POST", "/api/sync/commit", true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        auto [a, b] = laptop_and_desktop();
        test::write_text(b->docs / "x.txt", "x");
        service().clear_requests();
        service().set_faults(json{{"method", k.method}, {"path", k.path}, {"flood", k_flood}, {"times", 1}});
        const auto passed = k.push ? sync_push_pass(*b->state, std::nullopt) : sync_pull_pass(*b->state);
        if (k.fails) {
            ASSERT_FALSE(passed);
            EXPECT_EQ(passed.error().code, "too_large") << passed.error().text();
        } else {
            EXPECT_TRUE(passed) << passed.error().text();
        }
        const std::string logged = std::string(k.path).substr(0, std::string(k.path).find('*'));
        ASSERT_TRUE(velorn::test::core_task::eventually([&] {
            for (const auto& r : requests(k.method, logged)) {
                if (r.contains("flooded")) return true;
            }
            return false;
        }));
        for (const auto& r : requests(k.method, logged)) {
            if (r.contains("flooded")) {
                EXPECT_LT(r["flooded"].get<std::int64_t>(), k_flood / 2) << r;
            }
        }
        service().clear_faults();
    }
}

// A block list that cannot make the version (a name that is no digest, more blocks than the size
// holds) is not followed: nothing is asked for by such names and the whole version comes instead.
TEST_F(SyncPasses, BlockListsThatDoNotAddUpAreNotFollowed) {
    // The list the service gives, from the three block names the desktop holds.
    using MakeList = std::function<json(const std::vector<std::string>&)>;
    const std::vector<std::pair<const char*, MakeList>> cases = {
        {"no digest", [](const auto& l) { return json::array({l[0], "not-a-digest", l[1]}); }},
        {"too many", [](const auto& l) { return json::array({l[0], l[1], l[0], l[1], std::string(64, 'a')}); }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        auto a = engine(fmt::format("laptop-{}", i));
        auto b = engine(fmt::format("desktop-{}", i));
        mirror(*b, *a);
        std::string content = random_bytes(2 * k_block_size + 500, 5);
        test::write_text(a->docs / "big.bin", content);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        const auto local = split_blocks(b->index()->index_get(a->id, "Docs/big.bin").value().blocks.value());
        ASSERT_EQ(local.size(), 3u);
        content.replace(2 * k_block_size, 500, random_bytes(500, 6));
        test::write_text(a->docs / "big.bin", content);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        json node;
        const json all = nodes();
        for (const auto& n : all["nodes"]) {
            if (n["deviceId"] == a->id) node = n;
        }
        service().clear_requests();
        service().set_faults(json{{"path", fmt::format("/api/sync/nodes/{}/versions", node["id"].get<std::int64_t>())},
                                  {"body", json::array({json{{"id", node["versionId"]}, {"blocks", cases[i].second(local)}}})},
                                  {"times", 1}});
        ASSERT_TRUE(sync_pull_pass(*b->state));
        EXPECT_EQ(test::read_text(b->mirror_of(*a) / "big.bin"), content);
        EXPECT_TRUE(requests("GET", "/api/sync/blocks/").empty());
        EXPECT_EQ(requests("GET", "/api/sync/versions/").size(), 1u);
        service().clear_faults();
    }
}

TEST_F(SyncPasses, BandwidthLimitPacesWholeDownloadsInRanges) {
    auto a = engine("laptop");
    auto b = engine("desktop");
    mirror(*b, *a);
    const std::string content = random_bytes(2 * k_block_size + 10, 4);
    test::write_text(a->docs / "video.bin", content);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    set_sync_policy(*b->state, true, 1'000'000);  // 1 Gbit/s: paced, but quickly
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "video.bin"), content);
    const auto downloads = requests("GET", "/api/sync/versions/");
    ASSERT_EQ(downloads.size(), 3u);
    EXPECT_EQ(downloads[0]["headers"]["range"], "bytes=0-4194303");
}

TEST_F(SyncPasses, ConflictOnBothSidesKeepsBothContents) {
    auto a = engine("laptop");
    auto b = engine("desktop");
    mirror(*b, *a);
    test::write_text(a->docs / "plan.txt", "v1");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));  // B holds A's tree and A's roots now
    const stdfs::path b_copy = b->mirror_of(*a) / "plan.txt";
    ASSERT_EQ(test::read_text(b_copy), "v1");

    test::write_text(a->docs / "plan.txt", "edited on the laptop");
    test::write_text(b_copy, "edited on the desktop");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));  // into A's namespace, based on v1: a conflict
    EXPECT_EQ(b->events.payloads("sync:conflict").size(), 1u);

    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b_copy), "edited on the laptop");
    std::vector<std::string> copies;
    for (const auto& entry : stdfs::directory_iterator(b_copy.parent_path())) {
        if (entry.path().filename().string().starts_with("plan (çakışma ")) copies.push_back(test::read_text(entry.path()));
    }
    EXPECT_EQ(copies, std::vector<std::string>{"edited on the desktop"});
    // The copy goes up as a new file; the laptop gets it, and hears of the conflict.
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*a->state));
    std::size_t found = 0;
    for (const auto& entry : stdfs::directory_iterator(a->docs)) {
        if (entry.path().filename().string().starts_with("plan (çakışma ")) ++found;
    }
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(test::read_text(a->docs / "plan.txt"), "edited on the laptop");
    EXPECT_FALSE(a->events.payloads("sync:conflict").empty());
}

TEST_F(SyncPasses, PullKeepsALocalFileWithUnsyncedEditsAsConflictCopy) {
    auto a = engine("laptop");
    auto b = engine("desktop");
    mirror(*b, *a);
    test::write_text(a->docs / "notes.txt", "from the laptop");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    // The desktop made its own file at the same place before it ever synced.
    test::write_text(b->mirror_of(*a) / "notes.txt", "written here, never synced");
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "notes.txt"), "from the laptop");
    bool kept = false;
    for (const auto& entry : stdfs::directory_iterator(b->mirror_of(*a))) {
        kept = kept || test::read_text(entry.path()) == "written here, never synced";
    }
    EXPECT_TRUE(kept);
}

// A new version that cannot take its place (here the local file is a mount point) waits and is tried
// again; the local edits it found there are kept as one conflict copy, not one more at each try. A copy
// of an earlier conflict that happens to hold the same is left as it is, not taken for this one.
TEST_F(SyncPasses, RetriesOfAVersionKeepLocalEditsOnce) {
    test::ManualClock clock;
    auto a = engine("laptop");
    auto b = engine("desktop", &clock);
    mirror(*b, *a);
    test::write_text(a->docs / "notes.txt", "from the laptop");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const stdfs::path notes = b->mirror_of(*a) / "notes.txt";
    stdfs::create_directories(notes.parent_path());
    test::write_text(notes, "written here, never synced");
    const stdfs::path old_copy = notes.parent_path() / conflict_copy_name("notes.txt", "2024-01-02 09.30");
    test::write_text(old_copy, "written here, never synced");
    if (::mount(notes.c_str(), notes.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "no bind mount here";
    struct Unmount {
        stdfs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{notes};
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(sync_pull_pass(*b->state));
        EXPECT_EQ(b->index()->retry_list().size(), 1u);
        clock.advance(pull_retry_delay(i) + 1s);
    }
    int copies = 0;
    for (const auto& entry : stdfs::directory_iterator(notes.parent_path())) {
        if (entry.path().filename().string().find("çakışma") == std::string::npos) continue;
        ++copies;
        EXPECT_EQ(test::read_text(entry.path()), "written here, never synced");
    }
    EXPECT_EQ(copies, 2) << "the earlier conflict's copy and this one's";
    ASSERT_EQ(b->index()->retry_list().size(), 1u);
    EXPECT_NE(b->index()->retry_list()[0].conflict_copy.value_or(""), old_copy.filename().string());
}

TEST_F(SyncPasses, DownloadThatDoesNotMatchItsHashReplacesNothingAndIsTriedAgainLater) {
    test::ManualClock clock;
    auto a = engine("laptop");
    auto b = engine("desktop", &clock);
    mirror(*b, *a);
    test::write_text(a->docs / "doc.txt", "the real content");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const auto row_before = b->index()->index_get(a->id, "Docs/doc.txt");
    test::write_text(a->docs / "doc.txt", "the second version");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    test::write_text(a->docs / "later.txt", "made after");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    std::int64_t version = 0;
    const json all = nodes();
    for (const auto& n : all["nodes"]) {
        if (n["path"] == "Docs/doc.txt") version = n["versionId"].get<std::int64_t>();
    }
    const std::string download = fmt::format("/api/sync/versions/{}/download", version);
    // The bytes of the second version arrive damaged once.
    service().set_faults(json{{"path", download}, {"status", 200}, {"body", "damaged on the way"}, {"times", 1}});

    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "doc.txt"), "the real content");
    EXPECT_EQ(b->index()->index_get(a->id, "Docs/doc.txt"), row_before);
    EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "doc.txt.velorn-tmp"));
    // The feed went on past it.
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "later.txt"), "made after");
    EXPECT_EQ(b->state->with([](SyncRecord& r) { return r.config.last_seq; }), nodes()["seq"].get<std::int64_t>());
    ASSERT_EQ(b->index()->retry_list().size(), 1u);

    // Not before its back-off.
    service().clear_requests();
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_TRUE(requests("GET", download).empty());
    clock.advance(pull_retry_delay(1) + 1s);
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "doc.txt"), "the second version");
    EXPECT_TRUE(b->index()->retry_list().empty());
}

// A service that writes its digests in uppercase: a pulled version still matches its hash (it is not
// taken for damaged and fetched again), and a block it names as missing still goes up.
TEST_F(SyncPasses, DigestsInUppercaseFromTheServiceMatchOurs) {
    auto upper = [](std::string s) {
        for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return s;
    };
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "doc.txt", "the first version");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    test::write_text(a->docs / "doc.txt", "the second version");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    json entry;
    const json all = nodes();
    for (const auto& n : all["nodes"]) {
        if (n["path"] == "Docs/doc.txt") entry = n;
    }
    ASSERT_TRUE(entry.is_object());
    entry.erase("versions");
    entry["hash"] = upper(entry["hash"].get<std::string>());
    entry["seq"] = all["seq"];
    service().set_faults(json{{"path", "/api/sync/changes"},
                              {"status", 200},
                              {"body", json{{"seq", all["seq"]}, {"more", false}, {"changes", json::array({entry})}}},
                              {"times", 1}});
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "doc.txt"), "the second version");
    EXPECT_TRUE(b->index()->retry_list().empty());
    EXPECT_EQ(state_of(*b), "idle");
    const std::string second = "the second version";
    EXPECT_EQ(b->index()->index_get(a->id, "Docs/doc.txt")->hash,
              sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(second.data()), second.size())));

    const std::string fresh = "a block the service has not seen";
    test::write_text(a->docs / "new.txt", fresh);
    const std::string name = sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(fresh.data()), fresh.size()));
    service().set_faults(json{{"path", "/api/sync/blocks/check"},
                              {"status", 200},
                              {"body", json{{"missing", json::array({upper(name)})}}},
                              {"times", 1}});
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    EXPECT_EQ(requests("PUT", "/api/sync/blocks/" + name).size(), 1u);
}

// A service that goes on sending past the version's declared size, whole or in ranges: the pull stops
// reading one byte past that size and treats it as a damaged version, leaving no partial file.
TEST_F(SyncPasses, VersionBodyPastItsDeclaredSizeIsCutOffAsDamaged) {
    constexpr std::int64_t k_flood = 64 * 1024 * 1024;
    for (std::uint32_t kbps : {0u, 1'000'000u}) {
        SCOPED_TRACE(kbps);
        auto a = engine(fmt::format("laptop-{}", kbps));
        auto b = engine(fmt::format("desktop-{}", kbps));
        mirror(*b, *a);
        b->state->throttle().set_limit_kbps(kbps);
        test::write_text(a->docs / "doc.txt", "sixteen bytes!!!");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        service().clear_requests();
        service().set_faults(json{{"path", "/api/sync/versions/*"}, {"flood", k_flood}, {"times", 1}});

        ASSERT_TRUE(sync_pull_pass(*b->state));
        EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "doc.txt"));
        EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "doc.txt.velorn-tmp"));
        ASSERT_EQ(b->index()->retry_list().size(), 1u);
        ASSERT_TRUE(velorn::test::core_task::eventually([&] {
            const auto got = requests("GET", "/api/sync/versions/");
            return !got.empty() && got[0].contains("flooded");
        }));
        EXPECT_LT(requests("GET", "/api/sync/versions/")[0]["flooded"].get<std::int64_t>(), k_flood);
        service().clear_faults();
    }
}

// A version whose body would fill the disk, one without a size whose body does not end, or one whose
// size is past the room the disk has, waits for another try; the pass goes on with the other files.
TEST_F(SyncPasses, VersionsThatWouldFillTheDiskWait) {
    constexpr std::int64_t k_flood = 64 * 1024 * 1024;
    for (const std::optional<std::int64_t> size : {std::optional<std::int64_t>(), std::optional<std::int64_t>(1LL << 30)}) {
        SCOPED_TRACE(size ? "a size past the room" : "no size");
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        auto [a, b] = laptop_and_desktop();
        stdfs::create_directories(b->mirrors);
        const velorn::test::SmallDisk disk(b->mirrors, "16m");
        if (!disk.made()) GTEST_SKIP() << "no tmpfs mount here";
        test::write_text(a->docs / "doc.txt", "small");
        test::write_text(a->docs / "other.txt", "other");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        auto whole = a->state->client().value().get("/api/sync/changes?since=0&limit=500");
        ASSERT_TRUE(whole);
        json page = json::parse(whole->body);
        std::int64_t version = 0;
        for (json& c : page["changes"]) {
            if (c["path"] != "Docs/doc.txt") continue;
            c["size"] = size ? json(*size) : json(nullptr);
            version = c["versionId"].get<std::int64_t>();
        }
        const std::string download = fmt::format("/api/sync/versions/{}/download", version);
        service().set_faults(json::array({json{{"path", "/api/sync/changes"}, {"body", page}, {"times", 1}},
                                          json{{"path", download}, {"flood", k_flood}}}));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        EXPECT_EQ(test::read_text(b->mirror_of(*a) / "other.txt"), "other");
        EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "doc.txt"));
        EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "doc.txt.velorn-tmp"));
        EXPECT_EQ(b->index()->retry_list().size(), 1u);
        if (size) {
            EXPECT_TRUE(requests("GET", download).empty());
        }
        service().clear_faults();
    }
}

// A body of no declared size takes what any download of no known bound may: it stops while the disk
// still has the floor free, not once it is all but full.
TEST_F(SyncPasses, VersionWithoutASizeLeavesTheFloorFree) {
    constexpr std::int64_t k_flood = 32 << 20;
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "doc.txt", "small");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    auto whole = a->state->client().value().get("/api/sync/changes?since=0&limit=500");
    ASSERT_TRUE(whole);
    json page = json::parse(whole->body);
    ASSERT_EQ(page["changes"].size(), 1u);
    page["changes"][0]["size"] = nullptr;
    const std::string download = fmt::format("/api/sync/versions/{}/download", page["changes"][0]["versionId"].get<std::int64_t>());
    service().set_faults(json::array({json{{"path", "/api/sync/changes"}, {"body", page}, {"times", 1}},
                                      json{{"path", download}, {"flood", k_flood}}}));
    // A large disk with 8 MiB free past the floor: far more than the body less the usual reserve.
    fs::set_statvfs_test_hook([](struct statvfs& vfs) {
        vfs.f_frsize = vfs.f_bsize = 4096;
        vfs.f_blocks = (8ULL << 30) / 4096;
        vfs.f_bavail = vfs.f_bfree = (fs::k_free_space_floor + (8 << 20)) / 4096;
    });
    struct Unhook {
        ~Unhook() { fs::set_statvfs_test_hook({}); }
    } unhook;
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "doc.txt"));
    EXPECT_EQ(b->index()->retry_list().size(), 1u);
    ASSERT_TRUE(velorn::test::core_task::eventually([&] {
        const auto got = requests("GET", download);
        return !got.empty() && got[0].contains("flooded");
    }));
    EXPECT_LT(requests("GET", download)[0]["flooded"].get<std::int64_t>(), k_flood);
}

// A file system that tells no figures (zero blocks, as a user-space one without statfs answers) is
// not judged: its versions arrive rather than waiting for room that is never told.
TEST_F(SyncPasses, ADiskThatTellsNoFiguresStillGetsItsFiles) {
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "doc.txt", "small");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    fs::set_statvfs_test_hook([](struct statvfs& vfs) { vfs = {}; });
    struct Unhook {
        ~Unhook() { fs::set_statvfs_test_hook({}); }
    } unhook;
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "doc.txt"), "small");
    EXPECT_TRUE(b->index()->retry_list().empty());
}

TEST_F(SyncPasses, DamagedVersionIsDroppedWhenANewerOneComes) {
    test::ManualClock clock;
    auto a = engine("laptop");
    auto b = engine("desktop", &clock);
    mirror(*b, *a);
    test::write_text(a->docs / "doc.txt", "first");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const json node = nodes()["nodes"][0];
    json change = node;
    change["hash"] = std::string(64, 'a');  // no download can ever match it
    change["authorDeviceId"] = a->id;
    control("POST", "/__test/sync/feed", json{{"userId", k_user}, {"change", change}});
    ASSERT_TRUE(sync_pull_pass(*b->state));
    ASSERT_EQ(b->index()->retry_list().size(), 1u);
    // Tried again and again, each wait longer, never longer than the cap.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        clock.advance(pull_retry_delay(attempt) + 1s);
        ASSERT_TRUE(sync_pull_pass(*b->state));
        ASSERT_EQ(b->index()->retry_list().size(), 1u);
        EXPECT_EQ(b->index()->retry_list()[0].attempts, attempt + 1);
    }
    EXPECT_LT(pull_retry_delay(1), pull_retry_delay(2));
    EXPECT_EQ(pull_retry_delay(60), k_pull_retry_max);
    test::write_text(a->docs / "doc.txt", "second");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "doc.txt"), "second");
    EXPECT_TRUE(b->index()->retry_list().empty());
}

// A version the service refused waits for another try, unless a later change of its node in the same
// page settles it: a deletion leaves nothing waiting and nothing to report.
TEST_F(SyncPasses, RefusedVersionOfANodeDeletedLaterInThePageIsForgotten) {
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "doc.txt", "short-lived");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    test::write_text(a->docs / "stays.txt", "stays");  // so the deletion is not one of all the root's files
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    stdfs::remove(a->docs / "doc.txt");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_EQ(nodes()["nodes"][0]["isDeleted"], true);
    service().set_faults(json{{"path", "/api/sync/versions/*"}, {"status", 404}, {"times", 1}});
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "doc.txt"));
    EXPECT_TRUE(b->index()->retry_list().empty());
    EXPECT_EQ(state_of(*b), "idle");
}

// Changes of one node that reach a device in one page count in their order: a file made (or renamed)
// and then deleted between two pulls does not stay, while a deletion followed by the node alive again
// (a move reported at its old place) leaves the file.
TEST_F(SyncPasses, DeletionAfterTheNodesLastChangeInAPageEndsIt) {
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "stays.txt", "stays");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    test::write_text(a->docs / "brief.txt", "made and deleted");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    test::write_text(a->docs / "draft.txt", "made, renamed and deleted");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    stdfs::rename(a->docs / "draft.txt", a->docs / "final.txt");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    stdfs::remove(a->docs / "brief.txt");
    stdfs::remove(a->docs / "final.txt");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    json moved;
    const json all = nodes();
    for (const auto& n : all["nodes"]) {
        if (n["path"] == "Docs/stays.txt") moved = n;
    }
    json gone = moved;
    gone["isDeleted"] = true;
    feed(gone, "Docs/stays.txt", moved["id"].get<std::int64_t>());
    feed(moved, "Docs/moved.txt", moved["id"].get<std::int64_t>());

    ASSERT_TRUE(sync_pull_pass(*b->state));
    const stdfs::path m = b->mirror_of(*a);
    for (const char* name : {"brief.txt", "draft.txt", "final.txt"}) {
        EXPECT_FALSE(stdfs::exists(m / name)) << name;
        EXPECT_FALSE(b->index()->index_get(a->id, fmt::format("Docs/{}", name))) << name;
    }
    EXPECT_EQ(test::read_text(m / "moved.txt"), "stays");
    EXPECT_TRUE(b->index()->index_get(a->id, "Docs/moved.txt"));
    EXPECT_EQ(state_of(*b), "idle");
}

// A file renamed and edited elsewhere whose new content does not come at once: the file is moved and

// A file moved elsewhere onto a name that holds a file made here: that file is kept as a conflict
// copy, the moved file arrives at its new name, and no copy of it stays at the old one.
TEST_F(SyncPasses, MoveOntoAFileMadeHereLeavesNothingAtTheOldName) {
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "a.txt", "moved content");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    test::write_text(b->mirror_of(*a) / "b.txt", "made here");
    stdfs::rename(a->docs / "a.txt", a->docs / "b.txt");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "a.txt"));
    EXPECT_FALSE(b->index()->index_get(a->id, "Docs/a.txt"));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "b.txt"), "moved content");
    std::multiset<std::string> contents;
    for (const auto& entry : stdfs::directory_iterator(b->mirror_of(*a))) contents.insert(test::read_text(entry.path()));
    EXPECT_EQ(contents, (std::multiset<std::string>{"made here", "moved content"}));
}
// keeps its row, so the push sends nothing and the later try replaces it without a conflict copy.
TEST_F(SyncPasses, MovedFileWhoseNewContentWaitsKeepsItsRow) {
    test::ManualClock clock;
    auto [a, b] = laptop_and_desktop(&clock);
    test::write_text(a->docs / "x.txt", "before the move");
    test::write_text(a->docs / "other.txt", "content after the move");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    json node;
    json other;
    const json all = nodes();
    for (const auto& n : all["nodes"]) {
        if (n["path"] == "Docs/x.txt") node = n;
        if (n["path"] == "Docs/other.txt") other = n;
    }
    json change = node;
    for (const char* key : {"versionId", "hash", "size"}) change[key] = other[key];
    feed(change, "Docs/y.txt", node["id"].get<std::int64_t>());
    service().set_faults(json{{"path", fmt::format("/api/sync/versions/{}/download", other["versionId"].get<std::int64_t>())},
                              {"status", 404}, {"times", 1}});

    ASSERT_TRUE(sync_pull_pass(*b->state));
    const stdfs::path m = b->mirror_of(*a);
    EXPECT_EQ(test::read_text(m / "y.txt"), "before the move");
    EXPECT_FALSE(stdfs::exists(m / "x.txt"));
    ASSERT_EQ(b->index()->retry_list().size(), 1u);
    service().clear_requests();
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    EXPECT_TRUE(requests("POST", "/api/sync/commit").empty());

    clock.advance(pull_retry_delay(1) + 1s);
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(m / "y.txt"), "content after the move");
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(m)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"other.txt", "y.txt"}));
    EXPECT_EQ(state_of(*b), "idle");
}

TEST_F(SyncPasses, FeedRestartDuringAPullWins) {
    auto a = engine("laptop");
    auto b = engine("desktop");
    mirror(*b, *a);
    test::write_text(a->docs / "big.txt", "slow to come");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    service().set_faults(json{{"path", "/api/sync/versions/*"}, {"delayMs", 30000}, {"times", 1}});
    std::thread pass([&] { EXPECT_TRUE(sync_pull_pass(*b->state)); });
    EXPECT_TRUE(wait_request("GET", "/api/sync/versions/"));
    // A new mirror is set while the page is being applied.
    b->state->with([](SyncRecord& r) { restart_change_feed(r); });
    service().release_delays();
    pass.join();
    EXPECT_EQ(b->state->with([](SyncRecord& r) { return r.config.last_seq; }), 0);
    EXPECT_TRUE(b->state->pull_requested().load());
}

// Stopping sync (unlinking the device, binding another account) does not wait for the pull to read
// the rest of a long feed: the pass ends after the change it is applying, and the next one goes on
// from where the last kept page ended.
TEST_F(SyncPasses, PullEndsSoonAfterSyncIsStopped) {
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "one.txt", "1");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    test::write_text(a->docs / "two.txt", "2");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    auto whole = a->state->client().value().get("/api/sync/changes?since=0&limit=500");
    ASSERT_TRUE(whole);
    const json feed = json::parse(whole->body);
    ASSERT_EQ(feed["changes"].size(), 2u);
    service().clear_requests();
    const json first_page = {{"seq", feed["changes"][0]["seq"]}, {"more", true}, {"changes", json::array({feed["changes"][0]})}};
    service().set_faults(json::array({json{{"path", "/api/sync/changes"}, {"body", first_page}, {"times", 1}},
                                      json{{"path", "/api/sync/versions/*"}, {"delayMs", 30000}, {"times", 1}}}));
    std::thread pass([&] { EXPECT_TRUE(sync_pull_pass(*b->state)); });
    EXPECT_TRUE(wait_request("GET", "/api/sync/versions/"));
    b->state->stop_loop_and_wait();
    service().release_delays();
    pass.join();
    EXPECT_EQ(requests("GET", "/api/sync/changes").size(), 1u);
    EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "two.txt"));

    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "one.txt"), "1");
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "two.txt"), "2");
}

// A stop does not wait for the version on its way: a download the service holds, a held range under a
// bandwidth limit and the limit's wait after a range all end with the stop, leaving nothing applied.
TEST_F(SyncPasses, StopCutsTheVersionDownloadUnderWay) {
    struct Case {
        const char* name;
        std::uint32_t kbps;
        bool held;
    };
    for (const Case& k : {Case{"whole", 0, true}, Case{"range", 1'000'000, true}, Case{"paced", 8, false}}) {
        SCOPED_TRACE(k.name);
        auto a = engine(fmt::format("laptop-{}", k.name));
        auto b = engine(fmt::format("desktop-{}", k.name));
        mirror(*b, *a);
        b->state->throttle().set_limit_kbps(k.kbps);
        // At 8 kbit/s these bytes take over a minute.
        test::write_text(a->docs / "big.txt", std::string(64 * 1024, 'x'));
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        service().clear_requests();
        if (k.held) service().set_faults(json{{"path", "/api/sync/versions/*"}, {"delayMs", 30000}, {"times", 1}});
        std::thread pass([&] { EXPECT_TRUE(sync_pull_pass(*b->state)); });
        EXPECT_TRUE(wait_request("GET", "/api/sync/versions/"));
        b->state->stop_loop_and_wait();
        pass.join();
        EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "big.txt"));
        service().release_delays();
        service().clear_faults();
    }
}

// The push too ends soon after sync is stopped: no block goes up after the one on its way, and nothing
// is committed.
TEST_F(SyncPasses, PushEndsSoonAfterSyncIsStopped) {
    auto a = engine("laptop");
    test::write_text(a->docs / "one.txt", "1");
    test::write_text(a->docs / "two.txt", "2");
    service().set_faults(json{{"method", "PUT"}, {"path", "/api/sync/blocks/*"}, {"delayMs", 30000}, {"times", 1}});
    std::thread pass([&] { EXPECT_FALSE(sync_push_pass(*a->state, std::nullopt)); });
    EXPECT_TRUE(wait_request("PUT", "/api/sync/blocks/"));
    a->state->stop_loop_and_wait();
    service().release_delays();
    pass.join();
    EXPECT_EQ(requests("PUT", "/api/sync/blocks/").size(), 1u);
    EXPECT_TRUE(requests("POST", "/api/sync/commit").empty());
}

// A feed page that reaches a seq below the one asked for is refused: the pass ends without going back
// and applies nothing of it, and the next pass asks again from where the last good page ended.
TEST_F(SyncPasses, FeedPageThatGoesBackIsRefused) {
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "one.txt", "1");
    test::write_text(a->docs / "two.txt", "22");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const std::int64_t reached = b->state->with([](SyncRecord& r) { return r.config.last_seq; });
    ASSERT_GT(reached, 1);
    for (const bool more : {true, false}) {
        SCOPED_TRACE(more);
        const json lie = {{"seq", 1}, {"more", more}, {"changes", json::array()}};
        service().set_faults(json{{"path", "/api/sync/changes"}, {"body", lie}, {"times", 1}});
        service().clear_requests();
        EXPECT_FALSE(sync_pull_pass(*b->state));
        EXPECT_EQ(requests("GET", "/api/sync/changes").size(), 1u);
        EXPECT_EQ(b->state->with([](SyncRecord& r) { return r.config.last_seq; }), reached);
        EXPECT_EQ(json::parse(test::read_text(b->base / "state" / "config.json"))["lastSeq"], reached);
    }
    service().clear_faults();
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(b->state->with([](SyncRecord& r) { return r.config.last_seq; }), reached);
}

// The changes of a page count in the order of their `seq`, and one at or below the `seq` asked for was
// read before: a page that reorders a node's versions, or brings an older one again, never takes the
// copy back to it.
TEST_F(SyncPasses, FeedThatReordersOrRepeatsChangesNeverTakesAFileBack) {
    enum class Lie { Reordered, RepeatedLater };
    for (const auto& [lie, what] : {std::pair{Lie::Reordered, "reordered in a page"}, std::pair{Lie::RepeatedLater, "repeated in a later page"}}) {
        SCOPED_TRACE(what);
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        service().clear_faults();
        auto [a, b] = laptop_and_desktop();
        test::write_text(a->docs / "x.txt", "first words");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        test::write_text(a->docs / "x.txt", "second, newer words");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        auto whole = a->state->client().value().get("/api/sync/changes?since=0&limit=500");
        ASSERT_TRUE(whole);
        json feed = json::parse(whole->body);
        ASSERT_EQ(feed["changes"].size(), 2u);
        json page;
        if (lie == Lie::Reordered) {
            page = {{"seq", feed["seq"]}, {"more", false}, {"changes", json::array({feed["changes"][1], feed["changes"][0]})}};
        } else {
            ASSERT_TRUE(sync_pull_pass(*b->state));
            page = {{"seq", feed["seq"].get<std::int64_t>() + 1}, {"more", false}, {"changes", json::array({feed["changes"][0]})}};
        }
        service().set_faults(json{{"path", "/api/sync/changes"}, {"body", page}, {"times", 1}});
        ASSERT_TRUE(sync_pull_pass(*b->state));
        EXPECT_EQ(test::read_text(b->mirror_of(*a) / "x.txt"), "second, newer words");
        const auto row = b->index()->index_get(a->id, "Docs/x.txt");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->hash, hash_file_blocks(a->docs / "x.txt")->hash);
    }
}

// A feed page far larger than any page of 500 changes is refused before it is read into memory and
// parsed (which costs many times its size), and nothing of it is applied.
TEST_F(SyncPasses, OversizedFeedPageIsRefused) {
    auto b = engine("desktop");
    const json dir = {{"id", 1}, {"deviceId", b->id}, {"path", "Docs/x"}, {"kind", "dir"}, {"seq", 1}};
    const json page = {{"seq", 1}, {"more", false}, {"changes", json::array({dir})}, {"note", std::string(17u << 20, 'n')}};
    service().set_faults(json{{"path", "/api/sync/changes"}, {"body", page}, {"times", 1}});
    const auto pulled = sync_pull_pass(*b->state);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().code, "too_large");
    EXPECT_FALSE(stdfs::exists(b->docs / "x"));
    EXPECT_EQ(b->state->with([](SyncRecord& r) { return r.config.last_seq; }), 0);
}

// An answer of the wrong form fails with the kind of answer that was wrong; nothing of its text (which
// may carry anything the service or a box on the way put there) reaches the error or the log.
TEST_F(SyncPasses, BadAnswersAreNamedNotQuoted) {
    const std::string mark = "QUOTED-7f3a";
    struct Case {
        const char* what;
        bool push;
        json fault;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"feed value", false,
         json{{"path", "/api/sync/changes"}, {"body", {{"seq", mark}, {"more", false}, {"changes", json::array()}}}},
         "the change feed page is not of the expected form"},
        {"feed text", false, json{{"path", "/api/sync/changes"}, {"text", "{\"seq\":\"" + mark}}, "the change feed page is not JSON"},
        {"feed key", false,
         json{{"path", "/api/sync/changes"}, {"text", "{\"" + mark + "\":1,\"" + mark + "\":2}"}},
         "the change feed page repeats a field"},
        {"commit value", true,
         json{{"path", "/api/sync/commit"},
              {"body", {{"seq", 1}, {"results", json::array({json{{"path", "Docs/x.txt"}, {"status", "ok"}, {"nodeId", mark}}})}}}},
         "the commit answer is not of the expected form"},
    };
    velorn::test::capture_log();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto a = engine("laptop");
        if (k.push) test::write_text(a->docs / "x.txt", "x");
        const std::size_t logged_before = velorn::test::logged_text().size();
        json fault = k.fault;
        fault["times"] = 1;
        service().set_faults(fault);
        const auto passed = k.push ? sync_push_pass(*a->state, std::nullopt) : sync_pull_pass(*a->state);
        service().clear_faults();
        ASSERT_FALSE(passed);
        EXPECT_EQ(passed.error().code, "decode");
        EXPECT_NE(passed.error().text().find(k.says), std::string::npos) << passed.error().text();
        EXPECT_EQ(passed.error().text().find(mark), std::string::npos) << passed.error().text();
        EXPECT_EQ(velorn::test::logged_text().substr(logged_before).find(mark), std::string::npos);
    }
}

TEST_F(SyncPasses, UnsafePathsFromTheFeedAreNeverWritten) {
    auto b = engine("desktop");
    auto a = engine("laptop");
    mirror(*b, *a);
    test::write_text(a->docs / "ok.txt", "ok");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const json good = nodes()["nodes"][0];
    const std::vector<std::string> bad_paths = {"../escape.txt", "Docs/../../escape.txt", "/tmp/escape.txt",
                                                "Docs/aux.txt", "Docs/a\\..\\escape.txt", "Docs/c:escape.txt",
                                                "Docs//escape.txt", std::string("Docs/escape.txt\0.sh", 19)};
    for (const std::string& bad : bad_paths) feed(good, bad, 99999);
    velorn::test::capture_log();
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_NE(velorn::test::logged_text().find("sync: güvensiz yol atlandı: \"Docs/../../escape.txt\""),
              std::string::npos);
    std::vector<std::string> written;
    for (const auto& entry : stdfs::recursive_directory_iterator(b->base)) {
        if (entry.is_regular_file()) written.push_back(entry.path().lexically_relative(b->base).string());
    }
    for (const auto& w : written) EXPECT_EQ(w.find("escape"), std::string::npos) << w;
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "ok.txt"), "ok");
    // Not written, and not passed off as synced.
    EXPECT_EQ(state_of(*b), "error");
    EXPECT_FALSE(b->events.payloads("sync:error").empty());
}

// A feed that never stops bringing changes that cannot be applied: the pass stops holding more past its
// bound and ends with "too_large"; the next one goes on from where it stopped.
TEST_F(SyncPasses, UnappliedChangesOfAFeedThatNeverEndsAreBounded) {
    auto b = engine("desktop");
    auto a = engine("laptop");
    mirror(*b, *a);
    test::write_text(a->docs / "ok.txt", "ok");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    json good = nodes()["nodes"][0];
    json changes = json::array();
    for (std::size_t i = 0; i <= k_pull_unapplied_max; ++i) {
        good["id"] = 100000 + static_cast<std::int64_t>(i);
        good["path"] = fmt::format("../escape-{}.txt", i);
        changes.push_back(good);
    }
    control("POST", "/__test/sync/feed", json{{"userId", k_user}, {"changes", changes}});

    auto pulled = sync_pull_pass(*b->state);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().code, "too_large");
    EXPECT_LT(b->state->with([](SyncRecord& r) { return r.config.last_seq; }), nodes()["seq"].get<std::int64_t>());
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(b->state->with([](SyncRecord& r) { return r.config.last_seq; }), nodes()["seq"].get<std::int64_t>());
    EXPECT_EQ(state_of(*b), "error");
}

// Conflicts the service reports without end: the list keeps the newest ones up to its bound and says
// in the log that it dropped the oldest.
TEST_F(SyncPasses, ConflictListIsBounded) {
    auto a = engine("laptop");
    test::write_text(a->docs / "doc.txt", "mine");
    json results = json::array();
    for (std::size_t i = 0; i <= k_conflicts_max; ++i) {
        results.push_back(json{{"path", fmt::format("Docs/c{}.txt", i)}, {"status", "conflict"}, {"nodeId", i + 1}});
    }
    results.push_back(json{{"path", "Docs/doc.txt"}, {"status", "conflict"}, {"nodeId", 999999}});
    service().set_faults(json{{"path", "/api/sync/commit"}, {"status", 200},
                              {"body", json{{"seq", 1}, {"results", results}}}, {"times", 1}});
    velorn::test::capture_log();
    (void)sync_push_pass(*a->state, std::nullopt);
    const auto kept = a->state->with([](SyncRecord& r) { return r.conflicts; });
    ASSERT_EQ(kept.size(), k_conflicts_max);
    EXPECT_EQ(kept.front().path, "Docs/c2.txt");
    EXPECT_EQ(kept.back().path, "Docs/doc.txt");
    EXPECT_NE(velorn::test::logged_text().find("sync: çakışma listesi dolu"), std::string::npos);
}

// Places a change cannot be written to, made by the user or by a hostile feed: each change waits for
// another try, the rest of the feed is applied, nothing outside the root is touched, and the pass says
// it did not apply them instead of "idle".
TEST_F(SyncPasses, PlacesThatCannotBeWrittenWaitAndAreReported) {
    test::ManualClock clock;
    auto [a, b] = laptop_and_desktop(&clock);
    test::write_text(a->docs / "ok.txt", "ok");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const stdfs::path m = b->mirror_of(*a);
    const stdfs::path outside = b->base / "outside";
    stdfs::create_directories(outside);
    test::write_text(outside / "secret.txt", "keep");

    struct Case {
        const char* what;
        std::string path;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"a file where a folder is wanted", "Docs/x/y.txt", [&] { test::write_text(m / "x", "local edits"); }},
        {"a name no folder entry holds", "Docs/" + std::string(300, 'n') + ".txt", [] {}},
        {"a link out of the root on the way", "Docs/out/new.txt", [&] { stdfs::create_directory_symlink(outside, m / "out"); }},
        {"the target is a link", "Docs/secret.txt", [&] { stdfs::create_symlink(outside / "secret.txt", m / "secret.txt"); }},
        {"a folder in the way", "Docs/dir.txt", [&] { stdfs::create_directories(m / "dir.txt"); }},
    };
    json change = nodes()["nodes"][0];
    for (std::size_t i = 0; i < cases.size(); ++i) {
        cases[i].arrange();
        feed(change, cases[i].path, 90000 + static_cast<std::int64_t>(i));
    }
    test::write_text(a->docs / "later.txt", "made after");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(m / "later.txt"), "made after");
    EXPECT_EQ(test::read_text(m / "x"), "local edits");
    EXPECT_EQ(test::read_text(outside / "secret.txt"), "keep");
    EXPECT_FALSE(stdfs::exists(outside / "new.txt"));
    EXPECT_TRUE(stdfs::is_directory(m / "dir.txt"));
    std::set<std::string> waiting;
    for (const PullRetry& r : b->index()->retry_list()) waiting.insert(r.change.path);
    for (const Case& c : cases) EXPECT_TRUE(waiting.contains(c.path)) << c.what;
    const SyncStatusRec status = b->state->with([](SyncRecord& r) { return r.status; });
    EXPECT_EQ(status.state, "error");
    EXPECT_NE(status.error.value_or("").find(fmt::format("{} dosya uygulanamadı", cases.size())), std::string::npos)
        << status.error.value_or("");
    EXPECT_FALSE(b->events.payloads("sync:error").empty());
    EXPECT_EQ(b->state->with([](SyncRecord& r) { return r.config.last_seq; }), nodes()["seq"].get<std::int64_t>());
    // A push of the desktop's own edits meanwhile does not pass them off as synced either.
    test::write_text(b->docs / "mine.txt", "mine");
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    EXPECT_EQ(state_of(*b), "error");

    // The user clears the way: the next try after the wait writes the file, the others still wait.
    stdfs::remove(m / "dir.txt");
    clock.advance(pull_retry_delay(1) + 1s);
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(m / "dir.txt"), "ok");
    EXPECT_EQ(b->index()->retry_list().size(), cases.size() - 1);
    EXPECT_EQ(test::read_text(outside / "secret.txt"), "keep");
}

// Names that fit a folder entry only just: the temporary file and the conflict copy still fit.
TEST_F(SyncPasses, LongNamesArriveWithTheirLocalEditsKept) {
    auto [a, b] = laptop_and_desktop();
    std::string name;
    for (int i = 0; i < 120; ++i) name += "ğ";
    name += "-uzun.txt";
    test::write_text(a->docs / name, "from the laptop");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    test::write_text(b->mirror_of(*a) / name, "written here, never synced");

    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / name), "from the laptop");
    std::vector<std::string> others;
    for (const auto& entry : stdfs::directory_iterator(b->mirror_of(*a))) {
        if (entry.path().filename() != name) others.push_back(test::read_text(entry.path()));
    }
    EXPECT_EQ(others, std::vector<std::string>{"written here, never synced"});
    EXPECT_EQ(state_of(*b), "idle");
}

// An own root whose folder is gone (removed or renamed), or is empty and has lost its marker while the
// index knows its files (a drive not mounted): pulled files and deletions wait instead of landing in a
// bare mount point, being forgotten or failing the pass, and are applied once the folder is back.
TEST_F(SyncPasses, PullWaitsWhileAnOwnRootIsAway) {
    for (const bool leave_mount_point : {false, true}) {
        SCOPED_TRACE(leave_mount_point);
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        test::ManualClock clock;
        auto a = engine("laptop", &clock);
        test::write_text(a->docs / "a.txt", "on the drive");
        test::write_text(a->docs / "sub" / "c.txt", "in a folder deleted elsewhere");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(stdfs::exists(a->docs / ".velorn-root"));
        test::write_text(a->docs / "b.txt", "deleted elsewhere meanwhile");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        json b_node;
        const json all = nodes();
        for (const auto& n : all["nodes"]) {
            if (n["path"] == "Docs/b.txt") b_node = n;
        }
        json change;
        for (const auto& n : all["nodes"]) {
            if (n["path"] == "Docs/a.txt") change = n;
        }
        change["authorDeviceId"] = a->id + 1000;
        feed(change, "Docs/new.txt", 90000);
        change["kind"] = "dir";
        feed(change, "Docs/folder", 90001);
        b_node["isDeleted"] = true;
        b_node["authorDeviceId"] = a->id + 1000;
        feed(b_node, "Docs/b.txt", b_node["id"].get<std::int64_t>());
        json moved = change;
        moved["kind"] = "file";
        feed(moved, "Docs/b.txt", change["id"].get<std::int64_t>());  // a.txt renamed to the deleted name
        change["isDeleted"] = true;
        feed(change, "Docs/sub", 90002);
        const stdfs::path drive = a->base / "drive";
        stdfs::rename(a->docs, drive);
        if (leave_mount_point) stdfs::create_directories(a->docs);

        ASSERT_TRUE(sync_pull_pass(*a->state));
        EXPECT_TRUE(!stdfs::exists(a->docs) || stdfs::is_empty(a->docs));
        EXPECT_EQ(a->index()->retry_list().size(), 4u);
        EXPECT_TRUE(a->index()->index_get(a->id, "Docs/b.txt"));
        EXPECT_TRUE(a->index()->index_get(a->id, "Docs/sub/c.txt"));
        EXPECT_EQ(state_of(*a), "error");

        stdfs::remove(a->docs);
        stdfs::rename(drive, a->docs);
        clock.advance(pull_retry_delay(1) + 1s);
        ASSERT_TRUE(sync_pull_pass(*a->state));
        EXPECT_EQ(test::read_text(a->docs / "new.txt"), "on the drive");
        // Applied in the order of the feed: the deletion, then the rename onto its name.
        EXPECT_EQ(test::read_text(a->docs / "b.txt"), "on the drive");
        EXPECT_FALSE(stdfs::exists(a->docs / "a.txt"));
        EXPECT_FALSE(stdfs::exists(a->docs / "sub"));
        EXPECT_TRUE(a->index()->retry_list().empty());
        EXPECT_EQ(state_of(*a), "idle");
        // The deletions it applied late do not send the files back up as new ones.
        service().clear_requests();
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        EXPECT_TRUE(requests("POST", "/api/sync/commit").empty());
    }
}

// A drive for a folder inside a root: a tmpfs of its own (`media`, beside the root) that `plug`
// mounts on `drive` (the root's folder "drive") and that unmounting leaves as a bare folder. Needs root.
struct DriveInRoot {
    stdfs::path media;
    stdfs::path drive;
    bool made = false;
    explicit DriveInRoot(const Engine& e) : media(e.base / "media"), drive(e.docs / "drive") {
        stdfs::create_directories(media);
        stdfs::create_directories(drive);
        made = ::mount("tmpfs", media.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~DriveInRoot() {
        ::umount2(drive.c_str(), MNT_DETACH);
        ::umount2(media.c_str(), MNT_DETACH);
    }
    bool plug() const { return ::mount(media.c_str(), drive.c_str(), nullptr, MS_BIND, nullptr) == 0; }
};

// A drive mounted on a folder inside a root and then not mounted: the push keeps its files at the
// service (held, with the folder named), and the pull waits with what comes for that folder instead of
// writing it onto the disk below, until the drive is back.
// Bytes this process has read so far (files, sockets): /proc/self/io "rchar".
std::uint64_t bytes_read_by_process() {
    const std::string io = test::read_text("/proc/self/io");
    const std::size_t at = io.find("rchar: ");
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// While a root is away each change waits, and finding that out looks up one row of the index, not every
// row of the root: a pass over many changes reads far less than the index holds.
TEST_F(SyncPasses, ChangesWhileARootIsAwayReadLittleOfTheIndex) {
    constexpr int k_rows = 40000;
    constexpr int k_changes = 20;
    for (const bool mirror_root : {false, true}) {
        SCOPED_TRACE(mirror_root ? "mirror root away" : "own root away");
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        auto [a, b] = laptop_and_desktop();
        test::write_text(a->docs / "a.txt", "a");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        Engine& e = mirror_root ? *b : *a;
        {
            auto db = e.index();
            db->begin_writes();
            const std::string hash(64, 'a');
            for (int i = 0; i < k_rows; ++i) {
                db->index_upsert(a->id, fmt::format("Docs/many/{:0>100}.txt", i), FileRow{1, 1, hash, 1, hash}, std::nullopt);
            }
            db->end_writes();
        }
        json change;
        const json all = nodes();
        for (const auto& n : all["nodes"]) {
            if (n["path"] == "Docs/a.txt") change = n;
        }
        change["authorDeviceId"] = a->id + 1000;
        for (int i = 0; i < k_changes; ++i) feed(change, fmt::format("Docs/new-{}.txt", i), 90000 + i);
        if (mirror_root) {
            stdfs::rename(e.mirrors, e.base / "unplugged");
        } else {
            stdfs::rename(e.docs, e.base / "drive");
            stdfs::create_directories(e.docs);  // the mount point, empty
        }

        const std::uint64_t before = bytes_read_by_process();
        ASSERT_TRUE(sync_pull_pass(*e.state));
        const std::uint64_t read = bytes_read_by_process() - before;
        EXPECT_EQ(e.index()->retry_list().size(), static_cast<std::size_t>(k_changes));
        EXPECT_LT(read, stdfs::file_size(e.base / "state" / "index.db")) << read << " bytes: the index was read again and again";
    }
}

// Many changes waiting for another try (here for a day): a pass reads those it needs, not all of them
// again for each change it applies; a page of folder deletions reads the index a few times over, not
// once for each folder.
TEST_F(SyncPasses, ManyWaitingChangesAreNotReadForEachFolderDeleted) {
    constexpr int k_waiting = 40000;
    constexpr int k_folders = 50;
    auto a = engine("laptop");
    ASSERT_TRUE(sync_pull_pass(*a->state));
    {
        auto db = a->index();
        db->begin_writes();
        const std::int64_t tomorrow = std::chrono::duration_cast<std::chrono::milliseconds>(
                                          (std::chrono::system_clock::now() + 24h).time_since_epoch()).count();
        for (int i = 0; i < k_waiting; ++i) {
            NodeChange c;
            c.id = 1000000 + i;
            c.device_id = a->id;
            c.path = fmt::format("Docs/waiting/{:0>100}.bin", i);
            c.version_id = 2000000 + i;
            c.size = 1;
            c.hash = std::string(64, 'a');
            c.seq = 1;
            db->retry_put(PullRetry{c, 3, tomorrow, std::nullopt});
        }
        db->end_writes();
    }
    for (int i = 0; i < k_folders; ++i)
        feed(json{{"deviceId", a->id}, {"kind", "dir"}, {"isDeleted", true}}, fmt::format("Docs/gone{}", i), 70000 + i);
    std::uint64_t index_bytes = 0;
    for (const char* name : {"index.db", "index.db-wal"}) {
        std::error_code ec;
        const auto size = stdfs::file_size(a->base / "state" / name, ec);
        if (!ec) index_bytes += size;
    }

    const std::uint64_t before = bytes_read_by_process();
    ASSERT_TRUE(sync_pull_pass(*a->state));
    const std::uint64_t read = bytes_read_by_process() - before;
    EXPECT_EQ(a->index()->retry_count(), static_cast<std::size_t>(k_waiting));
    EXPECT_LT(read, 10 * index_bytes) << read << " bytes of an index of " << index_bytes;
}

TEST_F(SyncPasses, FolderOfADriveNotMountedIsAwayForBothPasses) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root here";
    test::ManualClock clock;
    auto a = engine("laptop", &clock);
    DriveInRoot mounted(*a);
    ASSERT_TRUE(mounted.made);
    const stdfs::path& media = mounted.media;
    const stdfs::path& drive = mounted.drive;
    auto plug = [&] { return mounted.plug(); };
    test::write_text(media / "x.txt", "on the drive");
    test::write_text(media / "y.txt", "moved out elsewhere");
    ASSERT_TRUE(plug());
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    auto node_at = [&](const std::string& path) {
        const json all = nodes();
        for (const auto& n : all["nodes"]) {
            if (n["path"] == path) return n;
        }
        return json();
    };
    const json x_node = node_at("Docs/drive/x.txt");
    ASSERT_FALSE(x_node.is_null());

    ASSERT_EQ(::umount2(drive.c_str(), MNT_DETACH), 0);
    auto pushed = sync_push_pass(*a->state, std::nullopt);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().code, "deletes_held");
    EXPECT_NE(pushed.error().text().find(drive.string()), std::string::npos);
    EXPECT_FALSE(node_at("Docs/drive/x.txt").value("isDeleted", true));

    json change = x_node;
    change["authorDeviceId"] = a->id + 1000;
    feed(change, "Docs/drive/new.txt", 90000);
    json y_node = node_at("Docs/drive/y.txt");
    y_node["authorDeviceId"] = a->id + 1000;
    feed(y_node, "Docs/y.txt", y_node["id"].get<std::int64_t>());  // moved out of the drive's folder
    ASSERT_TRUE(sync_pull_pass(*a->state));
    EXPECT_TRUE(stdfs::is_empty(drive));
    EXPECT_FALSE(stdfs::exists(a->docs / "y.txt"));
    EXPECT_EQ(a->index()->retry_list().size(), 2u);

    ASSERT_TRUE(plug());
    clock.advance(pull_retry_delay(1) + 1s);
    ASSERT_TRUE(sync_pull_pass(*a->state));
    EXPECT_EQ(test::read_text(media / "new.txt"), "on the drive");
    EXPECT_EQ(test::read_text(a->docs / "y.txt"), "moved out elsewhere");
    EXPECT_FALSE(stdfs::exists(media / "y.txt"));
    EXPECT_TRUE(a->index()->retry_list().empty());
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
}

// A file moved by another device out of a drive mounted inside the root, where the old file cannot be
// removed (the drive is read-only): the move fails and the old file keeps its row, so the next push
// sends no second copy of it.
TEST_F(SyncPasses, MoveOffADriveThatKeepsTheOldFileSendsNoCopy) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root here";
    auto a = engine("laptop");
    DriveInRoot mounted(*a);
    ASSERT_TRUE(mounted.made);
    const stdfs::path& media = mounted.media;
    const stdfs::path& drive = mounted.drive;
    test::write_text(media / "y.txt", "moved out elsewhere");
    ASSERT_TRUE(mounted.plug());
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_EQ(::mount(nullptr, drive.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

    json y_node = nodes()["nodes"][0];
    ASSERT_EQ(y_node["path"], "Docs/drive/y.txt");
    y_node["authorDeviceId"] = a->id + 1000;
    feed(y_node, "Docs/y.txt", y_node["id"].get<std::int64_t>());
    ASSERT_TRUE(sync_pull_pass(*a->state));
    EXPECT_TRUE(stdfs::exists(drive / "y.txt"));
    EXPECT_TRUE(a->index()->index_get(a->id, "Docs/drive/y.txt"));

    service().clear_requests();
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    EXPECT_TRUE(requests("POST", "/api/sync/commit").empty());
}

// While an own root is away another device deletes a file (or the service a folder) there and then
// makes a new file at that place. Once the root is back, the deletion that waited removes the old copy
// only: the new file and its row stay, whether the deletion's wait is over or not.
TEST_F(SyncPasses, DeletionThatWaitedForItsRootSparesAFileMadeThereSince) {
    struct Case {
        const char* what;
        bool folder;
        bool wait_over;
    };
    const Case cases[] = {{"file, wait over", false, true}, {"file, still waiting", false, false},
                          {"folder, wait over", true, true}, {"folder, still waiting", true, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        test::ManualClock clock;
        auto a = engine("laptop", &clock);
        auto b = engine("desktop");
        mirror(*b, *a);
        for (const char* name : {"gone.txt", "sub/old.txt", "k1.txt", "k2.txt", "k3.txt"}) test::write_text(a->docs / name, name);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        const stdfs::path copy = b->mirror_of(*a);
        ASSERT_TRUE(stdfs::exists(copy / "gone.txt"));

        const stdfs::path drive = a->base / "drive";
        stdfs::rename(a->docs, drive);
        const std::string made = k.folder ? "Docs/sub/new.txt" : "Docs/gone.txt";
        if (k.folder) {
            json folder{{"deviceId", a->id}, {"kind", "dir"}, {"isDeleted", true}, {"hasConflict", false},
                        {"authorDeviceId", b->id}};
            feed(folder, "Docs/sub", 95000);
        } else {
            stdfs::remove(copy / "gone.txt");
            ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
        }
        ASSERT_TRUE(sync_pull_pass(*a->state));
        ASSERT_EQ(a->index()->retry_list().size(), 1u);

        test::write_text(b->mirrors / a->slug / made, "made while the drive was away");
        ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
        stdfs::rename(drive, a->docs);
        if (k.wait_over) clock.advance(pull_retry_delay(1) + 1s);
        ASSERT_TRUE(sync_pull_pass(*a->state));
        clock.advance(k_pull_retry_max + 1s);
        ASSERT_TRUE(sync_pull_pass(*a->state));

        const stdfs::path local = a->base / made;
        EXPECT_EQ(test::read_text(local), "made while the drive was away");
        const auto row = a->index()->index_get(a->id, made);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->hash, hash_file_blocks(local)->hash);
        if (k.folder) {
            EXPECT_FALSE(stdfs::exists(a->docs / "sub" / "old.txt"));
        }
        EXPECT_TRUE(a->index()->retry_list().empty());
        EXPECT_EQ(state_of(*a), "idle");
    }
}

// A file deleted on another device and edited here before this device pulled went up again as a new
// file: the deletion that arrives afterwards leaves that file and its row alone.
TEST_F(SyncPasses, DeletionElsewhereSparesTheFileThisDeviceSentAgain) {
    auto [a, b] = laptop_and_desktop();
    for (const char* name : {"plan.txt", "k1.txt", "k2.txt", "k3.txt"}) test::write_text(a->docs / name, name);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*a->state));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    stdfs::remove(b->mirror_of(*a) / "plan.txt");
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    test::write_text(a->docs / "plan.txt", "edited on the laptop");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

    ASSERT_TRUE(sync_pull_pass(*a->state));
    EXPECT_EQ(test::read_text(a->docs / "plan.txt"), "edited on the laptop");
    const auto row = a->index()->index_get(a->id, "Docs/plan.txt");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->hash, hash_file_blocks(a->docs / "plan.txt")->hash);
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "plan.txt"), "edited on the laptop");
}

// A deletion from elsewhere removes a file only while it is the one found unchanged: a program that saves
// over it (a new file renamed into its place) while the pull reads it keeps what it saved.
TEST_F(SyncPasses, FileSavedOverWhileItsDeletionReadsItStays) {
    struct Case {
        const char* what;
        const char* rel;      // in the laptop's root
        bool folder_deleted;  // the service deletes its folder, else the file
    };
    for (const Case& k : {Case{"file deleted", "big.bin", false}, Case{"folder deleted", "sub/big.bin", true}}) {
        SCOPED_TRACE(k.what);
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        auto [a, b] = laptop_and_desktop();
        test::write_text(a->docs / k.rel, random_bytes(24 << 20, 41));
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        const stdfs::path copy = b->mirror_of(*a) / k.rel;
        ASSERT_TRUE(stdfs::exists(copy));
        if (k.folder_deleted) {
            feed(json{{"deviceId", a->id}, {"kind", "dir"}, {"isDeleted", true}, {"hasConflict", false},
                      {"authorDeviceId", a->id}},
                 "Docs/sub", 96000);
        } else {
            stdfs::remove(a->docs / k.rel);
            ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        }

        // The save comes as soon as the pull opens the file to read it.
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, copy.c_str(), IN_OPEN), 0);
        std::thread saver([&] {
            struct pollfd p {watch, POLLIN, 0};
            if (::poll(&p, 1, 60'000) != 1) return;
            const stdfs::path saved = copy.parent_path() / ".big.bin.saving";
            test::write_text(saved, "saved while the pull read it");
            stdfs::rename(saved, copy);
        });
        const auto pulled = sync_pull_pass(*b->state);
        saver.join();
        ::close(watch);
        ASSERT_TRUE(pulled) << pulled.error().text();
        EXPECT_EQ(test::read_text(copy), "saved while the pull read it");
    }
}

// A new version replaces a file only as it was found synced: a program that saves over the file while
// the pull reads it, once the new version is on its way, keeps what it saved beside the new version.
TEST_F(SyncPasses, FileSavedOverWhileANewVersionReplacesItIsKept) {
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "big.bin", random_bytes(24 << 20, 42));
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const stdfs::path copy = b->mirror_of(*a) / "big.bin";
    const std::string edited = random_bytes(1000, 43);
    test::write_text(a->docs / "big.bin", edited);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

    // The save comes with the first read of the file after the new version's temporary file was made.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, copy.parent_path().c_str(), IN_CREATE | IN_OPEN), 0);
    std::thread saver([&] {
        bool arriving = false;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            struct pollfd p {watch, POLLIN, 0};
            if (::poll(&p, 1, 60'000) != 1) return;
            const ssize_t n = ::read(watch, buf, sizeof buf);
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                const std::string name = ev->len > 0 ? ev->name : "";
                if ((ev->mask & IN_CREATE) && name.ends_with(".velorn-tmp")) arriving = true;
                if (arriving && (ev->mask & IN_OPEN) && name == "big.bin") {
                    const stdfs::path saved = copy.parent_path() / ".big.bin.saving";
                    test::write_text(saved, "saved while the pull read it");
                    stdfs::rename(saved, copy);
                    return;
                }
            }
        }
    });
    const auto pulled = sync_pull_pass(*b->state);
    saver.join();
    ::close(watch);
    ASSERT_TRUE(pulled) << pulled.error().text();
    EXPECT_EQ(test::read_text(copy), edited);
    bool kept = false;
    for (const auto& entry : stdfs::directory_iterator(copy.parent_path())) {
        kept = kept || test::read_text(entry.path()) == "saved while the pull read it";
    }
    EXPECT_TRUE(kept) << "the save was replaced";
}

// This device makes a file in a folder whose deletion it has not applied yet: the deletion waited for
// its root, or came a page of the feed before this device's commit. The deletion takes what the folder
// held when the service deleted it; the new file stays here and on the service.
TEST_F(SyncPasses, FolderDeletionSparesAFileThisDeviceCommittedThereSince) {
    for (const bool root_away : {true, false}) {
        SCOPED_TRACE(root_away ? "deletion waited for its root" : "deletion a page before the commit");
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        auto a = engine("laptop");
        for (const char* name : {"sub/old.txt", "keep.txt"}) test::write_text(a->docs / name, name);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*a->state));

        const stdfs::path drive = a->base / "drive";
        if (root_away) stdfs::rename(a->docs, drive);
        feed(json{{"deviceId", a->id}, {"kind", "dir"}, {"isDeleted", true}, {"hasConflict", false},
                  {"authorDeviceId", a->id + 1000}},
             "Docs/sub", 95000);
        if (root_away) {
            ASSERT_TRUE(sync_pull_pass(*a->state));
            ASSERT_EQ(a->index()->retry_list().size(), 1u);
            stdfs::rename(drive, a->docs);
        }
        // A page of changes in a tree this device does not keep lies between the deletion and the commit.
        json elsewhere = json::array();
        for (int i = 0; i < k_changes_page; ++i) {
            elsewhere.push_back(json{{"id", 96000 + i}, {"deviceId", a->id + 2000}, {"path", fmt::format("Other/{}", i)},
                                     {"kind", "dir"}, {"isDeleted", false}, {"hasConflict", false}});
        }
        control("POST", "/__test/sync/feed", json{{"userId", k_user}, {"changes", elsewhere}});
        test::write_text(a->docs / "sub" / "new.txt", "made here since");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*a->state));

        EXPECT_EQ(test::read_text(a->docs / "sub" / "new.txt"), "made here since");
        EXPECT_TRUE(a->index()->index_get(a->id, "Docs/sub/new.txt"));
        EXPECT_FALSE(stdfs::exists(a->docs / "sub" / "old.txt"));
        EXPECT_FALSE(a->index()->index_get(a->id, "Docs/sub/old.txt"));
        EXPECT_EQ(test::read_text(a->docs / "keep.txt"), "keep.txt");
        EXPECT_TRUE(a->index()->retry_list().empty());
        EXPECT_EQ(state_of(*a), "idle");
        service().clear_requests();
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        EXPECT_TRUE(requests("POST", "/api/sync/commit").empty());
        bool on_service = false;
        const json all = nodes();
        for (const auto& n : all["nodes"]) {
            if (n["path"] == "Docs/sub/new.txt") on_service = !n.value("isDeleted", false);
        }
        EXPECT_TRUE(on_service);
    }
}

// A version that waits for another try (its download came damaged) is part of what a folder deletion
// after it takes: its later try brings nothing back, here or on the service. A version newer than the
// deletion (a file made there since, waiting with the deletion for the root) still arrives.
TEST_F(SyncPasses, FolderDeletionTakesTheVersionsWaitingInIt) {
    enum class When { LaterPass, SamePage, NewerWhileTheRootWasAway };
    const std::pair<When, const char*> cases[] = {{When::LaterPass, "deleted in a later pass"},
                                                  {When::SamePage, "deleted later in the page"},
                                                  {When::NewerWhileTheRootWasAway, "newer than the deletion"}};
    for (const auto& [when, what] : cases) {
        SCOPED_TRACE(what);
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        test::ManualClock clock;
        auto a = engine("laptop", &clock);
        auto b = engine("desktop");
        mirror(*b, *a);
        for (const char* name : {"sub/doc.txt", "keep.txt"}) test::write_text(a->docs / name, name);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        const stdfs::path drive = a->base / "drive";
        const json deletion{{"deviceId", a->id}, {"kind", "dir"}, {"isDeleted", true}, {"hasConflict", false},
                            {"authorDeviceId", b->id}};

        if (when == When::NewerWhileTheRootWasAway) {
            stdfs::rename(a->docs, drive);
            feed(deletion, "Docs/sub", 95000);
            test::write_text(b->mirror_of(*a) / "sub" / "new.txt", "made there since");
            ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
            ASSERT_TRUE(sync_pull_pass(*a->state));
            ASSERT_EQ(a->index()->retry_list().size(), 2u);
            stdfs::rename(drive, a->docs);
        } else {
            test::write_text(b->mirror_of(*a) / "sub" / "doc.txt", "edited on the desktop");
            ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
            service().set_faults(json{{"path", "/api/sync/versions/*"}, {"status", 200}, {"body", "damaged"}, {"times", 1}});
            if (when == When::LaterPass) {
                ASSERT_TRUE(sync_pull_pass(*a->state));
                ASSERT_EQ(a->index()->retry_list().size(), 1u);
            }
            feed(deletion, "Docs/sub", 95000);
        }
        ASSERT_TRUE(sync_pull_pass(*a->state));
        clock.advance(k_pull_retry_max + 1s);
        ASSERT_TRUE(sync_pull_pass(*a->state));

        EXPECT_FALSE(stdfs::exists(a->docs / "sub" / "doc.txt"));
        EXPECT_FALSE(a->index()->index_get(a->id, "Docs/sub/doc.txt"));
        EXPECT_EQ(test::read_text(a->docs / "keep.txt"), "keep.txt");
        if (when == When::NewerWhileTheRootWasAway) {
            EXPECT_EQ(test::read_text(a->docs / "sub" / "new.txt"), "made there since");
        }
        EXPECT_TRUE(a->index()->retry_list().empty());
        EXPECT_EQ(state_of(*a), "idle");
        service().clear_requests();
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        EXPECT_TRUE(requests("POST", "/api/sync/commit").empty());
        service().clear_faults();
    }
}

// Names that differ only in case or in Unicode normalisation are different files here: a name the feed
// brings beside a local one never replaces it, and a known node the service reports under its other
// form is moved, not lost.
TEST_F(SyncPasses, NamesThatDifferInCaseOrNormalisationKeepEveryFile) {
    const std::string nfc = "Docs/\u00c1.txt";
    const std::string nfd = "Docs/A\u0301.txt";
    auto a = engine("laptop");
    test::write_text(a->docs / "seed.txt", "from the service");
    test::write_text(a->docs / "A\u0301 known.txt", "known here");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    json seed, known;
    const json pushed = nodes();
    for (const auto& n : pushed["nodes"]) (n["path"] == "Docs/seed.txt" ? seed : known) = n;
    seed["authorDeviceId"] = a->id + 1000;
    known["authorDeviceId"] = a->id + 1000;

    struct Case {
        std::string local;
        std::string incoming;
    };
    const std::vector<Case> cases = {{nfd, nfc}, {"Docs/Report.txt", "Docs/report.txt"}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        test::write_text(a->base / cases[i].local, "written here, never synced");
        feed(seed, cases[i].incoming, 90000 + static_cast<std::int64_t>(i));
    }
    feed(known, "Docs/\u00c1 known.txt", known["id"].get<std::int64_t>());
    ASSERT_TRUE(sync_pull_pass(*a->state));
    for (const Case& k : cases) {
        EXPECT_EQ(test::read_text(a->base / k.local), "written here, never synced") << k.local;
        EXPECT_EQ(test::read_text(a->base / k.incoming), "from the service") << k.incoming;
    }
    EXPECT_EQ(test::read_text(a->docs / "\u00c1 known.txt"), "known here");
    EXPECT_FALSE(stdfs::exists(a->docs / "A\u0301 known.txt"));

    service().clear_requests();
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    for (const auto& commit : requests("POST", "/api/sync/commit")) {
        for (const auto& change : commit["json"]["changes"]) EXPECT_FALSE(change.value("delete", false)) << change;
    }
    const json after = nodes();
    for (const auto& n : after["nodes"]) EXPECT_FALSE(n.value("isDeleted", false)) << n;
}

// A case-insensitive folder (as a memory card's or another system's file system): a FUSE file system
// of the tests mounted over `folder`, its files kept in a sibling folder. Skips the test where this
// machine cannot mount one.
class CaseInsensitiveMount {
public:
    explicit CaseInsensitiveMount(const stdfs::path& folder)
        : m_folder(folder), m_backing(folder.parent_path() / (folder.filename().string() + "-backing")) {
        const stdfs::path& backing = m_backing;
        stdfs::create_directories(backing);
        stdfs::create_directories(folder);
        if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
            m_why = "needs root and /dev/fuse to mount a case-insensitive folder";
            return;
        }
        auto child = velorn::test::ChildProcess::spawn(
            {"/usr/bin/python3", std::string(VELORN_SOURCE_DIR) + "/tests/sync/case_insensitive_fs.py", backing.string(),
             folder.string()});
        if (!child) {
            m_why = child.error().text();
            return;
        }
        m_child = std::move(*child);
        auto line = m_child->read_line(30s);
        if (!line || *line != "ready") m_why = line ? *line : line.error().text();
    }
    ~CaseInsensitiveMount() {
        if (!m_child) return;
        ::umount2(m_folder.c_str(), MNT_DETACH);
        m_child->stop();
    }
    // Why no folder could be mounted; empty once it is.
    const std::string& why() const { return m_why; }
    // From now on the folder `rel` of the mount fails as a broken disk does: EIO for its listing and
    // its names.
    void break_folder(const std::string& rel) const { test::write_text(m_backing / rel / ".failing", ""); }
    // The next rename out of the folder `rel` of the mount waits, as on a slow disk, until released.
    void hold_rename_in(const std::string& rel) {
        m_gate = m_backing / rel / ".holding";
        ASSERT_EQ(::mkfifo(m_gate.c_str(), 0600), 0);
    }
    // The same for the next read of a file in the folder `rel` (rename_held and release_rename serve it).
    void hold_read_in(const std::string& rel) {
        m_gate = m_backing / rel / ".holding-read";
        ASSERT_EQ(::mkfifo(m_gate.c_str(), 0600), 0);
    }
    // The file `rel` of the mount, written past the mount (whose server a held call keeps busy).
    void write_behind(const std::string& rel, const std::string& text) const { test::write_text(m_backing / rel, text); }
    // True once that rename waits; false when none came within `limit`.
    bool rename_held(std::chrono::seconds limit = 30s) {
        auto line = m_child->read_line(limit);
        m_held = line && *line == "holding";
        return m_held;
    }
    // Lets the held rename go on; without one, no rename waits any more.
    void release_rename() {
        if (m_gate.empty()) return;
        if (m_held) {
            ::close(::open(m_gate.c_str(), O_WRONLY | O_CLOEXEC));
        } else {
            ::unlink(m_gate.c_str());
        }
        m_gate.clear();
        m_held = false;
    }

private:
    stdfs::path m_folder;
    stdfs::path m_backing;
    std::unique_ptr<velorn::test::ChildProcess> m_child;
    std::string m_why;
    stdfs::path m_gate;  // the pipe a held rename waits on
    bool m_held = false;
};

std::set<std::string> names_in(const stdfs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : stdfs::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
}

// On a case-insensitive disk a rename elsewhere that changes only the case of a name renames the copy
// here: nothing is downloaded, no conflict copy is made, and the next push sends nothing.
TEST_F(SyncPasses, CaseOnlyRenameOnACaseInsensitiveDisk) {
    auto [a, b] = laptop_and_desktop();
    const CaseInsensitiveMount mount(b->mirrors);
    if (!mount.why().empty()) GTEST_SKIP() << mount.why();
    test::write_text(a->docs / "report.txt", "the report");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const stdfs::path copy = b->mirror_of(*a);
    ASSERT_EQ(names_in(copy), std::set<std::string>{"report.txt"});

    stdfs::rename(a->docs / "report.txt", a->docs / "Report.txt");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    service().clear_requests();
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(names_in(copy), std::set<std::string>{"Report.txt"});
    EXPECT_EQ(test::read_text(copy / "Report.txt"), "the report");
    EXPECT_TRUE(requests("GET", "/api/sync/versions/").empty());
    EXPECT_FALSE(b->index()->index_get(a->id, "Docs/report.txt"));
    EXPECT_TRUE(b->index()->index_get(a->id, "Docs/Report.txt"));
    service().clear_requests();
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    EXPECT_TRUE(requests("POST", "/api/sync/commit").empty());
    EXPECT_EQ(state_of(*b), "idle");
}


// A file moved elsewhere is moved here too, but a file the user makes at its new name while the move
// reads the old one to see that it is unchanged is never renamed over: both contents stay.
TEST_F(SyncPasses, MoveHereNeverReplacesAFileMadeAtTheNewNameMeanwhile) {
    auto [a, b] = laptop_and_desktop();
    CaseInsensitiveMount mount(b->mirrors);
    if (!mount.why().empty()) GTEST_SKIP() << mount.why();
    test::write_text(a->docs / "a.txt", "moved content");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    stdfs::rename(a->docs / "a.txt", a->docs / "b.txt");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

    mount.hold_read_in("laptop/Docs");
    std::thread pass([&] { (void)sync_pull_pass(*b->state); });
    const bool held = mount.rename_held();
    if (held) mount.write_behind("laptop/Docs/b.txt", "made here meanwhile");
    mount.release_rename();
    pass.join();
    ASSERT_TRUE(held);
    std::multiset<std::string> contents;
    for (const auto& entry : stdfs::directory_iterator(b->mirror_of(*a))) {
        if (entry.is_regular_file()) contents.insert(test::read_text(entry.path()));
    }
    EXPECT_TRUE(contents.contains("made here meanwhile"));
    EXPECT_TRUE(contents.contains("moved content"));
}
// A file renamed here in the case of its name only, on a case-insensitive disk, goes up as a move.
TEST_F(SyncPasses, CaseOnlyRenameHereOnACaseInsensitiveDiskIsAMove) {
    auto a = engine("laptop");
    const CaseInsensitiveMount mount(a->docs);
    if (!mount.why().empty()) GTEST_SKIP() << mount.why();
    test::write_text(a->docs / "report.txt", "the report");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    // As a file manager does it there: through another name.
    stdfs::rename(a->docs / "report.txt", a->docs / "report.txt.renaming");
    stdfs::rename(a->docs / "report.txt.renaming", a->docs / "Report.txt");
    service().clear_requests();
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const auto commits = requests("POST", "/api/sync/commit");
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0]["json"]["changes"][0]["movedFrom"], "Docs/report.txt");
    const json n = nodes();
    ASSERT_EQ(n["nodes"].size(), 1u);
    EXPECT_EQ(n["nodes"][0]["path"], "Docs/Report.txt");
    EXPECT_FALSE(a->index()->index_get(a->id, "Docs/report.txt"));
}

// Files of a folder that cannot be read now (a failing disk or network share answers EIO) are not
// gone: the push deletes none of them.
TEST_F(SyncPasses, UnreadableFolderDeletesNothing) {
    auto a = engine("laptop");
    const CaseInsensitiveMount mount(a->docs);
    if (!mount.why().empty()) GTEST_SKIP() << mount.why();
    for (const char* name : {"box/a.txt", "box/b.txt", "c.txt"}) test::write_text(a->docs / name, name);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    mount.break_folder("box");
    service().clear_requests();
    (void)sync_push_pass(*a->state, std::nullopt);
    EXPECT_TRUE(requests("POST", "/api/sync/commit").empty());
    const json n = nodes();
    for (const auto& node : n["nodes"]) EXPECT_FALSE(node.value("isDeleted", false)) << node;
    EXPECT_TRUE(a->index()->index_get(a->id, "Docs/box/a.txt"));
}

// Two files whose names differ only in case (made on a disk that tells them apart) meet one name on a
// case-insensitive disk: the first stays as it is, the second waits and is reported, and nothing of
// either changes on the service.
TEST_F(SyncPasses, NamesOfOneSpellingOnACaseInsensitiveDisk) {
    auto [a, b] = laptop_and_desktop();
    const CaseInsensitiveMount mount(b->mirrors);
    if (!mount.why().empty()) GTEST_SKIP() << mount.why();
    test::write_text(a->docs / "A.txt", "the first");
    test::write_text(a->docs / "a.txt", "the second");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const json before = nodes();

    ASSERT_TRUE(sync_pull_pass(*b->state));
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const stdfs::path copy = b->mirror_of(*a);
    const std::set<std::string> here = names_in(copy);
    ASSERT_EQ(here.size(), 1u);
    const std::string name = *here.begin();
    EXPECT_EQ(test::read_text(copy / name), name == "A.txt" ? "the first" : "the second");
    EXPECT_EQ(state_of(*b), "error");
    EXPECT_EQ(nodes(), before);
}

// Names the push never sends are not taken from the feed either: they would steer or break this
// computer's own files (its ignore rules, the root marker, the pull's temporary files).
TEST_F(SyncPasses, LocalOnlyNamesFromTheFeedAreNotWritten) {
    auto a = engine("laptop");
    test::write_text(a->docs / "a.txt", "a");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const std::string marker = test::read_text(a->docs / ".velorn-root");
    json change = nodes()["nodes"][0];
    change["authorDeviceId"] = a->id + 1000;
    const std::vector<std::string> names = {"Docs/.velornignore", "Docs/sub/.velornignore", "Docs/b.txt.velorn-tmp",
                                            "Docs/.velorn-root"};
    for (std::size_t i = 0; i < names.size(); ++i) feed(change, names[i], 90000 + static_cast<std::int64_t>(i));
    ASSERT_TRUE(sync_pull_pass(*a->state));
    EXPECT_FALSE(stdfs::exists(a->docs / ".velornignore"));
    EXPECT_FALSE(stdfs::exists(a->docs / "sub/.velornignore"));
    EXPECT_FALSE(stdfs::exists(a->docs / "b.txt.velorn-tmp"));
    EXPECT_EQ(test::read_text(a->docs / ".velorn-root"), marker);
    EXPECT_EQ(state_of(*a), "idle");
}

// A download cut off by the network ends the pass (the page is read again) and leaves no partial file.
TEST_F(SyncPasses, DroppedDownloadLeavesNoPartialFile) {
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "doc.txt", "whole");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    // Dropped however often the client tries the request again by itself.
    service().set_faults(json{{"path", "/api/sync/versions/*"}, {"drop", true}});
    EXPECT_FALSE(sync_pull_pass(*b->state));
    EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "doc.txt.velorn-tmp"));
    EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "doc.txt"));
    service().clear_faults();
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "doc.txt"), "whole");
}

// The folder a version is being downloaded into is replaced by a link to a folder outside the copy
// while the download waits for its answer: nothing of the version reaches the link's folder, and it
// arrives once the folder is back.
TEST_F(SyncPasses, FolderSwappedForALinkDuringADownloadIsNotWrittenThrough) {
    auto [a, b] = laptop_and_desktop();
    stdfs::create_directories(a->docs / "sub");
    test::write_text(a->docs / "sub" / "doc.txt", "pulled bytes");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const stdfs::path sub = b->mirror_of(*a) / "sub";
    const stdfs::path outside = b->base / "outside";
    stdfs::create_directories(outside);
    service().set_faults(json{{"path", "/api/sync/versions/*"}, {"delayMs", 30000}, {"times", 1}});
    std::thread pass([&] { (void)sync_pull_pass(*b->state); });
    EXPECT_TRUE(wait_request("GET", "/api/sync/versions/"));
    stdfs::rename(sub, b->base / "sub.moved");
    stdfs::create_directory_symlink(outside, sub);
    service().release_delays();
    pass.join();
    EXPECT_TRUE(stdfs::is_empty(outside));
    EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "sub" / "doc.txt"));
    EXPECT_TRUE(stdfs::is_empty(b->base / "sub.moved"));  // no temporary file left where the folder went

    stdfs::remove(sub);
    stdfs::rename(b->base / "sub.moved", sub);
    b->state->with([](SyncRecord& r) { restart_change_feed(r); });
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(sub / "doc.txt"), "pulled bytes");
}

// The same while an edit is rebuilt from the blocks the local file holds: a file of the temporary
// file's name in the link's folder is neither emptied, written nor removed.
TEST_F(SyncPasses, FolderSwappedForALinkWhileAnEditIsAssembledIsNotWrittenThrough) {
    auto [a, b] = laptop_and_desktop();
    std::string content = random_bytes(2 * k_block_size + 500, 2);
    stdfs::create_directories(a->docs / "sub");
    test::write_text(a->docs / "sub" / "big.bin", content);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    content.replace(2 * k_block_size, 500, random_bytes(500, 3));
    test::write_text(a->docs / "sub" / "big.bin", content);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const stdfs::path sub = b->mirror_of(*a) / "sub";
    const stdfs::path outside = b->base / "outside";
    stdfs::create_directories(outside);
    test::write_text(outside / "big.bin.velorn-tmp", "a file of the user's");
    service().set_faults(json{{"path", "/api/sync/nodes/*"}, {"delayMs", 30000}, {"times", 1}});
    std::thread pass([&] { (void)sync_pull_pass(*b->state); });
    EXPECT_TRUE(wait_request("GET", "/api/sync/nodes/"));
    stdfs::rename(sub, b->base / "sub.moved");
    stdfs::create_directory_symlink(outside, sub);
    service().release_delays();
    pass.join();
    std::vector<std::string> there;
    for (const auto& entry : stdfs::directory_iterator(outside)) there.push_back(entry.path().filename().string());
    EXPECT_EQ(there, std::vector<std::string>{"big.bin.velorn-tmp"});
    EXPECT_EQ(test::read_text(outside / "big.bin.velorn-tmp"), "a file of the user's");
}

// The folder is swapped for a link while the pull reads the local file there: nothing is made in the
// link's folder, not even for a moment, and the change waits.
TEST_F(SyncPasses, FolderSwappedForALinkBeforeTheTemporaryFileGetsNothingMadeThere) {
    auto [a, b] = laptop_and_desktop();
    stdfs::create_directories(a->docs / "sub");
    test::write_text(a->docs / "sub" / "doc.txt", "v1");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    test::write_text(a->docs / "sub" / "doc.txt", "v2, a new version");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const stdfs::path sub = b->mirror_of(*a) / "sub";
    const stdfs::path outside = b->base / "outside";
    stdfs::create_directories(outside);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, outside.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    {
        velorn::test::OpenGate gate(sub, "doc.txt", [&] {
            stdfs::rename(sub, b->base / "sub.moved");
            stdfs::create_directory_symlink(outside, sub);
        });
        if (!gate.watching()) GTEST_SKIP() << "fanotify needs CAP_SYS_ADMIN";
        (void)sync_pull_pass(*b->state);
    }
    EXPECT_TRUE(stdfs::is_symlink(sub));  // swapped while the file was read
    char buf[4096];
    EXPECT_LT(::read(watch, buf, sizeof buf), 0);  // nothing was made there
    ::close(watch);
    EXPECT_TRUE(stdfs::is_empty(outside));
    EXPECT_EQ(b->index()->retry_list().size(), 1u);
}

// A root the service keeps in the Secure Area: the push sends nothing of it in the clear, neither its
// blocks nor its names; the other roots go up as before.
TEST_F(SyncPasses, SecureRootsSendNothingInTheClear) {
    auto a = engine("laptop", &SystemClock::instance(), {"Private"});
    a->state->with([](SyncRecord& r) { r.config.secure_roots = {"/Private/"}; });
    const std::string secret = "plaintext that must stay here";
    test::write_text(a->docs / "open.txt", "open");
    test::write_text(a->base / "Private" / "secret.txt", secret);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    std::vector<std::string> paths;
    const json all = nodes();
    for (const auto& n : all["nodes"]) paths.push_back(n["path"].get<std::string>());
    EXPECT_EQ(paths, std::vector<std::string>{"Docs/open.txt"});
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret.data());
    EXPECT_TRUE(requests("PUT", "/api/sync/blocks/" + sha256_hex(std::span(bytes, secret.size()))).empty());
}

// Another device's root that the service keeps in the Secure Area, mirrored here read-write: what is
// written into the copy is not sent in the clear; the device's other roots take writes as before.
TEST_F(SyncPasses, MirrorOfAnotherDevicesSecureRootSendsNothingInTheClear) {
    auto a = engine("laptop", &SystemClock::instance(), {"Private", "Vault"});
    auto b = engine("desktop");
    mirror(*b, *a);
    json roots = json::array();
    for (const auto& [name, mark] : std::vector<std::pair<std::string, json>>{
             {"Docs", json::object()}, {"Private", json{{"secure", true}}}, {"Vault", json{{"secureSince", "2026-01-02"}}}}) {
        json root{{"localPath", (a->base / name).string()}, {"relPath", name}, {"kind", "dir"}, {"mode", "rw"}, {"enabled", true}};
        root.update(mark);
        roots.push_back(root);
    }
    auto put = a->state->client().value().put_json(fmt::format("/api/sync/devices/{}/roots", a->id), roots);
    ASSERT_TRUE(put && put->status == 200);
    ASSERT_TRUE(sync_pull_pass(*b->state));

    const std::string secret = "typed into the copy of a secure root";
    test::write_text(b->mirror_of(*a) / "ok.txt", "open");
    for (const char* name : {"Private", "Vault"}) test::write_text(b->mirrors / a->slug / name / "secret.txt", secret);
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    std::vector<std::string> paths;
    const json all = nodes();
    for (const auto& n : all["nodes"]) paths.push_back(n["path"].get<std::string>());
    EXPECT_EQ(paths, std::vector<std::string>{"Docs/ok.txt"});
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret.data());
    EXPECT_TRUE(requests("PUT", "/api/sync/blocks/" + sha256_hex(std::span(bytes, secret.size()))).empty());
}

// A plain root whose folder holds a secure root's folder, or lies inside one: the secure root's files
// are not sent through it, and those it sent before the root was secure are not deleted when they go.
TEST_F(SyncPasses, PlainRootsAroundOrInsideASecureRootSendNothingOfIt) {
    struct Case {
        const char* what;
        std::vector<std::string> plain;  // folders below the engine's base, each its own relPath
        std::string secure;              // the same for the secure root
        std::string files;               // where the secure root's files are
        std::vector<std::string> nodes;  // the device's paths at the service afterwards, none deleted
    };
    const Case cases[] = {
        {"secure root inside the plain root", {"Docs"}, "Docs/Private", "Docs/Private",
         {"Docs/Private/old.txt", "Docs/open.txt"}},
        {"plain root inside the secure root", {"Docs", "Vault/Inner"}, "Vault", "Vault/Inner",
         {"Docs/open.txt", "Vault/Inner/old.txt"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string secret = std::string("plaintext of a secure root, ") + c.what;
        auto a = engine("laptop-" + std::to_string(n++));
        auto root = [&](const std::string& rel) {
            stdfs::create_directories(a->base / rel);
            return RootCfg{(a->base / rel).string(), rel, "dir", "rw", true, std::nullopt};
        };
        a->state->with([&](SyncRecord& r) {
            r.config.roots.clear();
            for (const std::string& rel : c.plain) r.config.roots.push_back(root(rel));
        });
        test::write_text(a->base / c.files / "old.txt", "sent while the root was plain");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

        a->state->with([&](SyncRecord& r) {
            r.config.roots.push_back(root(c.secure));
            r.config.secure_roots = {c.secure};
        });
        stdfs::remove(a->base / c.files / "old.txt");
        test::write_text(a->base / c.files / "secret.txt", secret);
        test::write_text(a->docs / "open.txt", "open");
        service().clear_requests();
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

        std::vector<std::string> paths;
        const json all = nodes();
        for (const auto& node : all["nodes"]) {
            if (node["deviceId"] != a->id) continue;
            EXPECT_FALSE(node.value("isDeleted", false)) << node;
            paths.push_back(node["path"].get<std::string>());
        }
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(paths, c.nodes);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret.data());
        EXPECT_TRUE(requests("PUT", "/api/sync/blocks/" + sha256_hex(std::span(bytes, secret.size()))).empty());
    }
}

// A mirror root inside one of this device's roots: the other devices' copies there are not sent as this
// device's own files (each device would send the others' files back, nested one level deeper each time).
TEST_F(SyncPasses, CopiesOfOtherDevicesInsideAnOwnRootAreNotSentAsItsOwn) {
    auto a = engine("laptop");
    auto b = engine("desktop");
    mirror(*a, *b);
    a->state->with([&](SyncRecord& r) { r.config.mirror_root = (a->docs / "copies").string(); });
    test::write_text(b->docs / "b.txt", "from the desktop");
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*a->state));
    ASSERT_EQ(test::read_text(a->docs / "copies" / b->slug / "Docs" / "b.txt"), "from the desktop");
    test::write_text(a->docs / "own.txt", "own");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    std::vector<std::string> own;
    const json all = nodes();
    for (const auto& n : all["nodes"]) {
        if (n["deviceId"] == a->id) own.push_back(n["path"].get<std::string>());
    }
    EXPECT_EQ(own, std::vector<std::string>{"Docs/own.txt"});
}

TEST_F(SyncPasses, FullStorageStopsUploadsButCommitsRenames) {
    auto a = engine("laptop");
    test::write_text(a->docs / "small.txt", "small");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    control("POST", "/__test/sync/quota", json{{"userId", k_user}, {"totalBytes", 100}});
    stdfs::rename(a->docs / "small.txt", a->docs / "moved.txt");
    test::write_text(a->docs / "large.bin", random_bytes(1000, 5));
    test::write_text(a->docs / "huge.bin", random_bytes(k_block_size + 1, 6));  // hashed during the upload
    service().clear_requests();
    velorn::test::capture_log();
    const std::size_t logged_before = velorn::test::logged_text().size();
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

    EXPECT_TRUE(a->state->quota().active());
    const std::string logged = velorn::test::logged_text().substr(logged_before);
    const std::string warning = "kota dolu (507)";
    ASSERT_NE(logged.find(warning), std::string::npos);
    EXPECT_EQ(logged.find(warning, logged.find(warning) + 1), std::string::npos);  // once
    EXPECT_EQ(requests("PUT", "/api/sync/blocks/").size(), 1u);
    const json n = nodes();
    ASSERT_EQ(n["nodes"].size(), 1u);
    EXPECT_EQ(n["nodes"][0]["path"], "Docs/moved.txt");
    EXPECT_FALSE(a->index()->index_get(a->id, "Docs/large.bin"));
    EXPECT_FALSE(a->index()->index_get(a->id, "Docs/huge.bin"));
    EXPECT_EQ(a->events.payloads("sync:status").back()["state"], "quota");
    EXPECT_EQ(a->events.payloads("sync:status").back()["error"], "Alan dolu");
}

TEST_F(SyncPasses, EditDuringUploadIsPushedByTheNextPass) {
    auto a = engine("laptop");
    test::write_text(a->docs / "draft.txt", "first words");
    // The commit answer comes late: the file is edited after it was hashed and before the row is written.
    service().set_faults(json{{"path", "/api/sync/commit"}, {"delayMs", 30000}, {"times", 1}});
    std::thread pass([&] { EXPECT_TRUE(sync_push_pass(*a->state, std::nullopt)); });
    EXPECT_TRUE(wait_request("POST", "/api/sync/commit"));
    test::write_text(a->docs / "draft.txt", "second, longer words");
    service().release_delays();
    pass.join();
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    EXPECT_EQ(nodes()["nodes"][0]["hash"], hash_file_blocks(a->docs / "draft.txt")->hash);
}

TEST_F(SyncPasses, FileChangedBeforeItsBlockGoesUpWaitsForTheNextPass) {
    auto a = engine("laptop");
    test::write_text(a->docs / "log.txt", "version one");
    service().set_faults(json{{"path", "/api/sync/blocks/check"}, {"delayMs", 30000}, {"times", 1}});
    std::thread pass([&] { EXPECT_TRUE(sync_push_pass(*a->state, std::nullopt)); });
    EXPECT_TRUE(wait_request("POST", "/api/sync/blocks/check"));
    test::write_text(a->docs / "log.txt", "version two");
    service().release_delays();
    pass.join();
    EXPECT_TRUE(requests("PUT", "/api/sync/blocks/").empty());  // never sent under a name that no longer fits
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    EXPECT_EQ(nodes()["nodes"][0]["hash"], hash_file_blocks(a->docs / "log.txt")->hash);
}

// A file deleted or renamed after the scan and before its blocks are read is left for the next pass,
// which sees where it went; the other files of the pass still go up.
TEST_F(SyncPasses, FileGoneBeforeItsBlocksAreReadWaitsForTheNextPass) {
    struct Case {
        const char* what;
        std::size_t size;
        const char* renamed_to;  // else deleted
    };
    const std::vector<Case> cases = {
        {"deleted", 100, nullptr},
        {"renamed", 100, "moved.bin"},
        {"large, deleted", k_block_size + 100, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        auto a = engine("laptop");
        test::write_text(a->docs / "a.txt", "stays");
        const std::string bytes = random_bytes(k.size, 51);
        test::write_text(a->docs / "gone.bin", bytes);
        service().set_faults(json{{"path", "/api/sync/blocks/check"}, {"delayMs", 30000}, {"times", 1}});
        std::optional<Result<>> pushed;
        std::thread pass([&] { pushed = sync_push_pass(*a->state, std::nullopt); });
        EXPECT_TRUE(wait_request("POST", "/api/sync/blocks/check"));
        if (k.renamed_to) {
            stdfs::rename(a->docs / "gone.bin", a->docs / k.renamed_to);
        } else {
            stdfs::remove(a->docs / "gone.bin");
        }
        service().release_delays();
        pass.join();
        ASSERT_TRUE(pushed);
        EXPECT_TRUE(*pushed) << pushed->error().text();
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        std::map<std::string, std::string> paths;
        const json after = nodes();
        for (const auto& n : after["nodes"]) {
            if (!n.value("isDeleted", false)) paths.emplace(n["path"].get<std::string>(), n["hash"].get<std::string>());
        }
        std::map<std::string, std::string> expected{{"Docs/a.txt", hash_file_blocks(a->docs / "a.txt")->hash}};
        if (k.renamed_to) expected.emplace(std::string("Docs/") + k.renamed_to, hash_file_blocks(a->docs / k.renamed_to)->hash);
        EXPECT_EQ(paths, expected);
    }
}

// A file that is there but cannot be read (here another program holds a lease on it, as a file server
// does) is not shown as sent: the pass sends the others and ends in an error naming it; once it can be
// read it goes up and the status is idle again.
TEST_F(SyncPasses, FileThatCannotBeReadIsReportedNotPassedOver) {
    struct Case {
        const char* what;
        std::size_t size;
    };
    for (const Case& k : {Case{"hashed by the scan", 100}, Case{"hashed during its upload", k_block_size + 100}}) {
        SCOPED_TRACE(k.what);
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        test::ManualClock clock;
        auto a = engine("laptop", &clock);
        test::write_text(a->docs / "a.txt", "stays");
        const stdfs::path held = a->docs / "held.bin";
        test::write_text(held, random_bytes(k.size, 61));
        const int fd = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        void (*const was)(int) = std::signal(SIGIO, SIG_IGN);  // a lease break is not waited for here
        if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
            ::close(fd);
            std::signal(SIGIO, was);
            GTEST_SKIP() << "no file leases here";
        }
        a->state->with([](SyncRecord& r) { r.running = true; });
        SyncLoop loop(*a->state, 0, 0);
        ASSERT_TRUE(loop.run_cycle());
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        ::close(fd);
        std::signal(SIGIO, was);
        EXPECT_EQ(state_of(*a), "error");
        EXPECT_NE(a->state->with([](SyncRecord& r) { return r.status.error.value_or(""); }).find("Docs/held.bin"),
                  std::string::npos);
        ASSERT_EQ(nodes()["nodes"].size(), 1u);

        clock.advance(k_full_scan_every + 1s);
        ASSERT_TRUE(loop.run_cycle());
        EXPECT_EQ(nodes()["nodes"].size(), 2u);
        EXPECT_EQ(state_of(*a), "idle");
    }
}

// Just written, the file's blocks are read again and checked before they go; written long ago, they go
// from the bytes hashed while the file's times show it as it was.
class SyncPassesLargeChange : public SyncPasses, public testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(WrittenLongAgo, SyncPassesLargeChange, testing::Bool());

TEST_P(SyncPassesLargeChange, LargeFileChangedWhileItGoesUpWaitsForTheNextPass) {
    auto a = engine("laptop");
    const std::string before = random_bytes(2 * k_block_size + 10, 31);
    test::write_text(a->docs / "video.bin", before);
    const struct timespec long_ago[2] = {{1709622489, 0}, {1709622489, 0}};
    if (GetParam()) {
        ASSERT_EQ(::utimensat(AT_FDCWD, (a->docs / "video.bin").c_str(), long_ago, 0), 0);
    }
    // Its first block's name is checked, then the file changes before that block is read again.
    service().set_faults(json{{"path", "/api/sync/blocks/check"}, {"delayMs", 30000}, {"times", 1}});
    std::thread pass([&] { EXPECT_TRUE(sync_push_pass(*a->state, std::nullopt)); });
    EXPECT_TRUE(wait_request("POST", "/api/sync/blocks/check"));
    test::write_text(a->docs / "video.bin", random_bytes(2 * k_block_size + 10, 32));
    service().release_delays();
    pass.join();
    EXPECT_TRUE(requests("PUT", "/api/sync/blocks/").empty());  // never sent under a name that no longer fits
    EXPECT_TRUE(nodes()["nodes"].empty());
    EXPECT_FALSE(a->index()->index_get(a->id, "Docs/video.bin"));
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    EXPECT_EQ(nodes()["nodes"][0]["hash"], hash_file_blocks(a->docs / "video.bin")->hash);
}

// A file's times may not move when it changes again soon after they were set (a coarse clock, a clock
// ahead of this one): a row taken from a file whose times were that recent when it was hashed makes the
// next scan hash it again, so such an edit is not taken for the content hashed before. The times are
// put an hour ahead here, which holds them fixed; a time ahead counts as recent while the file's change
// is (its ctime), so the hashing clock stands still from the moment they were set: a pass that comes
// later on a loaded machine still hashes while they are recent.
TEST_F(SyncPasses, EditUnderTheSameTimesSoonAfterAHashIsStillSent) {
    struct Case {
        const char* what;
        std::size_t size;
        bool pulled;  // the row came from a pull that found the version already in place
    };
    const std::vector<Case> cases = {
        {"hashed by the scan", 1000, false},
        {"hashed during its upload", k_block_size + 1000, false},
        {"found in place by the pull", 1000, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        auto [a, b] = laptop_and_desktop();
        const std::string before = random_bytes(k.size, 31);
        std::string after = before;
        after[after.size() / 2] ^= 0x55;
        struct Unhook {
            ~Unhook() { set_hash_clock_test_hook({}); }
        } unhook;
        const auto ahead = [](const stdfs::path& file) {
            const std::int64_t set_at = hash_clock_ms();
            set_hash_clock_test_hook([set_at] { return set_at; });
            struct timespec times[2] {};
            ::clock_gettime(CLOCK_REALTIME, &times[0]);
            times[0].tv_sec += 3600;
            times[1] = times[0];
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        };
        // Rewrites `file` with `bytes`, its times as they were.
        const auto rewrite_keeping_times = [](const stdfs::path& file, const std::string& bytes) {
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            test::write_text(file, bytes);
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        };
        Engine& writer = k.pulled ? *b : *a;
        const stdfs::path file = k.pulled ? b->mirror_of(*a) / "f.bin" : a->docs / "f.bin";
        if (k.pulled) {
            test::write_text(a->docs / "f.bin", before);
            ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
            test::write_text(file, before);
            ahead(file);
            ASSERT_TRUE(sync_pull_pass(*b->state));
            ASSERT_EQ(b->index()->index_get(a->id, "Docs/f.bin")->hash, nodes()["nodes"][0]["hash"]);
        } else {
            test::write_text(file, before);
            ahead(file);
            ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        }

        rewrite_keeping_times(file, after);
        ASSERT_TRUE(sync_push_pass(*writer.state, std::nullopt));
        const json n = nodes();
        ASSERT_EQ(n["nodes"].size(), 1u);
        EXPECT_EQ(n["nodes"][0]["hash"], hash_file_blocks(file).value().hash);
    }
}

// A large file written long ago goes up from the bytes hashed: the names hashed meanwhile are checked
// while a block goes out, and still every block is asked about before it is sent, and sent once.
TEST_F(SyncPasses, LargeFileBlocksAreEachCheckedBeforeTheyGoUp) {
    auto a = engine("laptop");
    const std::string content = random_bytes(7 * k_block_size + 10, 41);
    test::write_text(a->docs / "movie.bin", content);
    const struct timespec long_ago[2] = {{1709622489, 0}, {1709622489, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (a->docs / "movie.bin").c_str(), long_ago, 0), 0);
    service().clear_requests();
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

    const auto hashed = hash_file_blocks(a->docs / "movie.bin");
    ASSERT_TRUE(hashed);
    std::set<std::string> asked, sent;
    for (const auto& r : service().requests()) {
        const std::string path = r["path"];
        if (r["method"] == "POST" && path == "/api/sync/blocks/check") {
            for (const auto& h : r["json"]["hashes"]) asked.insert(h.get<std::string>());
        } else if (r["method"] == "PUT" && path.starts_with("/api/sync/blocks/")) {
            const std::string name = path.substr(std::string("/api/sync/blocks/").size());
            EXPECT_TRUE(asked.contains(name)) << name << " went up before it was checked";
            EXPECT_TRUE(sent.insert(name).second) << name << " went up twice";
        }
    }
    EXPECT_EQ(sent, std::set<std::string>(hashed->blocks.begin(), hashed->blocks.end()));
    ASSERT_EQ(nodes()["nodes"].size(), 1u);
    EXPECT_EQ(nodes()["nodes"][0]["hash"], hashed->hash);
}

// Commits go out per namespace; one refused after another was accepted keeps what was accepted.
TEST_F(SyncPasses, FailedLaterCommitKeepsTheEarlierResults) {
    auto b = engine("desktop");  // the lower id: its own namespace is committed first
    auto a = engine("laptop");
    mirror(*b, *a);
    test::write_text(a->docs / "shared.txt", "v1");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    test::write_text(b->docs / "mine.txt", "mine");
    test::write_text(b->mirror_of(*a) / "shared.txt", "edited on the desktop");
    control("POST", "/__test/sync/devices/" + std::to_string(a->id), json{{"status", "removed"}});

    auto pushed = sync_push_pass(*b->state, std::nullopt);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().code, "forbidden");
    const auto mine = b->index()->index_get(b->id, "Docs/mine.txt");
    ASSERT_TRUE(mine);
    EXPECT_TRUE(mine->version_id);
    service().clear_requests();
    control("POST", "/__test/sync/devices/" + std::to_string(a->id), json{{"status", "active"}});
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    const auto commits = requests("POST", "/api/sync/commit");
    ASSERT_EQ(commits.size(), 1u);  // only the mirror's change is sent again
    EXPECT_EQ(commits[0]["json"]["targetDeviceId"], a->id);
}

// An "ok" for new content that names no version: the row does not keep the old version as if it were
// the head. The version is looked up in the node's list; when the content is not there the file counts
// as not sent and goes with the next push, and the edit after it is no conflict.
TEST_F(SyncPasses, CommitAnswerWithoutAVersionLeavesNoStaleBase) {
    auto a = engine("laptop");
    auto head_of = [&](const std::string& path) {
        const json all = nodes();
        for (const auto& n : all["nodes"]) {
            if (n["path"] == path) return n;
        }
        return json();
    };
    auto digest = [](const std::string& s) {
        return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    };
    test::write_text(a->docs / "doc.txt", "one");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const json first = head_of("Docs/doc.txt");
    ASSERT_TRUE(first.is_object());

    test::write_text(a->docs / "doc.txt", "two, answered without a version");
    service().set_faults(json{{"path", "/api/sync/commit"},
                              {"status", 200},
                              {"body", json{{"seq", nodes()["seq"]},
                                            {"results", json::array({json{{"path", "Docs/doc.txt"},
                                                                          {"status", "ok"},
                                                                          {"nodeId", first["id"]}}})}}},
                              {"times", 1}});
    auto pushed = sync_push_pass(*a->state, std::nullopt);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().code, "commit_refused");
    EXPECT_EQ(a->index()->index_get(a->id, "Docs/doc.txt")->version_id, first["versionId"].get<std::int64_t>());

    EXPECT_TRUE(sync_push_pass(*a->state, std::nullopt));
    EXPECT_EQ(head_of("Docs/doc.txt")["hash"], digest("two, answered without a version"));
    test::write_text(a->docs / "doc.txt", "three");
    EXPECT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const json third = head_of("Docs/doc.txt");
    EXPECT_EQ(third["hash"], digest("three"));
    EXPECT_EQ(third["hasConflict"], false);
    EXPECT_EQ(a->index()->index_get(a->id, "Docs/doc.txt")->version_id, third["versionId"].get<std::int64_t>());
}

// The same answer for content the service does hold after the base (the desktop sent it first): the
// row takes that version from the node's list, in whichever order the list comes, and the next edit
// goes up as no conflict.
TEST_F(SyncPasses, CommitAnswerWithoutAVersionTakesItFromTheVersionList) {
    for (const bool newest_first : {false, true}) {
        SCOPED_TRACE(newest_first);
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        auto [a, b] = laptop_and_desktop();
        test::write_text(a->docs / "doc.txt", "one");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        test::write_text(b->mirror_of(*a) / "doc.txt", "two");
        ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
        json node;
        const json all = nodes();
        for (const auto& n : all["nodes"]) {
            if (n["path"] == "Docs/doc.txt") node = n;
        }
        ASSERT_TRUE(node.is_object());
        const std::string versions_path = fmt::format("/api/sync/nodes/{}/versions", node["id"].get<std::int64_t>());
        auto listed = a->state->client().value().get(versions_path, 1 << 20);
        ASSERT_TRUE(listed);
        json versions = json::parse(listed->body);
        ASSERT_EQ(versions.size(), 2u);
        if (newest_first) std::reverse(versions.begin(), versions.end());

        test::write_text(a->docs / "doc.txt", "two");
        service().set_faults(json::array({json{{"path", "/api/sync/commit"},
                                               {"status", 200},
                                               {"body", json{{"seq", all["seq"]},
                                                             {"results", json::array({json{{"path", "Docs/doc.txt"},
                                                                                           {"status", "ok"},
                                                                                           {"nodeId", node["id"]}}})}}},
                                               {"times", 1}},
                                          json{{"path", versions_path}, {"status", 200}, {"body", versions}}}));
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        service().clear_faults();
        EXPECT_EQ(a->index()->index_get(a->id, "Docs/doc.txt")->version_id, node["versionId"].get<std::int64_t>());
        test::write_text(a->docs / "doc.txt", "three");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        const json after = nodes();
        for (const auto& n : after["nodes"]) {
            if (n["path"] == "Docs/doc.txt") {
                EXPECT_EQ(n["hasConflict"], false);
            }
        }
    }
}

// clients built from it, nor in the requests they sent.
TEST_F(SyncPasses, ReplacedSessionTokenLeavesNoCopyBehind) {
    auto a = engine("laptop");
    const velorn::test::MaskedSecret token(600);
    {
        std::string text = token.around("", "");
        a->state->with([&](SyncRecord& r) { r.session_token.assign(text); });
        secret_store::wipe_string(text);
    }
    for (int i = 0; i < 2; ++i) {
        auto client = a->state->client();
        ASSERT_TRUE(client);
        auto copy = *client;
        ASSERT_TRUE(copy.get("/api/sync/devices"));
    }
    EXPECT_FALSE(sync_pull_pass(*a->state));  // the stand-in does not know the token
    a->state->with([&](SyncRecord& r) { r.session_token.assign(k_token); });
    EXPECT_EQ(token.freed_copies_in_memory(), 0u);
}

TEST_F(SyncPasses, RevokedDeviceStopsTheLoopAndKeepsItsFiles) {
    auto a = engine("laptop");
    test::write_text(a->docs / "keep.txt", "keep");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    control("POST", "/__test/sync/devices/" + std::to_string(a->id), json{{"status", "removed"}});
    a->state->with([](SyncRecord& r) { r.running = true; });
    a->events.clear();
    SyncLoop loop(*a->state, 0, 0);
    EXPECT_FALSE(loop.run_cycle());
    const auto names = a->events.names();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "sync:status");
    EXPECT_EQ(names.back(), "sync:device-revoked");
    EXPECT_EQ(a->events.payloads("sync:status").back()["error"], "device_revoked");
    EXPECT_FALSE(a->state->with([](SyncRecord& r) { return r.running; }));
    EXPECT_EQ(test::read_text(a->docs / "keep.txt"), "keep");
}

// An index SQLite cannot read: the passes set it aside and learn the files again; the empty index sends
// no deletion and loses no file.
TEST_F(SyncPasses, UnreadableIndexIsRebuiltWithoutDeletingAnything) {
    auto a = engine("laptop");
    test::write_text(a->docs / "a.txt", "a");
    test::write_text(a->docs / "sub" / "b.txt", "b");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    test::write_text(a->base / "state" / "index.db", std::string(8192, 'x'));
    velorn::test::capture_log();
    const std::size_t logged_before = velorn::test::logged_text().size();
    service().clear_requests();

    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*a->state));
    EXPECT_TRUE(stdfs::exists(a->base / "state" / "index.db.corrupt-1"));
    EXPECT_NE(velorn::test::logged_text().substr(logged_before).find("index.db.corrupt-1"), std::string::npos);
    for (const auto& commit : requests("POST", "/api/sync/commit")) {
        for (const auto& change : commit["json"]["changes"]) EXPECT_FALSE(change.value("delete", false)) << change;
    }
    const json all = nodes();
    ASSERT_EQ(all["nodes"].size(), 2u);
    for (const auto& n : all["nodes"]) EXPECT_FALSE(n.value("isDeleted", false)) << n;
    EXPECT_EQ(test::read_text(a->docs / "a.txt"), "a");
    EXPECT_EQ(test::read_text(a->docs / "sub" / "b.txt"), "b");
    EXPECT_TRUE(a->index()->index_get(a->id, "Docs/sub/b.txt"));
    EXPECT_EQ(state_of(*a), "idle");
}

// Resuming shows what the pause hid: a failed pull or a revoked device is not reported as "idle".
// A push that did not get every file to the service (an entry the commit refused, a refused commit)
// shows "error" naming it, also after the pull of the same cycle, until a push gets everything there.
TEST_F(SyncPasses, FilesThePushCouldNotSendKeepTheStatusInError) {
    struct Case {
        const char* what;
        json fault;
    };
    const json refused_entry = {{"seq", 0},
                                {"results", json::array({json{{"path", "Docs/a.txt"}, {"status", "invalid"}, {"message", "no"}}})}};
    // An answer that leaves the entry out did not take it either.
    const json entry_left_out = {{"seq", 0}, {"results", json::array({json{{"path", "Docs/other.txt"}, {"status", "ok"}}})}};
    const std::vector<Case> cases = {
        {"entry refused", json{{"path", "/api/sync/commit"}, {"body", refused_entry}, {"times", 1}}},
        {"entry left out", json{{"path", "/api/sync/commit"}, {"body", entry_left_out}, {"times", 1}}},
        {"commit refused", json{{"path", "/api/sync/commit"}, {"status", 500}, {"times", 1}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        test::ManualClock clock;
        auto a = engine("laptop", &clock);
        test::write_text(a->docs / "a.txt", "a");
        service().set_faults(k.fault);
        a->state->with([](SyncRecord& r) { r.running = true; });
        SyncLoop loop(*a->state, 0, 0);
        ASSERT_TRUE(loop.run_cycle());
        ASSERT_FALSE(requests("GET", "/api/sync/changes").empty());  // the pull ran after the push
        EXPECT_EQ(state_of(*a), "error");
        EXPECT_EQ(a->events.payloads("sync:status").back()["state"], "error");
        EXPECT_EQ(a->events.payloads("sync:error").size(), 1u);
        if (k.fault.contains("body")) {
            EXPECT_NE(a->state->with([](SyncRecord& r) { return r.status.error.value_or(""); }).find("Docs/a.txt"),
                      std::string::npos);
        }

        clock.advance(k_full_scan_every + 1s);
        ASSERT_TRUE(loop.run_cycle());
        EXPECT_EQ(nodes()["nodes"].size(), 1u);
        EXPECT_EQ(state_of(*a), "idle");
    }
}

// What a failed push was to send goes with the next push: a later push of other files that succeeds
// neither leaves it behind nor shows "idle" while it is not on the service. After a failed full scan
// the error stays until the next full scan sends what it did not.
TEST_F(SyncPasses, FilesOfAFailedPushGoWithTheNextOne) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "failed full scan" : "failed push of changed files");
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        test::ManualClock clock;
        auto a = engine("laptop", &clock);
        a->state->with([](SyncRecord& r) { r.running = true; });
        SyncLoop loop(*a->state, 0, 0, WatcherFactory{});  // changes come only as the test reports them
        auto changed = [&](const stdfs::path& p) {
            a->state->with([&](SyncRecord& r) { r.pending_changes[p] = clock.now(); });
            clock.advance(k_settle_time + 1s);
        };
        if (full) test::write_text(a->docs / "x.txt", "x");
        service().set_faults(json{{"path", "/api/sync/commit"}, {"status", 500}, {"times", 1}});
        ASSERT_TRUE(loop.run_cycle());  // the first cycle's full scan
        if (!full) {
            EXPECT_EQ(state_of(*a), "idle");
            test::write_text(a->docs / "x.txt", "x");
            service().set_faults(json{{"path", "/api/sync/commit"}, {"status", 500}, {"times", 1}});
            changed(a->docs / "x.txt");
            ASSERT_TRUE(loop.run_cycle());
        }
        EXPECT_EQ(state_of(*a), "error");

        // A file of another folder: its push looks at that folder only.
        test::write_text(a->docs / "other" / "y.txt", "y");
        changed(a->docs / "other" / "y.txt");
        ASSERT_TRUE(loop.run_cycle());
        auto paths = [&] {
            std::set<std::string> out;
            const json all = nodes();
            for (const auto& n : all["nodes"]) out.insert(n["path"].get<std::string>());
            return out;
        };
        const std::set<std::string> both{"Docs/x.txt", "Docs/other/y.txt"};
        if (full) {
            EXPECT_EQ(paths(), std::set<std::string>{"Docs/other/y.txt"});
            EXPECT_EQ(state_of(*a), "error");
            clock.advance(k_full_scan_every);
            ASSERT_TRUE(loop.run_cycle());
        }
        EXPECT_EQ(paths(), both);
        EXPECT_EQ(state_of(*a), "idle");
    }
}

// Under a lasting push failure the paths kept for the next push stop at the bound: past it they are
// left to the next full scan, which sends them, and the error stays until it has.
TEST_F(SyncPasses, PathsOfFailedPushesPastTheBoundWaitForAFullScan) {
    test::ManualClock clock;
    auto a = engine("laptop", &clock);
    a->state->with([](SyncRecord& r) { r.running = true; });
    SyncLoop loop(*a->state, 0, 0, WatcherFactory{});
    loop.set_unsent_bound(2);
    ASSERT_TRUE(loop.run_cycle());  // the first cycle's full scan, of an empty folder
    service().set_faults(json{{"path", "/api/sync/commit"}, {"status", 500}});
    for (const char* dir : {"a", "b", "c"}) {
        const stdfs::path file = a->docs / dir / "x.txt";
        test::write_text(file, dir);
        a->state->with([&](SyncRecord& r) { r.pending_changes[file] = clock.now(); });
        clock.advance(k_settle_time + 1s);
        ASSERT_TRUE(loop.run_cycle());
    }
    EXPECT_EQ(state_of(*a), "error");
    service().clear_faults();

    test::write_text(a->docs / "other" / "y.txt", "y");
    a->state->with([&](SyncRecord& r) { r.pending_changes[a->docs / "other" / "y.txt"] = clock.now(); });
    clock.advance(k_settle_time + 1s);
    ASSERT_TRUE(loop.run_cycle());
    auto paths = [&] {
        std::set<std::string> out;
        const json all = nodes();
        for (const auto& n : all["nodes"]) out.insert(n["path"].get<std::string>());
        return out;
    };
    EXPECT_EQ(paths(), std::set<std::string>{"Docs/other/y.txt"});
    EXPECT_EQ(state_of(*a), "error");

    clock.advance(k_full_scan_every);
    ASSERT_TRUE(loop.run_cycle());
    EXPECT_EQ(paths(), (std::set<std::string>{"Docs/a/x.txt", "Docs/b/x.txt", "Docs/c/x.txt", "Docs/other/y.txt"}));
    EXPECT_EQ(state_of(*a), "idle");
}

TEST_F(SyncPasses, ResumeShowsTheStateThePauseHid) {
    struct Case {
        const char* what;
        json fault;
        const char* device_status;
        const char* resumed;
    };
    const std::vector<Case> cases = {
        {"nothing wrong", nullptr, "active", "idle"},
        {"change feed refused", json{{"path", "/api/sync/changes"}, {"status", 500}}, "active", "error"},
        {"device revoked", nullptr, "removed", "error"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        auto a = engine("laptop");
        test::write_text(a->docs / "a.txt", "a");
        if (!k.fault.is_null()) service().set_faults(k.fault);
        control("POST", "/__test/sync/devices/" + std::to_string(a->id), json{{"status", k.device_status}});
        a->state->with([](SyncRecord& r) { r.running = true; });
        SyncLoop loop(*a->state, 0, 0);
        loop.run_cycle();
        const SyncStatusRec before = a->state->with([](SyncRecord& r) { return r.status; });
        EXPECT_EQ(before.state, k.resumed);

        device::sync_set_paused(*a->state, true);
        if (loop.run_cycle()) {
            EXPECT_EQ(state_of(*a), "paused");
        }
        device::sync_set_paused(*a->state, false);
        EXPECT_EQ(state_of(*a), k.resumed);
        EXPECT_EQ(a->state->with([](SyncRecord& r) { return r.status.error; }), before.error);
        EXPECT_EQ(a->events.payloads("sync:status").back()["state"], std::string(k.resumed));
    }
}

TEST_F(SyncPasses, DevicesThatLeftTheAccountStopBeingMirrored) {
    auto a = engine("laptop");
    auto b = engine("desktop");
    mirror(*b, *a);
    test::write_text(a->docs / "x.txt", "x");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    control("POST", "/__test/sync/devices/" + std::to_string(a->id), json{{"status", "removed"}});
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_TRUE(b->state->with([](SyncRecord& r) { return r.config.mirrors.empty(); }));
    const auto gone = b->events.payloads("sync:devices-gone");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0]["deviceIds"], json::array({a->id}));
    EXPECT_TRUE(stdfs::exists(b->mirror_of(*a) / "x.txt"));  // local copies stay
}

// Two devices of the account under one name: each one's copy has a folder of its own, and neither
// one's files are sent into the other's tree.
TEST_F(SyncPasses, DevicesOfOneNameKeepCopiesApart) {
    auto first = engine("laptop");
    auto second = engine("laptop");
    auto b = engine("desktop");
    mirror(*b, *first);
    mirror(*b, *second);
    test::write_text(first->docs / "first.txt", "from the first laptop");
    test::write_text(second->docs / "second.txt", "from the second laptop");
    ASSERT_TRUE(sync_push_pass(*first->state, std::nullopt));
    ASSERT_TRUE(sync_push_pass(*second->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));

    EXPECT_EQ(test::read_text(b->mirrors / "laptop/Docs/first.txt"), "from the first laptop");
    EXPECT_FALSE(stdfs::exists(b->mirrors / "laptop/Docs/second.txt"));
    EXPECT_EQ(test::read_text(b->mirrors / fmt::format("device-{}/Docs/second.txt", second->id)), "from the second laptop");
    const json after = nodes();
    std::set<std::pair<std::int64_t, std::string>> paths;
    for (const auto& n : after["nodes"]) paths.emplace(n["deviceId"].get<std::int64_t>(), n["path"].get<std::string>());
    EXPECT_EQ(paths, (std::set<std::pair<std::int64_t, std::string>>{{first->id, "Docs/first.txt"},
                                                                     {second->id, "Docs/second.txt"}}));
}

// A mirrored device's copy whose folder is gone (removed by the user, or the mirror root moved without
// its copies) is rebuilt from the feed: the files a new folder lacks are never taken for deletions on
// that device.
TEST_F(SyncPasses, MissingCopyOfAMirroredDeviceIsRebuiltNotDeleted) {
    struct Case {
        const char* what;
        bool share;  // the copy is a writable share of the laptop's Docs, not a mirror
        std::function<void(Engine&)> lose;
        const char* copy;  // below the desktop's base
    };
    const std::vector<Case> cases = {
        {"copy removed", false, [](Engine& e) { stdfs::remove_all(e.mirrors / "laptop"); }, "mirrors/laptop/Docs"},
        {"root's folder removed", false, [](Engine& e) { stdfs::remove_all(e.mirrors / "laptop/Docs"); },
         "mirrors/laptop/Docs"},
        {"mirror root moved", false,
         [](Engine& e) {
             stdfs::create_directories(e.base / "elsewhere");
             e.state->with([&](SyncRecord& r) {
                 r.config.mirror_root = (e.base / "elsewhere").string();
                 restart_change_feed(r);
             });
         },
         "elsewhere/laptop/Docs"},
        {"share's folder removed", true, [](Engine& e) { stdfs::remove_all(e.mirrors / "ayse/tablet/Docs"); },
         "mirrors/ayse/tablet/Docs"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        auto a = engine("laptop");
        auto b = engine("desktop");
        if (k.share) {
            b->state->with([&](SyncRecord& r) {
                r.config.share_mirrors.push_back(ShareMirrorCfg{1, "ayse", a->id, "tablet", "Docs", "dir", "rw", true});
            });
        } else {
            mirror(*b, *a);
        }
        for (const char* name : {"x.txt", "y.txt", "z.txt"}) test::write_text(a->docs / name, name);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        const stdfs::path before = k.share ? b->mirrors / "ayse/tablet/Docs" : b->mirror_of(*a);
        ASSERT_EQ(test::read_text(before / "y.txt"), "y.txt");

        k.lose(*b);
        test::write_text(a->docs / "x.txt", "x, edited since");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        for (int pass = 0; pass < 2; ++pass) {
            ASSERT_TRUE(sync_pull_pass(*b->state));
            ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
        }

        const stdfs::path copy = b->base / k.copy;
        EXPECT_EQ(test::read_text(copy / "x.txt"), "x, edited since");
        EXPECT_EQ(test::read_text(copy / "y.txt"), "y.txt");
        EXPECT_EQ(test::read_text(copy / "z.txt"), "z.txt");
        const json after = nodes();
        for (const auto& n : after["nodes"]) EXPECT_FALSE(n.value("isDeleted", false)) << n;
    }
}

// A pulled file is rebuilt in a temporary file marked as this run's: what a dead run left under such a
// name beside it goes, while a file of the user's that happens to have the name, or a running writer's,
// stays and the download passes over its name.
TEST_F(SyncPasses, PullTempsOfDeadRunsGoAndOthersStay) {
    auto [a, b] = laptop_and_desktop();
    const std::string mark = fs::this_process_mark();
    const std::string dead = mark.substr(0, mark.find(' ')) + " " + std::to_string(::getpid()) + " 0";
    struct Case {
        const char* name;
        std::optional<std::string> owner;
        bool stays;
    };
    const std::vector<Case> cases = {
        {"x.txt.velorn-tmp", std::nullopt, true},      // the user's, at the download's own name
        {"y.txt.velorn-tmp", dead, false},             // left by a run that died
        {"x.txt~1a2b3c4d.velorn-tmp", dead, false},
        {"z.txt.velorn-tmp", mark, true},              // a running writer's
        {"notes.txt", dead, true},                     // not a temporary name
    };
    const stdfs::path copy = b->mirror_of(*a);
    stdfs::create_directories(copy);
    for (const Case& k : cases) {
        test::write_text(copy / k.name, std::string("left here: ") + k.name);
        if (k.owner && ::setxattr((copy / k.name).c_str(), "user.velorn.part-owner", k.owner->data(), k.owner->size(), 0) != 0)
            GTEST_SKIP() << "no user attributes on " << copy;
    }
    test::write_text(a->docs / "x.txt", "from the laptop");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));

    EXPECT_EQ(test::read_text(copy / "x.txt"), "from the laptop");
    char buf[256];
    EXPECT_LT(::getxattr((copy / "x.txt").c_str(), "user.velorn.part-owner", buf, sizeof buf), 0);
    for (const Case& k : cases) {
        EXPECT_EQ(stdfs::exists(copy / k.name), k.stays) << k.name;
        if (k.stays) {
            EXPECT_EQ(test::read_text(copy / k.name), std::string("left here: ") + k.name) << k.name;
        }
    }
    std::set<std::string> left;
    for (const auto& entry : stdfs::directory_iterator(copy)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"x.txt", "x.txt.velorn-tmp", "z.txt.velorn-tmp", "notes.txt"}));
}

// A case-only rename cut by a crash leaves its step file ("*.velorn-mv", marked as the dead run's, with
// the names it moved between): the next scan finishes the move, or puts the file back when its new name
// is taken meanwhile, and never sends the step's name. A user's file of such a name stays as it is.
TEST_F(SyncPasses, RenameStepsOfDeadRunsAreFinishedOrUndone) {
    const std::string mark = fs::this_process_mark();
    const std::string dead = mark.substr(0, mark.find(' ')) + " " + std::to_string(::getpid()) + " 0";
    struct Case {
        const char* what;
        bool marked;
        std::optional<std::string> taken;  // what holds the new name meanwhile
        std::set<std::string> files;       // in Docs afterwards
        std::set<std::string> nodes;       // alive on the service afterwards
    };
    const std::vector<Case> cases = {
        {"finished", true, std::nullopt, {"notes.txt"}, {"Docs/notes.txt"}},
        {"undone", true, "another file", {"Notes.txt", "notes.txt"}, {"Docs/Notes.txt", "Docs/notes.txt"}},
        {"the user's", false, std::nullopt, {"notes.txt.velorn-mv"}, {"Docs/notes.txt.velorn-mv"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        auto a = engine("laptop");
        test::write_text(a->docs / "Notes.txt", "the notes");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        const stdfs::path step = a->docs / "notes.txt.velorn-mv";
        stdfs::rename(a->docs / "Notes.txt", step);
        if (k.marked) {
            const std::string names = "Notes.txt/notes.txt";
            if (::setxattr(step.c_str(), "user.velorn.part-owner", dead.data(), dead.size(), 0) != 0 ||
                ::setxattr(step.c_str(), "user.velorn.mv-names", names.data(), names.size(), 0) != 0)
                GTEST_SKIP() << "no user attributes on " << a->docs;
        }
        if (k.taken) test::write_text(a->docs / "notes.txt", *k.taken);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

        std::set<std::string> files;
        for (const auto& entry : stdfs::directory_iterator(a->docs)) {
            if (entry.path().filename() != k_root_marker) files.insert(entry.path().filename().string());
        }
        EXPECT_EQ(files, k.files);
        for (const std::string& name : k.files) {
            EXPECT_EQ(test::read_text(a->docs / name), name == "notes.txt" && k.taken ? *k.taken : "the notes") << name;
        }
        std::set<std::string> alive;
        const json after = nodes();
        for (const auto& n : after["nodes"]) {
            EXPECT_FALSE(n.value("isDeleted", false)) << n;
            if (!n.value("isDeleted", false)) alive.insert(n["path"].get<std::string>());
        }
        EXPECT_EQ(alive, k.nodes);
        if (k.marked && !k.taken) {
            char buf[256];
            EXPECT_LT(::getxattr((a->docs / "notes.txt").c_str(), "user.velorn.mv-names", buf, sizeof buf), 0);
        }
    }
}

// A mirrored device named like a share owner (or whose fallback folder a share owner is named like),
// whose root is its whole tree: the share stays in the owner's folder and the device's copy goes to a
// folder of its own, so the push never sends the share's files into that device's tree.
TEST_F(SyncPasses, DeviceNamedLikeAShareOwnerKeepsItsCopyApart) {
    struct Case {
        const char* slug;
        std::function<std::string(std::int64_t)> owner;
        std::function<std::string(std::int64_t)> folder;
    };
    const auto fallback = [](std::int64_t id) { return fmt::format("device-{}", id); };
    const std::vector<Case> cases = {
        {"ayse", [](std::int64_t) { return std::string("ayse"); }, fallback},
        {"laptop", fallback, [](std::int64_t id) { return fmt::format("device-{}~2", id); }},  // the laptop's name is taken
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.slug);
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        auto a = engine("laptop");
        auto b = engine("desktop");
        const json whole = json::array({json{{"localPath", (b->base / "elsewhere").string()}, {"relPath", ""},
                                             {"kind", "dir"}, {"mode", "rw"}, {"enabled", true}}});
        const json made = control("POST", "/__test/sync/devices", json{{"userId", k_user}, {"slug", k.slug}, {"roots", whole}});
        const std::int64_t named = made["id"].get<std::int64_t>();
        const std::string owner = k.owner(named);
        b->state->with([&](SyncRecord& r) {
            r.config.mirrors.push_back(MirrorCfg{named, "", true});
            r.config.share_mirrors.push_back(ShareMirrorCfg{1, owner, a->id, "tablet", "Docs", "dir", "rw", true});
        });
        test::write_text(a->docs / "x.txt", "shared");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        for (int pass = 0; pass < 2; ++pass) {
            ASSERT_TRUE(sync_pull_pass(*b->state));
            ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
        }

        EXPECT_EQ(test::read_text(b->mirrors / owner / "tablet/Docs/x.txt"), "shared");
        EXPECT_EQ(b->state->with([&](const SyncRecord& r) {
            return device_folder_name(r.device_folder_names, named, r.config.share_mirrors);
        }), k.folder(named));
        const json after = nodes();
        for (const auto& n : after["nodes"]) EXPECT_NE(n["deviceId"], named) << n;
    }
}

// A share whose owner is named like a mirrored device that already has its copy: the copy moves out to
// a folder of its own before the share arrives, and nothing of it is downloaded again.
TEST_F(SyncPasses, ShareOfADevicesNameMovesTheCopyOut) {
    struct AnyFolder final : device::FolderGate {
        std::expected<stdfs::path, std::string> check_folder(std::string_view path) const override { return stdfs::path(path); }
        bool is_picked_folder(const stdfs::path&) const override { return true; }
    } gate;
    auto a = engine("laptop");
    auto c = engine("ayse");
    auto b = engine("desktop");
    mirror(*b, *c);
    test::write_text(c->docs / "y.txt", "ayse's own");
    test::write_text(a->docs / "x.txt", "shared");
    ASSERT_TRUE(sync_push_pass(*c->state, std::nullopt));
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    ASSERT_EQ(test::read_text(b->mirrors / "ayse/Docs/y.txt"), "ayse's own");

    service().clear_requests();
    device::sync_set_share_mirrors(device::SyncEnv{*b->state, gate, b->base / "state"},
                                   {ShareMirrorCfg{1, "ayse", a->id, "tablet", "Docs", "dir", "rw", true}});
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(sync_pull_pass(*b->state));
        ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    }
    const stdfs::path copy = b->mirrors / fmt::format("device-{}", c->id);
    EXPECT_EQ(test::read_text(copy / "Docs/y.txt"), "ayse's own");
    EXPECT_EQ(test::read_text(b->mirrors / "ayse/tablet/Docs/x.txt"), "shared");
    EXPECT_FALSE(stdfs::exists(b->mirrors / "ayse/Docs"));
    EXPECT_EQ(requests("GET", "/api/sync/versions/").size(), 1u) << "only the share's file comes down";
    const json after = nodes();
    for (const auto& n : after["nodes"]) EXPECT_FALSE(n.value("isDeleted", false)) << n;
}

// The copy cannot move out (something of the user's has its new folder's name): it stays where it is,
// nothing of it or of the share in its folder is fetched, written or sent (no deletion either) while it
// waits, and a later pass moves it once the name is free.
TEST_F(SyncPasses, CopyThatCannotMoveOutForAShareWaitsAndMovesLater) {
    struct AnyFolder final : device::FolderGate {
        std::expected<stdfs::path, std::string> check_folder(std::string_view path) const override { return stdfs::path(path); }
        bool is_picked_folder(const stdfs::path&) const override { return true; }
    } gate;
    test::ManualClock clock;
    auto a = engine("laptop");
    auto c = engine("ayse");
    auto b = engine("desktop", &clock);
    mirror(*b, *c);
    test::write_text(c->docs / "y.txt", "ayse's own");
    test::write_text(c->docs / "z.txt", "ayse's too");
    test::write_text(a->docs / "x.txt", "shared");
    ASSERT_TRUE(sync_push_pass(*c->state, std::nullopt));
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const stdfs::path copy = b->mirrors / fmt::format("device-{}", c->id);
    test::write_text(copy / "Docs/mine.txt", "the user's own");

    service().clear_requests();
    device::sync_set_share_mirrors(device::SyncEnv{*b->state, gate, b->base / "state"},
                                   {ShareMirrorCfg{1, "ayse", a->id, "tablet", "Docs", "dir", "rw", true}});
    velorn::test::capture_log();
    const std::string held_line = "kopya yeni klasörüne taşınamadı";
    const auto logged_before = velorn::test::count_in(velorn::test::logged_text(), held_line);
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(sync_pull_pass(*b->state));
        ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    }
    // The wait is logged once for each device whose changes wait (the copy's and the share's owner),
    // not once a change.
    EXPECT_EQ(velorn::test::count_in(velorn::test::logged_text(), held_line) - logged_before, 2u);
    // A try to move it that fails again leaves config.json as it was.
    {
        const auto config = b->base / "state" / "config.json";
        struct stat before {};
        ASSERT_EQ(::stat(config.c_str(), &before), 0);
        auto client = b->state->client();
        ASSERT_TRUE(client);
        follow_devices(*b->state, *client, b->id);
        struct stat after {};
        ASSERT_EQ(::stat(config.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "config.json written again";
    }
    EXPECT_EQ(test::read_text(b->mirrors / "ayse/Docs/y.txt"), "ayse's own");
    EXPECT_FALSE(stdfs::exists(copy / "Docs/y.txt"));
    EXPECT_FALSE(stdfs::exists(b->mirrors / "ayse/tablet"));
    EXPECT_TRUE(requests("GET", "/api/sync/versions/").empty()) << "fetched while the copy waits";
    EXPECT_TRUE(requests("POST", "/api/sync/commit").empty()) << "sent while the copy waits";
    // Nor does the command that downloads one version write there.
    json y_node;
    const json listed = nodes();
    for (const auto& n : listed["nodes"]) {
        if (n["path"] == "Docs/y.txt") y_node = n;
    }
    const auto downloaded = device::sync_download(
        device::SyncEnv{*b->state, gate, b->base / "state"},
        device::DownloadArgs{c->id, "Docs/y.txt", y_node["versionId"].get<std::int64_t>(), y_node["hash"].get<std::string>()});
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().text(), "Geçersiz hedef");
    EXPECT_FALSE(stdfs::exists(copy / "Docs/y.txt"));

    // A restart keeps it held.
    test::ReversingSealer sealer;
    b->state->with([&](SyncRecord& r) {
        r.config = load_sync_config(r.folder, &sealer);
        r.device_folder_names.clear();
        r.device_roots.clear();
    });
    ASSERT_TRUE(sync_pull_pass(*b->state));
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    EXPECT_FALSE(stdfs::exists(copy / "Docs/y.txt"));
    EXPECT_TRUE(requests("GET", "/api/sync/versions/").empty()) << "fetched after a restart";
    EXPECT_TRUE(requests("POST", "/api/sync/commit").empty()) << "sent after a restart";

    stdfs::rename(copy, b->base / "mine");
    clock.advance(24h);
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(sync_pull_pass(*b->state));
        ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    }
    EXPECT_EQ(test::read_text(copy / "Docs/y.txt"), "ayse's own");
    EXPECT_EQ(test::read_text(b->mirrors / "ayse/tablet/Docs/x.txt"), "shared");
    EXPECT_FALSE(stdfs::exists(b->mirrors / "ayse/Docs"));
    EXPECT_EQ(requests("GET", "/api/sync/versions/").size(), 1u) << "only the share's file comes down";
    EXPECT_EQ(state_of(*b), "idle");
    EXPECT_FALSE(json::parse(test::read_text(b->base / "state" / "config.json")).contains("unmovedCopies"));
    const json after = nodes();
    for (const auto& n : after["nodes"]) {
        EXPECT_FALSE(n.value("isDeleted", false)) << n;
        EXPECT_NE(n["path"], "Docs/mine.txt") << n;
    }
}

// The mirror root the user chose is gone as a whole (its drive not mounted): nothing is written in its
// place and nothing is deleted; the changes wait and arrive once it is back.
TEST_F(SyncPasses, ChosenMirrorRootAwayWaitsForIt) {
    test::ManualClock clock;
    auto [a, b] = laptop_and_desktop(&clock);
    for (const char* name : {"x.txt", "y.txt", "z.txt"}) test::write_text(a->docs / name, name);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const stdfs::path unplugged = b->base / "unplugged";
    stdfs::rename(b->mirrors, unplugged);

    test::write_text(a->docs / "x.txt", "x, edited since");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    EXPECT_FALSE(stdfs::exists(b->mirrors));
    EXPECT_EQ(state_of(*b), "error");

    stdfs::rename(unplugged, b->mirrors);
    clock.advance(24h);
    ASSERT_TRUE(sync_pull_pass(*b->state));
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "x.txt"), "x, edited since");
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "y.txt"), "y.txt");
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "z.txt"), "z.txt");
    EXPECT_EQ(state_of(*b), "idle");
    const json after = nodes();
    for (const auto& n : after["nodes"]) EXPECT_FALSE(n.value("isDeleted", false)) << n;
}

// A mirrored device renamed on the service: its copy here moves to the folder of its new name (or
// stays where it is when that cannot be), and the files the new folder lacks are never taken for
// deletions of that device's files.
TEST_F(SyncPasses, RenamedDeviceKeepsItsCopyAndLosesNoFile) {
    struct Case {
        const char* what;
        bool new_folder_taken;  // something of the user's already has the new name
    };
    for (const Case& k : {Case{"moved", false}, Case{"folder taken", true}}) {
        SCOPED_TRACE(k.what);
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        auto [a, b] = laptop_and_desktop();
        for (const char* name : {"x.txt", "y.txt", "z.txt"}) test::write_text(a->docs / name, name);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        ASSERT_EQ(test::read_text(b->mirror_of(*a) / "y.txt"), "y.txt");
        const stdfs::path renamed = b->mirrors / "work-laptop";
        if (k.new_folder_taken) test::write_text(renamed / "mine.txt", "the user's own");

        control("POST", "/__test/sync/devices/" + std::to_string(a->id), json{{"slug", "work-laptop"}});
        test::write_text(a->docs / "x.txt", "x, edited after the rename");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));

        const stdfs::path copy = (k.new_folder_taken ? b->mirrors / "laptop" : renamed) / "Docs";
        EXPECT_EQ(test::read_text(copy / "x.txt"), "x, edited after the rename");
        EXPECT_EQ(test::read_text(copy / "y.txt"), "y.txt");
        EXPECT_EQ(test::read_text(copy / "z.txt"), "z.txt");
        if (k.new_folder_taken) {
            EXPECT_EQ(test::read_text(renamed / "mine.txt"), "the user's own");
            EXPECT_FALSE(stdfs::exists(renamed / "Docs"));
        } else {
            EXPECT_FALSE(stdfs::exists(b->mirrors / "laptop"));
        }
        const json after = nodes();
        for (const auto& n : after["nodes"]) EXPECT_FALSE(n.value("isDeleted", false)) << n;
    }
}

// A device renamed to the name another mirrored device's copy has: that copy (now in "device-<id>", as the
// device of the lower id takes the name) moves out first, then the renamed one moves in; no copy is left
// in a folder its device no longer has, none is downloaded again.
TEST_F(SyncPasses, DeviceRenamedToAnotherCopysNameTakesItsFolderOnceFree) {
    auto first = engine("old-pc");
    auto second = engine("laptop");
    auto b = engine("desktop");
    ASSERT_LT(first->id, second->id);
    mirror(*b, *first);
    mirror(*b, *second);
    test::write_text(first->docs / "first.txt", "from the old pc");
    test::write_text(second->docs / "second.txt", "from the laptop");
    ASSERT_TRUE(sync_push_pass(*first->state, std::nullopt));
    ASSERT_TRUE(sync_push_pass(*second->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    ASSERT_EQ(test::read_text(b->mirrors / "laptop/Docs/second.txt"), "from the laptop");

    control("POST", "/__test/sync/devices/" + std::to_string(first->id), json{{"slug", "laptop"}});
    service().clear_requests();
    ASSERT_TRUE(sync_pull_pass(*b->state));
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));

    const auto folder_of = [&](const Engine& e) {
        return b->state->with([&](const SyncRecord& r) { return device_folder_name(r.device_folder_names, e.id, r.config.share_mirrors); });
    };
    EXPECT_EQ(folder_of(*first), "laptop");
    EXPECT_EQ(folder_of(*second), fmt::format("device-{}", second->id));
    std::set<std::string> folders;
    for (const auto& entry : stdfs::directory_iterator(b->mirrors)) folders.insert(entry.path().filename().string());
    EXPECT_EQ(folders, (std::set<std::string>{folder_of(*first), folder_of(*second)}));
    EXPECT_EQ(test::read_text(b->mirrors / folder_of(*first) / "Docs/first.txt"), "from the old pc");
    EXPECT_EQ(test::read_text(b->mirrors / folder_of(*second) / "Docs/second.txt"), "from the laptop");
    EXPECT_TRUE(requests("GET", "/api/sync/versions/").empty()) << "a copy was downloaded again";
    const json after = nodes();
    for (const auto& n : after["nodes"]) EXPECT_FALSE(n.value("isDeleted", false)) << n;
}

// Moving a renamed device's copy is file system work (a slow disk, a network share): the other sync
// calls go on while it waits, and the new name is recorded once the copy is there.
TEST_F(SyncPasses, SyncCallsGoOnWhileARenamedDevicesCopyMoves) {
    auto [a, b] = laptop_and_desktop();
    CaseInsensitiveMount mount(b->mirrors);
    if (!mount.why().empty()) GTEST_SKIP() << mount.why();
    test::write_text(a->docs / "x.txt", "x");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    control("POST", "/__test/sync/devices/" + std::to_string(a->id), json{{"slug", "work-laptop"}});
    mount.hold_rename_in("");

    std::optional<Result<>> pulled;
    std::thread pull([&] { pulled = sync_pull_pass(*b->state); });
    const bool held = mount.rename_held();
    std::future<std::size_t> other;
    if (held) {
        other = std::async(std::launch::async, [&] {
            return b->state->with([](const SyncRecord& r) { return r.conflicts.size(); });
        });
        EXPECT_EQ(other.wait_for(20s), std::future_status::ready) << "a sync call waited for the move";
    }
    mount.release_rename();
    pull.join();
    if (other.valid()) other.wait();
    ASSERT_TRUE(held) << "the copy was not moved";
    ASSERT_TRUE(pulled && *pulled) << (pulled ? pulled->error().text() : "");
    EXPECT_EQ(test::read_text(b->mirrors / "work-laptop" / "Docs" / "x.txt"), "x");
    EXPECT_FALSE(stdfs::exists(b->mirrors / "laptop"));
    EXPECT_EQ(b->state->with([&](const SyncRecord& r) { return device_folder_name(r.device_folder_names, a->id, r.config.share_mirrors); }),
              "work-laptop");
}

// Two devices whose names differ only in case are one folder on a case-insensitive disk: the one of the
// lower id keeps the folder of its name, the other's copy goes to its own device-<id> folder.
TEST_F(SyncPasses, DevicesNamedAlikeButForCaseGetFoldersOfTheirOwn) {
    auto first = engine("Laptop");
    auto second = engine("laptop");
    auto b = engine("desktop");
    mirror(*b, *first);
    mirror(*b, *second);
    const CaseInsensitiveMount mount(b->mirrors);
    if (!mount.why().empty()) GTEST_SKIP() << mount.why();
    test::write_text(first->docs / "first.txt", "from Laptop");
    test::write_text(second->docs / "second.txt", "from laptop");
    ASSERT_TRUE(sync_push_pass(*first->state, std::nullopt));
    ASSERT_TRUE(sync_push_pass(*second->state, std::nullopt));
    const json before = nodes();
    ASSERT_TRUE(sync_pull_pass(*b->state));
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));

    const std::string own = fmt::format("device-{}", second->id);
    EXPECT_EQ(names_in(b->mirrors), (std::set<std::string>{"Laptop", own}));
    EXPECT_EQ(names_in(b->mirrors / "Laptop" / "Docs"), (std::set<std::string>{"first.txt"}));
    EXPECT_EQ(test::read_text(b->mirrors / own / "Docs" / "second.txt"), "from laptop");
    EXPECT_EQ(nodes(), before);
}

}  // namespace
}  // namespace velorn::core::sync
