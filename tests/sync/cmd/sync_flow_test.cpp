// Setting sync up the usual road against the stand-in service: bind, register, start, change mirrors
// and share mirrors, bind another account, download one version.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <functional>
#include <future>
#include <map>
#include <thread>

#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/free_space.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/sync/config_store.hpp"
#include "core/src/sync/device/bind_user.hpp"
#include "core/src/sync/device/control.hpp"
#include "core/src/sync/device/device_settings.hpp"
#include "core/src/sync/device/registration.hpp"
#include "core/src/sync/device/roots_mirrors.hpp"
#include "core/src/sync/device/start.hpp"
#include "core/src/sync/device/version_download.hpp"
#include "core/src/sync/device/version_list.hpp"
#include "core/src/sync/index_db.hpp"
#include "core/src/sync/push/pass.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/sync/cmd/device_fixture.hpp"

namespace velorn::core::sync::device::test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// The files beside `target` whose names end in ".velorn-tmp".
std::vector<stdfs::path> temp_files_beside(const stdfs::path& target) {
    std::vector<stdfs::path> out;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(target.parent_path(), ec)) {
        if (entry.path().filename().string().ends_with(".velorn-tmp")) out.push_back(entry.path());
    }
    return out;
}

// Where this computer keeps its copy of device `device`'s tree (in the default mirror root).
stdfs::path copy_of(std::int64_t device) {
    return stdfs::path(default_sync_folder()) / ("device-" + std::to_string(device));
}

// The service's path of the download of version `version`.
std::string version_download(std::int64_t version) { return fmt::format("/api/sync/versions/{}/download", version); }

// Lets the service's held answers go and waits for `thread` when a test leaves early.
struct ReleasedOnExit {
    velorn::test::StandInService& service;
    std::thread& thread;
    ~ReleasedOnExit() {
        if (!thread.joinable()) return;
        service.release_delays();
        thread.join();
    }
};

bool running(Computer& c) {
    return c.state->with([](const SyncRecord& r) { return r.running; });
}

// Registers `c` with the root "Docs" (picked first).
std::int64_t register_with_docs(Computer& c, const std::string& api,
                                const char* token = DeviceCommands::k_token) {
    const auto docs = c.folder("Docs");
    RegisterArgs a;
    a.token = token;
    a.api = api;
    a.name = "pc";
    a.platform = "linux";
    a.roots = {RootCfg{docs.string(), "Docs", "dir", "rw", true, {}}};
    auto answer = sync_register(c.env(), a);
    EXPECT_TRUE(answer) << answer.error().text();
    return c.config().device_id.value_or(0);
}

}  // namespace

// Registers `a` with "Docs" and pushes "Docs/report.txt" from it: what a download of that version asks.
DownloadArgs DeviceCommands::pushed_report(Computer& a) {
    const std::int64_t a_id = register_with_docs(a, api());
    fs::core_write_file_atomic(a.base / "Docs" / "report.txt", "version one", fs::FileMode::Keep).value();
    EXPECT_TRUE(sync_push_pass(*a.state, std::nullopt));
    const json node = control("GET", "/__test/sync/nodes?userId=" + std::to_string(k_user))["nodes"][0];
    return DownloadArgs{a_id, "Docs/report.txt", node["versionId"].get<std::int64_t>(), node["hash"].get<std::string>()};
}

DeviceCommands::ReportAndReader DeviceCommands::report_and_reader() {
    auto a = computer();
    const DownloadArgs args = pushed_report(*a);
    auto b = computer();
    register_with_docs(*b, api());
    return {std::move(a), std::move(b), args};
}

namespace {

TEST_F(DeviceCommands, StartFetchesIgnoreRulesAndMirrorsAndRunsOneLoop) {
    auto c = computer();
    // Unregistered: only the status, nothing asked, no loop.
    auto idle = sync_start(c->env(), k_token, api());
    ASSERT_TRUE(idle) << idle.error().text();
    EXPECT_EQ(json::parse(*idle)["state"], "idle");
    EXPECT_TRUE(requests("GET", "/api/sync/ignore").empty());
    EXPECT_FALSE(running(*c));

    const std::int64_t id = register_with_docs(*c, api());
    control("POST", "/__test/sync-device/ignore",
            {{"userId", k_user},
             {"answer", {{"defaults", {"*.bak"}}, {"global", "x"}, {"device", {1, "build/"}}}}});
    const json mirror = {{"sourceDeviceId", 5}, {"sourcePath", "Docs"}, {"enabled", true}};
    control("POST", "/__test/sync/devices/" + std::to_string(id), {{"mirrors", json::array({mirror})}});

    auto status = sync_start(c->env(), k_token, api() + "//");
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(json::parse(*status).size(), 6u);
    EXPECT_EQ(c->state->with([](const SyncRecord& r) { return r.ignore_rules; }),
              (std::vector<std::string>{"*.bak", "build/"}));
    EXPECT_EQ(c->config().mirrors, (std::vector<MirrorCfg>{{5, "Docs", true}}));
    EXPECT_EQ(c->state->with([](const SyncRecord& r) { return r.api_base; }), api());
    EXPECT_TRUE(running(*c));
    // A second start wakes the running loop and starts no other.
    ASSERT_TRUE(sync_start(c->env(), k_token, api()));
    EXPECT_TRUE(running(*c));
    sync_stop_loop(*c->state, std::nullopt);
    EXPECT_FALSE(running(*c));
}

TEST_F(DeviceCommands, UnlinkStopsTheLoopBeforeItRemovesTheIndex) {
    auto c = computer();
    register_with_docs(*c, api());
    // The loop sits in its pull, its index about to be opened, when the device is unlinked.
    service().set_faults(json{{"path", "/api/sync/changes"}, {"delayMs", 1500}, {"times", 1}});
    ASSERT_TRUE(sync_start(c->env(), k_token, api()));
    for (int i = 0; i < 500 && requests("GET", "/api/sync/changes").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const stdfs::path folder = c->bound();
    sync_unlink_device(*c->state);
    EXPECT_FALSE(running(*c));
    EXPECT_FALSE(c->config().device_id);
    // Whatever loop might still be winding down has ended by now.
    c->state->stop_loop_and_wait();
    for (const char* name : {"index.db", "index.db-wal", "index.db-shm"}) {
        EXPECT_FALSE(stdfs::exists(folder / name)) << name;
    }
    EXPECT_FALSE(load_sync_config(folder, nullptr).device_id);
}

TEST_F(DeviceCommands, EmptyIgnoreAnswerGivesTheBuiltInRules) {
    auto c = computer();
    register_with_docs(*c, api());
    control("POST", "/__test/sync-device/ignore", {{"userId", k_user}, {"answer", json::object()}});
    ASSERT_TRUE(sync_start(c->env(), k_token, api()));
    EXPECT_EQ(c->state->with([](const SyncRecord& r) { return r.ignore_rules; }), builtin_ignore_rules());
}

TEST_F(DeviceCommands, MirrorsAndShareMirrors) {
    auto c = computer();
    // Before registration the mirrors are stored, then the service cannot be told.
    store_credentials(*c->state, k_token, api());
    auto unregistered = sync_set_mirrors(c->env(), {{5, "", true}}, std::nullopt);
    ASSERT_FALSE(unregistered);
    EXPECT_EQ(unregistered.error().text(), "kayıtlı değil");

    const std::int64_t id = register_with_docs(*c, api());
    c->state->with([](SyncRecord& r) { r.config.last_seq = 40; });
    EXPECT_EQ(sync_set_mirrors(c->env(), {}, c->unpicked("Elsewhere").string()).error().text(),
              "folder_not_picked");
    const auto mirror_root = c->folder("Mirrors");
    ASSERT_TRUE(sync_set_mirrors(c->env(), {{-5, "Docs", false}, {6, "", true}}, mirror_root.string()));
    const SyncConfig config = c->config();
    EXPECT_EQ(config.mirror_root, mirror_root.string());
    EXPECT_EQ(config.last_seq, 0);
    const auto sent = requests("PUT", "/api/sync/devices/" + std::to_string(id) + "/mirrors");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["json"], json::parse(R"([{"sourceDeviceId":-5,"sourcePath":"Docs","enabled":false},
                                                {"sourceDeviceId":6,"sourcePath":"","enabled":true}])"));
    EXPECT_TRUE(c->state->pull_requested().load());

    // Share mirrors are local only: stored as given, the feed pulled again.
    c->state->with([](SyncRecord& r) { r.config.last_seq = 40; });
    c->state->pull_requested().store(false);
    const ShareMirrorCfg share{3, "..", 8, "laptop", "Photos", "dir", "ro", true};
    sync_set_share_mirrors(c->env(), {share});
    EXPECT_EQ(c->config().share_mirrors, std::vector<ShareMirrorCfg>{share});
    EXPECT_EQ(c->config().last_seq, 0);
    EXPECT_TRUE(c->state->pull_requested().load());
    const json saved = json::parse(fs::read_file(c->bound() / k_config_file).value());
    EXPECT_EQ(saved["shareMirrors"][0]["ownerUsername"], "..");
}

// A stop (the device unlinked, another account bound) cuts the requests of the commands under way, as
// it cuts the loop's: none of them goes on after it on what it read before.
TEST_F(DeviceCommands, StopCutsTheRequestsOfCommandsUnderWay) {
    struct Case {
        const char* what;
        const char* method;  // of the request held at the service
        // Readies the computer; gives the path of the request held.
        std::function<std::string(Computer&)> ready;
        // The command; whether it did its work.
        std::function<bool(Computer&)> command;
    };
    const std::vector<Case> cases = {
        {"registration", "POST", [](Computer&) { return std::string("/api/sync/devices"); },
         [this](Computer& c) {
             RegisterArgs a;
             a.token = k_token;
             a.api = api();
             a.name = "pc";
             a.platform = "linux";
             a.roots = {RootCfg{c.folder("Docs").string(), "Docs", "dir", "rw", true, {}}};
             return sync_register(c.env(), a).has_value();
         }},
        {"settings", "GET",
         [this](Computer& c) { return fmt::format("/api/sync/devices/{}/settings", register_with_docs(c, api())); },
         [](Computer& c) { return device_settings_get(*c.state, SettingsAddress::Sync).has_value(); }},
        {"binding", "GET",
         [this](Computer& c) {
             // Legacy files of this account's device: the binding asks the service before it moves them.
             const json made = control("POST", "/__test/sync/devices", {{"userId", k_user}, {"slug", "old"}});
             stdfs::create_directories(c.data_dir);
             const json legacy = {{"deviceId", made["id"]}, {"deviceKey", made["key"]}, {"roots", json::array()},
                                  {"mirrors", json::array()}, {"lastSeq", 0},        {"paused", false}};
             EXPECT_TRUE(fs::core_write_file_atomic(c.data_dir / k_config_file, legacy.dump(), fs::FileMode::Private));
             return std::string("/api/sync/devices");
         },
         [this](Computer& c) {
             (void)sync_bind_user(c.env(), BindArgs{k_token, api(), k_user, "ana"});
             return !stdfs::exists(c.data_dir / k_config_file);  // moved into the user's folder
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto c = computer();
        const std::string held = k.ready(*c);
        service().clear_requests();
        service().set_faults(json{{"method", k.method}, {"path", held}, {"delayMs", 600000}, {"times", 1}});
        std::promise<bool> done;
        std::future<bool> did = done.get_future();
        std::thread command([&] { done.set_value(k.command(*c)); });
        ReleasedOnExit joined{service(), command};
        ASSERT_TRUE(velorn::test::core_task::eventually([&] { return !requests(k.method, held).empty(); }));
        c->state->stop_loop_and_wait();
        const bool cut = did.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(cut) << "not cut by the stop";
        if (cut) {
            EXPECT_FALSE(did.get());
        }
    }
}

TEST_F(DeviceCommands, BindingAnotherAccountStopsTheLoopAndMovesOnlyItsOwnLegacyFiles) {
    auto c = computer();
    // The legacy single-user files belong to a device of user 9, with the key in the clear.
    const json made = control("POST", "/__test/sync/devices", {{"userId", k_other_user}, {"slug", "old"}});
    const std::int64_t legacy_id = made["id"].get<std::int64_t>();
    stdfs::create_directories(c->data_dir);
    const json legacy = {{"deviceId", legacy_id},  {"deviceKey", made["key"]},
                         {"roots", json::array()}, {"mirrors", json::array()},
                         {"lastSeq", 33},          {"paused", false}};
    ASSERT_TRUE(
        fs::core_write_file_atomic(c->data_dir / k_config_file, legacy.dump(), fs::FileMode::Private));
    ASSERT_TRUE(fs::core_write_file_atomic(c->data_dir / "index.db", "index", fs::FileMode::Private));
    ASSERT_TRUE(fs::core_write_file_atomic(c->data_dir / "index.db-wal", "wal", fs::FileMode::Private));

    // User 7 does not own that device: nothing moves.
    EXPECT_TRUE(sync_bind_user(c->env(), BindArgs{k_token, api() + "/", k_user, "ana"}));
    EXPECT_EQ(c->bound(), c->data_dir / "u7");
    EXPECT_TRUE(stdfs::exists(c->data_dir / k_config_file));
    EXPECT_EQ(json::parse(fs::read_file(c->data_dir / "u7" / k_config_file).value())["rescanV"], 1);
    // The legacy device uses the default mirror folder, so this account gets a folder of its own.
    EXPECT_EQ(c->config().mirror_root, (stdfs::path(default_sync_folder()) / "ana").string());
    EXPECT_FALSE(sync_bind_user(c->env(), BindArgs{k_token, api(), k_user, "ana"}));  // already bound

    register_with_docs(*c, api());
    ASSERT_TRUE(sync_start(c->env(), k_token, api()));
    ASSERT_TRUE(running(*c));
    c->state->with([](SyncRecord& r) { r.conflicts.push_back(ConflictRec{"Docs/a", "t", 1, 1, 1, 1}); });

    // User 9 owns it: the loop stops first, then config.json, index.db and its WAL file move.
    EXPECT_TRUE(sync_bind_user(c->env(), BindArgs{k_other_token, api(), k_other_user, "bo"}));
    EXPECT_FALSE(running(*c));
    const stdfs::path u9 = c->data_dir / "u9";
    EXPECT_EQ(c->bound(), u9);
    for (const char* name : {"config.json", "index.db", "index.db-wal"}) {
        EXPECT_TRUE(stdfs::exists(u9 / name)) << name;
        EXPECT_FALSE(stdfs::exists(c->data_dir / name)) << name;
    }
    const SyncConfig bound = c->config();
    EXPECT_EQ(bound.device_id, legacy_id);
    EXPECT_EQ(bound.last_seq, 0);  // the one-time full rescan
    EXPECT_EQ(bound.device_key, made["key"].get<std::string>());
    EXPECT_EQ(c->secrets->get("sync.deviceKey.u9").value()->view(), made["key"].get<std::string>());
    EXPECT_FALSE(json::parse(fs::read_file(u9 / k_config_file).value())["deviceKey"].is_string());
    EXPECT_TRUE(c->state->with([](const SyncRecord& r) { return r.conflicts.empty(); }));
    EXPECT_EQ(bound.mirror_root, std::nullopt);  // the default folder is free again

    // Sync starts again for the new account.
    ASSERT_TRUE(sync_start(c->env(), k_other_token, api()));
    EXPECT_TRUE(running(*c));
}

// The user name comes from the service: whatever its bytes, the folder made of it is one name below
// the default folder, never a path through it.
TEST(MirrorFolderName, OneFolderWhateverTheBytes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ana", "ana"},
        {"Ayşe Yılmaz", "AyşeYılmaz"},
        {"..ana", "ana"},
        {"\xF0/..", ""},
        {"x\xF0/..\xE2/..", "x...."},
        {std::string("a\xC3\0b", 4), "ab"},
        {"ab\xE2\x80", "ab"},
    };
    for (const auto& [name, folder] : cases) EXPECT_EQ(mirror_folder_name(name), folder) << name;
}

TEST_F(DeviceCommands, DownloadOneVersionChecksItsBytes) {
    auto a = computer();
    const std::int64_t a_id = register_with_docs(*a, api());
    fs::core_write_file_atomic(a->base / "Docs" / "report.txt", "version one", fs::FileMode::Keep).value();
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const json nodes = control("GET", "/__test/sync/nodes?userId=" + std::to_string(k_user))["nodes"];
    json node;
    for (const auto& n : nodes) {
        if (n["path"] == "Docs/report.txt") node = n;
    }
    ASSERT_FALSE(node.is_null()) << nodes.dump();

    auto b = computer();
    register_with_docs(*b, api());
    const DownloadArgs wanted{a_id, "Docs/report.txt", node["versionId"].get<std::int64_t>(),
                              node["hash"].get<std::string>()};

    struct Case {
        const char* what;
        DownloadArgs args;
        std::string error;
    };
    DownloadArgs wrong_hash = wanted;
    wrong_hash.hash = std::string(64, 'a');
    DownloadArgs bad_path = wanted;
    bad_path.path = "Docs/../x";
    DownloadArgs missing = wanted;
    missing.version_id = 999999;
    const std::vector<Case> refused = {
        {"bytes that are not the version", wrong_hash, "hash_mismatch"},
        {"path leaving its tree", bad_path, "Geçersiz yol"},
        {"unknown version", missing, "not_found"},
    };
    const stdfs::path target = copy_of(a_id) / "Docs" / "report.txt";
    for (const auto& k : refused) {
        auto out = sync_download(b->env(), k.args);
        ASSERT_FALSE(out) << k.what;
        EXPECT_EQ(out.error().text(), k.error) << k.what;
        EXPECT_FALSE(stdfs::exists(target)) << k.what;
        EXPECT_TRUE(temp_files_beside(target).empty()) << k.what;
    }
    // The service's own error text wins over the generic one.
    service().set_faults(json{{"path", version_download(wanted.version_id)},
                              {"status", 404}, {"body", {{"error", "gone"}}}, {"times", 1}});
    auto gone = sync_download(b->env(), wanted);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "gone");
    EXPECT_TRUE(temp_files_beside(target).empty());
    EXPECT_TRUE(b->events.payloads("sync:changed").empty());

    auto out = sync_download(b->env(), wanted);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, stdfs::canonical(target));
    EXPECT_EQ(fs::read_file(target).value(), "version one");
    auto db = IndexDb::open(b->bound()).value();
    const auto row = db->index_get(a_id, "Docs/report.txt");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->hash, wanted.hash);
    EXPECT_EQ(row->version_id, wanted.version_id);
    EXPECT_EQ(row->size, 11);
    EXPECT_EQ(b->events.payloads("sync:changed").size(), 1u);

    // Edits made here since are not lost to a download of the same version again: they stay beside it.
    fs::core_write_file_atomic(target, "edited here, never synced", fs::FileMode::Keep).value();
    ASSERT_TRUE(sync_download(b->env(), wanted));
    EXPECT_EQ(fs::read_file(target).value(), "version one");
    std::vector<std::string> beside;
    for (const auto& entry : stdfs::directory_iterator(target.parent_path())) {
        if (entry.path() != target) beside.push_back(fs::read_file(entry.path()).value());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"edited here, never synced"});
}

TEST_F(DeviceCommands, VersionsOfANodeCarryWhatADownloadAsks) {
    auto a = computer();
    EXPECT_EQ(node_versions(*a->state, 1).error().text(), "no_device");
    register_with_docs(*a, api());
    const auto file = a->base / "Docs" / "report.txt";
    fs::core_write_file_atomic(file, "version one", fs::FileMode::Keep).value();
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    fs::core_write_file_atomic(file, "version two, longer", fs::FileMode::Keep).value();
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    json node;
    const json nodes = control("GET", "/__test/sync/nodes?userId=" + std::to_string(k_user))["nodes"];
    for (const auto& n : nodes) {
        if (n["path"] == "Docs/report.txt") node = n;
    }
    ASSERT_FALSE(node.is_null()) << nodes.dump();
    const std::int64_t node_id = node["id"].get<std::int64_t>();
    auto list = node_versions(*a->state, node_id);
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 2u) << list->dump();
    const auto& head = (*list)[1];
    EXPECT_EQ(head["id"].get<std::int64_t>(), node["versionId"].get<std::int64_t>());
    EXPECT_EQ(head["hash"], node["hash"]);
    EXPECT_EQ(head["size"], 19);
    EXPECT_EQ(head["authorDeviceId"], a->config().device_id.value());
    EXPECT_EQ((*list)[0]["size"], 11);
    EXPECT_EQ(std::vector<std::string>({"id", "hash", "size", "authorDeviceId"}),
              [&] { std::vector<std::string> k; for (const auto& [key, _] : head.items()) k.push_back(key); return k; }());

    // The service's answer read with care: entries without an id or digest are left out, odd members
    // are null; an error status gives its text, an answer that is no list the decoding error.
    const std::string path = fmt::format("/api/sync/nodes/{}/versions", node_id);
    struct Case {
        const char* what;
        json rule;
        std::string error;
        json list;
    };
    const std::vector<Case> cases = {
        {"odd entries", {{"path", path}, {"body", json::array({json{{"id", 5}, {"hash", "h"}, {"size", "9"}}, json{{"id", "6"}, {"hash", "h"}}, json{{"id", 7}}, 3})}, {"times", 1}}, "",
         json::array({json{{"id", 5}, {"hash", "h"}, {"size", nullptr}, {"authorDeviceId", nullptr}}})},
        {"an error status", {{"path", path}, {"status", 404}, {"body", {{"error", "not_found"}}}, {"times", 1}}, "not_found", {}},
        {"no list", {{"path", path}, {"body", {{"versions", json::array()}}}, {"times", 1}}, "error decoding response body: the version list is not a list", {}},
    };
    for (const auto& k : cases) {
        service().set_faults(k.rule);
        auto got = node_versions(*a->state, node_id);
        if (k.error.empty()) {
            ASSERT_TRUE(got) << k.what << ": " << got.error().text();
            EXPECT_EQ(json::parse(got->dump()), k.list) << k.what;
        } else {
            ASSERT_FALSE(got) << k.what;
            EXPECT_EQ(got.error().text(), k.error) << k.what;
        }
    }
}

// a.txt and a.pdf downloaded at once: the one that finishes first leaves the other's unfinished file
// alone, and both arrive whole.
TEST_F(DeviceCommands, DownloadsOfNamesThatShareAStemKeepApart) {
    auto a = computer();
    const std::int64_t a_id = register_with_docs(*a, api());
    const std::map<std::string, std::string> contents = {{"a.txt", "the text"}, {"a.pdf", "%PDF the document"}};
    for (const auto& [name, bytes] : contents) {
        fs::core_write_file_atomic(a->base / "Docs" / name, bytes, fs::FileMode::Keep).value();
    }
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    std::map<std::string, DownloadArgs> args;
    const json nodes = control("GET", "/__test/sync/nodes?userId=" + std::to_string(k_user))["nodes"];
    for (const auto& n : nodes) {
        const std::string name = stdfs::path(n["path"].get<std::string>()).filename().string();
        args[name] = DownloadArgs{a_id, n["path"].get<std::string>(), n["versionId"].get<std::int64_t>(),
                                  n["hash"].get<std::string>()};
    }
    ASSERT_EQ(args.size(), 2u);

    auto b = computer();
    register_with_docs(*b, api());
    const stdfs::path folder = copy_of(a_id) / "Docs";
    const std::string held_path = version_download(args["a.txt"].version_id);
    service().set_faults(json{{"path", held_path}, {"delayMs", 600000}, {"times", 1}});
    Result<stdfs::path> held = fail("not_run", "");
    std::thread text([&] { held = sync_download(b->env(), args["a.txt"]); });
    ReleasedOnExit joined{service(), text};
    // The request is at the service (and its temporary file made) before the other download starts.
    ASSERT_TRUE(velorn::test::core_task::eventually([&] { return !requests("GET", held_path).empty(); }));
    ASSERT_EQ(temp_files_beside(folder / "a.txt").size(), 1u);
    const stdfs::path held_temp = temp_files_beside(folder / "a.txt").front();
    struct stat before{};
    ASSERT_EQ(::stat(held_temp.c_str(), &before), 0);

    auto pdf = sync_download(b->env(), args["a.pdf"]);
    EXPECT_TRUE(pdf) << pdf.error().text();
    struct stat after{};
    EXPECT_EQ(::stat(held_temp.c_str(), &after), 0) << held_temp;
    EXPECT_EQ(after.st_ino, before.st_ino);
    service().release_delays();
    text.join();
    EXPECT_TRUE(held) << held.error().text();
    for (const auto& [name, bytes] : contents) EXPECT_EQ(fs::read_file(folder / name).value_or(""), bytes) << name;
    EXPECT_TRUE(temp_files_beside(folder / "a.txt").empty());
}

// A folder took the file's place while the version came in: nothing is replaced, and the download
// fails with the file system's text without leaving its temporary file behind.
TEST_F(DeviceCommands, DownloadThatCannotTakeItsPlaceLeavesNoTemporaryFile) {
    auto [a, b, args] = report_and_reader();
    const std::int64_t a_id = args.device_id;
    const stdfs::path target = copy_of(a_id) / "Docs" / "report.txt";
    const std::string held_path = version_download(args.version_id);
    service().set_faults(json{{"path", held_path}, {"delayMs", 600000}, {"times", 1}});
    Result<stdfs::path> out = fail("not_run", "");
    std::thread download([&] { out = sync_download(b->env(), args); });
    ReleasedOnExit joined{service(), download};
    ASSERT_TRUE(velorn::test::core_task::eventually([&] { return !requests("GET", held_path).empty(); }));
    ASSERT_EQ(temp_files_beside(target).size(), 1u);
    fs::core_write_file_atomic(target / "inside.txt", "in the way", fs::FileMode::Keep).value();
    service().release_delays();
    download.join();

    ASSERT_FALSE(out);
    EXPECT_EQ(fs::read_file(target / "inside.txt").value_or(""), "in the way");
    EXPECT_TRUE(temp_files_beside(target).empty());
    EXPECT_TRUE(b->events.payloads("sync:changed").empty());
}


// The version's folder is replaced by a link to a folder elsewhere while the answer is on its way:
// nothing of it reaches that folder, and no temporary file stays where the folder went.
TEST_F(DeviceCommands, DownloadIntoAFolderSwappedForALinkWritesNothingThere) {
    auto [a, b, args] = report_and_reader();
    const std::int64_t a_id = args.device_id;
    const stdfs::path folder = copy_of(a_id) / "Docs";
    const stdfs::path elsewhere = b->base / "elsewhere";
    const stdfs::path moved = b->base / "moved";
    stdfs::create_directories(elsewhere);
    const std::string held_path = version_download(args.version_id);
    service().set_faults(json{{"path", held_path}, {"delayMs", 600000}, {"times", 1}});
    Result<stdfs::path> out = fail("not_run", "");
    std::thread download([&] { out = sync_download(b->env(), args); });
    ReleasedOnExit joined{service(), download};
    ASSERT_TRUE(velorn::test::core_task::eventually([&] { return !requests("GET", held_path).empty(); }));
    stdfs::rename(folder, moved);
    stdfs::create_directory_symlink(elsewhere, folder);
    service().release_delays();
    download.join();

    EXPECT_FALSE(out);
    EXPECT_TRUE(stdfs::is_empty(elsewhere));
    EXPECT_TRUE(stdfs::is_empty(moved));
}

// A body that does not end takes no more of the disk than its room: the download stops short of
// filling it, and leaves nothing behind.
TEST_F(DeviceCommands, EndlessDownloadStopsShortOfFillingTheDisk) {
    auto [a, b, args] = report_and_reader();
    const std::int64_t a_id = args.device_id;
    const stdfs::path disk = copy_of(a_id);
    stdfs::create_directories(disk);
    const velorn::test::SmallDisk small(disk, "16m");
    if (!small.made()) GTEST_SKIP() << "no tmpfs mount here";
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(disk.c_str(), &vfs), 0);
    // Less than the disk has free, more than it may give a download.
    const std::int64_t flood = static_cast<std::int64_t>(vfs.f_bavail * vfs.f_frsize) - 128 * 1024;
    service().set_faults(json{{"path", version_download(args.version_id)}, {"flood", flood}});

    const auto out = sync_download(b->env(), args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().os_errno, ENOSPC) << out.error().text();
    EXPECT_TRUE(temp_files_beside(disk / "Docs" / "report.txt").empty());
}

// A body of no announced length takes what any download of no known bound may, and stops while the
// disk still has the floor free.
TEST_F(DeviceCommands, DownloadLeavesTheFloorFree) {
    auto [a, b, args] = report_and_reader();
    const std::int64_t a_id = args.device_id;
    const std::string download = version_download(args.version_id);
    service().set_faults(json{{"path", download}, {"flood", 32 << 20}});
    // A large disk with 8 MiB free past the floor.
    fs::set_statvfs_test_hook([](struct statvfs& vfs) {
        vfs.f_frsize = vfs.f_bsize = 4096;
        vfs.f_blocks = (8ULL << 30) / 4096;
        vfs.f_bavail = vfs.f_bfree = (fs::k_free_space_floor + (8 << 20)) / 4096;
    });
    struct Unhook {
        ~Unhook() { fs::set_statvfs_test_hook({}); }
    } unhook;
    const auto out = sync_download(b->env(), args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().os_errno, ENOSPC) << out.error().text();
    const stdfs::path target = copy_of(a_id) / "Docs" / "report.txt";
    EXPECT_TRUE(temp_files_beside(target).empty());
}

// A body of announced length needs only its own bytes of the write room, even below the floor of
// unbounded bodies; more than that room is refused before anything is written.
TEST_F(DeviceCommands, DownloadOfAnnouncedLengthNeedsItsWriteRoom) {
    auto [a, b, args] = report_and_reader();
    const std::int64_t a_id = args.device_id;
    const stdfs::path target = copy_of(a_id) / "Docs" / "report.txt";

    struct Case {
        const char* what;
        std::uint64_t past_reserve;  // free bytes beyond the 64 MiB reserve of an 8 GiB disk
        bool written;
    };
    const std::vector<Case> cases = {
        {"room for the version, far below the floor", 1 << 20, true},
        {"no room past the reserve", 0, false},
    };
    struct Unhook {
        ~Unhook() { fs::set_statvfs_test_hook({}); }
    } unhook;
    for (const auto& c : cases) {
        std::error_code ec;
        stdfs::remove(target, ec);
        const std::uint64_t free = (64ULL << 20) + c.past_reserve;
        fs::set_statvfs_test_hook([free](struct statvfs& vfs) {
            vfs.f_frsize = vfs.f_bsize = 4096;
            vfs.f_blocks = (8ULL << 30) / 4096;
            vfs.f_bavail = vfs.f_bfree = free / 4096;
        });
        const auto out = sync_download(b->env(), args);
        if (c.written) {
            ASSERT_TRUE(out) << c.what << ": " << out.error().text();
            EXPECT_EQ(fs::read_file(target).value(), "version one") << c.what;
        } else {
            ASSERT_FALSE(out) << c.what;
            EXPECT_EQ(out.error().os_errno, ENOSPC) << c.what << ": " << out.error().text();
            EXPECT_FALSE(stdfs::exists(target)) << c.what;
        }
        EXPECT_TRUE(temp_files_beside(target).empty()) << c.what;
    }
}

}  // namespace
}  // namespace velorn::core::sync::device::test
