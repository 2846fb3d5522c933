// Sync passes against the stand-in service when a root's path comes to lead to another folder while
// sync runs (the root moved away and a link, or another folder of its name, put in its place): nothing
// of that folder goes up, nothing is written or deleted in it, the status says why, and putting the
// root back (or adding the folder anew) lets sync go on.

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/src/sync/config_store.hpp"
#include "core/src/sync/delete_guard.hpp"
#include "core/src/sync/device/folder_gate.hpp"
#include "core/src/sync/device/roots_mirrors.hpp"
#include "core/src/sync/device/sync_env.hpp"
#include "core/src/sync/device/version_download.hpp"
#include "core/src/sync/folder_below_root.hpp"
#include "core/src/sync/pull_pass.hpp"
#include "core/src/sync/push/pass.hpp"
#include "core/src/sync/root_identity.hpp"
#include "core/src/sync/state.hpp"
#include "core/src/sync/sync_loop.hpp"
#include "tests/sync/passes_fixture.hpp"
#include "tests/sync/sync_test_util.hpp"

namespace velorn::core::sync::passes {
namespace {

using namespace std::chrono_literals;

json node_at(const json& all, const std::string& path) {
    for (const auto& n : all["nodes"]) {
        if (n["path"] == path) return n;
    }
    return json();
}

std::set<std::string> live_paths(const json& all) {
    std::set<std::string> out;
    for (const auto& n : all["nodes"]) {
        if (!n.value("isDeleted", false)) out.insert(n["path"].get<std::string>());
    }
    return out;
}

// Every file and folder below `folder`, relative to it.
std::set<std::string> tree_of(const stdfs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(folder)) {
        out.insert(e.path().lexically_relative(folder).generic_string());
    }
    return out;
}

// Another folder of the user's put at a folder's path, the folder itself moved away beside it: a link to
// the other folder in its place, or the other folder renamed in.
enum class Put { Nothing, Link, RenamedIn };
struct FolderSwap {
    stdfs::path at;     // the folder's path
    stdfs::path other;  // the other folder, where it was
    stdfs::path away;   // where the folder is meanwhile
    Put how = Put::Link;

    void put() const {
        if (how == Put::Nothing) return;
        stdfs::rename(at, away);
        if (how == Put::Link) {
            stdfs::create_directory_symlink(other, at);
        } else {
            stdfs::rename(other, at);
        }
    }
    // Where the other folder's files are while it stands at the path.
    stdfs::path other_now() const { return how == Put::RenamedIn ? at : other; }
    // The folder back at its path, and the other folder where it was.
    void undo() const {
        if (how == Put::Nothing) return;
        if (how == Put::Link) {
            stdfs::remove(at);
        } else {
            stdfs::rename(at, other);
        }
        stdfs::rename(away, at);
    }
};

std::string error_of(Engine& e) {
    return e.state->with([](SyncRecord& r) { return r.status.error.value_or(std::string()); });
}

// The engine `e` started again: a new state from its configuration file alone.
void start_again(Engine& e, const std::shared_ptr<net::HttpClient>& http, const std::string& api_base) {
    const stdfs::path folder = e.base / "state";
    test::ReversingSealer sealer;
    const SyncConfig config = load_sync_config(folder, &sealer);
    e.state = std::make_unique<SyncState>(SyncStateOptions{&SystemClock::instance(), e.events.emitter(), http,
                                                           std::make_shared<test::ReversingSealer>(), {}, "velorn.test"});
    e.state->with([&](SyncRecord& r) {
        r.folder = folder;
        r.api_base = api_base;
        r.session_token.assign(k_token);
        r.config = config;
    });
}

// A root's path led to another folder in three ways: a folder root moved away and a link to another
// folder put in its place, or another folder renamed to its name; and a root the user chose as a link,
// the link then pointed elsewhere. While so, the loop's passes send nothing of the other folder (no
// new file, no deletion of the root's files the other folder lacks), write and delete nothing there,
// and the status names the root; once the root's folder is back, what waited is applied to it.
TEST_F(SyncPasses, RootWhosePathLeadsToAnotherFolderIsNotSynced) {
    struct Case {
        const char* name;
        bool chosen_as_link;
        Put put;
    };
    for (const Case& k : {Case{"link in place of the folder", false, Put::Link},
                          Case{"another folder renamed in", false, Put::RenamedIn},
                          Case{"the chosen link pointed elsewhere", true, Put::Link}}) {
        SCOPED_TRACE(k.name);
        reset_service();
        test::ManualClock clock;
        auto a = engine("laptop", &clock);
        // Where the root's files really are: its own folder, or what the chosen link leads to.
        const stdfs::path real = k.chosen_as_link ? a->base / "real" : a->docs;
        if (k.chosen_as_link) {
            stdfs::remove(a->docs);
            stdfs::create_directories(real);
            stdfs::create_directory_symlink(real, a->docs);
        }
        test::write_text(real / "a.txt", "mine");
        test::write_text(real / "b.txt", "deleted elsewhere");
        a->state->with([](SyncRecord& r) { r.running = true; });
        SyncLoop loop(*a->state, 0, 0, WatcherFactory{});
        ASSERT_TRUE(loop.run_cycle());
        ASSERT_EQ(state_of(*a), "idle") << error_of(*a);
        const json before = nodes();
        ASSERT_EQ(live_paths(before), (std::set<std::string>{"Docs/a.txt", "Docs/b.txt"}));

        // Elsewhere: a new file, and b.txt deleted.
        json change = node_at(before, "Docs/a.txt");
        change["authorDeviceId"] = a->id + 1000;
        feed(change, "Docs/new.txt", 90000);
        json b_node = node_at(before, "Docs/b.txt");
        b_node["isDeleted"] = true;
        b_node["authorDeviceId"] = a->id + 1000;
        feed(b_node, "Docs/b.txt", b_node["id"].get<std::int64_t>());

        // Another folder of the user's, with a file of its own and one that holds what b.txt held.
        const stdfs::path other = a->base / "private";
        test::write_text(other / "id_key", "not for the cloud");
        test::write_text(other / "b.txt", "deleted elsewhere");
        const FolderSwap swap{a->docs, other, a->base / "Docs.away", k.put};
        if (k.chosen_as_link) {
            stdfs::remove(a->docs);
            stdfs::create_directory_symlink(other, a->docs);
        } else {
            swap.put();
        }
        const stdfs::path other_now = swap.other_now();

        service().clear_requests();
        clock.advance(k_full_scan_every + 1s);
        ASSERT_TRUE(loop.run_cycle());
        EXPECT_TRUE(requests("POST", "/api/sync/commit").empty()) << "sent from the other folder";
        EXPECT_TRUE(requests("PUT", "/api/sync/blocks/").empty()) << "sent from the other folder";
        EXPECT_TRUE(requests("GET", "/api/sync/versions/").empty()) << "fetched into the other folder";
        // The service's tree as it was (the feed's changes stand apart from it): nothing of the other
        // folder in it, nothing of the root deleted.
        EXPECT_EQ(live_paths(nodes()), (std::set<std::string>{"Docs/a.txt", "Docs/b.txt"}));
        EXPECT_EQ(names_in(other_now), (std::set<std::string>{"id_key", "b.txt"})) << "written or deleted there";
        EXPECT_EQ(test::read_text(other_now / "b.txt"), "deleted elsewhere");
        EXPECT_EQ(a->index()->retry_list().size(), 2u);
        EXPECT_EQ(state_of(*a), "error");
        EXPECT_NE(error_of(*a).find("Eşitlenen klasörün yerinde başka bir klasör var"), std::string::npos) << error_of(*a);
        EXPECT_NE(error_of(*a).find(a->docs.string()), std::string::npos) << error_of(*a);
        // Nor does the command that downloads one version write there.
        const json a_node = node_at(before, "Docs/a.txt");
        const auto downloaded = download_version(*a, a->id, "Docs/a.txt", a_node);
        ASSERT_FALSE(downloaded);
        EXPECT_EQ(downloaded.error().text(), "Geçersiz hedef");
        EXPECT_EQ(names_in(other_now), (std::set<std::string>{"id_key", "b.txt"}));

        // The user undoes it: the root's folder is at its path again.
        if (k.chosen_as_link) {
            stdfs::remove(a->docs);
            stdfs::create_directory_symlink(real, a->docs);
        } else {
            swap.undo();
        }
        clock.advance(k_full_scan_every + pull_retry_delay(1) + 1s);
        ASSERT_TRUE(loop.run_cycle());
        EXPECT_EQ(test::read_text(real / "new.txt"), "mine");
        EXPECT_FALSE(stdfs::exists(real / "b.txt"));
        EXPECT_EQ(test::read_text(real / "a.txt"), "mine");
        EXPECT_TRUE(a->index()->retry_list().empty());
        EXPECT_EQ(state_of(*a), "idle") << error_of(*a);
        EXPECT_EQ(live_paths(nodes()), (std::set<std::string>{"Docs/a.txt", "Docs/b.txt"}));
        EXPECT_EQ(names_in(other), (std::set<std::string>{"id_key", "b.txt"}));
    }
}

// The mirror root, where the pull keeps the other devices' copies, comes to lead to another folder
// while sync runs (a link, or another folder of its name, put in its place): the pull writes, edits and
// deletes nothing of the copies there, nor forgets them as missing, and the status names the folder;
// once the mirror root is back, what waited reaches the copies. A mirrored device renamed meanwhile
// has its copy moved then, not a folder of its old name in the other folder. A shared folder's copy
// there is kept alike.
TEST_F(SyncPasses, MirrorRootWhosePathLeadsToAnotherFolderGetsNoCopies) {
    struct Case {
        const char* name;
        bool default_folder;  // no mirror root chosen: the default one
        Put put;
        bool device_renamed;
        bool share = false;  // the copy is of a folder shared with the user, not of a mirrored device
    };
    for (const Case& k : {Case{"the default folder, a link in its place", true, Put::Link, false},
                          Case{"the default folder, another folder renamed in", true, Put::RenamedIn, false},
                          Case{"a chosen folder, another folder renamed in", false, Put::RenamedIn, false},
                          Case{"a chosen folder, a link in its place, the device renamed", false, Put::Link, true},
                          Case{"a shared folder's copy, a link in its place", false, Put::Link, false, true}}) {
        SCOPED_TRACE(k.name);
        reset_service();
        std::optional<velorn::test::TempHome> home;
        if (k.default_folder) home.emplace();
        test::ManualClock clock;
        auto a = engine("laptop");
        auto b = engine("desktop", &clock);
        const std::string copy_rel = k.share ? "ayse/tablet/Docs" : "laptop/Docs";
        if (k.share) {
            b->state->with([&](SyncRecord& r) {
                r.config.share_mirrors.push_back(ShareMirrorCfg{1, "ayse", a->id, "tablet", "Docs", "dir", "rw", true});
            });
        } else {
            mirror(*b, *a);
        }
        if (k.default_folder) {
            b->mirrors = default_sync_folder();
            b->state->with([](SyncRecord& r) { r.config.mirror_root.reset(); });
        }
        test::write_text(a->docs / "x.txt", "x");
        test::write_text(a->docs / "y.txt", "y");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        stdfs::path copy = b->mirrors / copy_rel;
        ASSERT_EQ(test::read_text(copy / "y.txt"), "y");

        // On the laptop: x.txt edited, a new file, y.txt deleted.
        test::write_text(a->docs / "x.txt", "x, edited");
        test::write_text(a->docs / "new.txt", "new");
        stdfs::remove(a->docs / "y.txt");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        if (k.device_renamed) control("POST", "/__test/sync/devices/" + std::to_string(a->id), json{{"slug", "work-laptop"}});

        // Another folder of the user's, with a file of its own and one where the copy's y.txt would be.
        const stdfs::path other = b->base / "private";
        test::write_text(other / "id_key", "not for the copies");
        test::write_text(other / copy_rel / "y.txt", "mine, not the copy");
        const FolderSwap swap{b->mirrors, other, b->base / "mirrors.away", k.put};
        swap.put();
        const stdfs::path other_now = swap.other_now();
        const std::set<std::string> other_tree = tree_of(other_now);

        service().clear_requests();
        (void)sync_pull_pass(*b->state);
        EXPECT_EQ(tree_of(other_now), other_tree) << "written or deleted there";
        EXPECT_EQ(test::read_text(other_now / copy_rel / "y.txt"), "mine, not the copy");
        EXPECT_TRUE(requests("GET", "/api/sync/versions/").empty()) << "fetched into the other folder";
        EXPECT_EQ(state_of(*b), "error");
        EXPECT_NE(error_of(*b).find("Eşitlenen klasörün yerinde başka bir klasör var"), std::string::npos) << error_of(*b);
        EXPECT_NE(error_of(*b).find(b->mirrors.string()), std::string::npos) << error_of(*b);
        // Nor does the command that downloads one version write there.
        const json x_node = node_at(nodes(), "Docs/x.txt");
        const auto downloaded = download_version(*b, a->id, "Docs/x.txt", x_node);
        ASSERT_FALSE(downloaded);
        EXPECT_EQ(downloaded.error().text(), "Geçersiz hedef");
        EXPECT_EQ(tree_of(other_now), other_tree);
        // The push of the desktop sends nothing of the other folder as the laptop's.
        const auto pushed = sync_push_pass(*b->state, std::nullopt);
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error().code, k_root_replaced_code);
        EXPECT_NE(pushed.error().text().find(b->mirrors.string()), std::string::npos) << pushed.error().text();
        EXPECT_TRUE(requests("POST", "/api/sync/commit").empty()) << "sent from the other folder";
        EXPECT_TRUE(requests("PUT", "/api/sync/blocks/").empty()) << "sent from the other folder";
        EXPECT_EQ(live_paths(nodes()), (std::set<std::string>{"Docs/x.txt", "Docs/new.txt"}));

        // The user undoes it: the mirror root is at its path again.
        swap.undo();
        clock.advance(pull_retry_delay(1) + 1s);
        ASSERT_TRUE(sync_pull_pass(*b->state));
        if (k.device_renamed) {
            EXPECT_FALSE(stdfs::exists(b->mirrors / "laptop"));
            copy = b->mirrors / "work-laptop" / "Docs";
        }
        EXPECT_EQ(test::read_text(copy / "x.txt"), "x, edited");
        EXPECT_EQ(test::read_text(copy / "new.txt"), "new");
        EXPECT_FALSE(stdfs::exists(copy / "y.txt"));
        EXPECT_TRUE(b->index()->retry_list().empty());
        EXPECT_EQ(state_of(*b), "idle") << error_of(*b);
        EXPECT_EQ(tree_of(other), other_tree);
    }
}

// A root of one file: a link put in its place (to another file of the user's) is not read through, its
// node keeps what the file held, and the pull writes nothing through it; a file there again goes up. A
// file root the user chose as a link is read where the link leads.
TEST_F(SyncPasses, FileRootReplacedByALinkIsNotReadThroughIt) {
    for (const bool chosen_as_link : {false, true}) {
        SCOPED_TRACE(chosen_as_link ? "chosen as a link" : "a plain file");
        reset_service();
        auto a = engine("laptop");
        const stdfs::path todo = a->base / "todo.txt";
        const stdfs::path real = chosen_as_link ? a->base / "lists" / "todo.txt" : todo;
        test::write_text(real, "mine");
        if (chosen_as_link) stdfs::create_symlink(real, todo);
        a->state->with([&](SyncRecord& r) { r.config.roots.push_back(RootCfg{todo.string(), "todo.txt", "file", "rw", true, std::nullopt}); });
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        const json first = node_at(nodes(), "todo.txt");
        ASSERT_TRUE(first.is_object());

        const stdfs::path secret = a->base / "secret.key";
        test::write_text(secret, "not for the cloud");
        stdfs::remove(todo);
        stdfs::create_symlink(secret, todo);
        service().clear_requests();
        auto pushed = sync_push_pass(*a->state, std::nullopt);
        if (chosen_as_link) {
            // The user's link, pointed elsewhere by them or another: what it leads to is the file.
            ASSERT_TRUE(pushed) << pushed.error().text();
            EXPECT_NE(node_at(nodes(), "todo.txt")["hash"], first["hash"]);
            continue;
        }
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error().code, k_root_replaced_code);
        EXPECT_NE(pushed.error().text().find(todo.string()), std::string::npos) << pushed.error().text();
        EXPECT_TRUE(requests("PUT", "/api/sync/blocks/").empty()) << "read through the link";
        EXPECT_TRUE(requests("POST", "/api/sync/commit").empty()) << "read through the link";
        EXPECT_EQ(node_at(nodes(), "todo.txt")["hash"], first["hash"]);

        stdfs::remove(todo);
        test::write_text(todo, "mine, edited");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        EXPECT_NE(node_at(nodes(), "todo.txt")["hash"], first["hash"]);
        EXPECT_EQ(test::read_text(secret), "not for the cloud");
    }
}

// The user adds the folder now at a root's path anew (removed from the list and added again): that
// folder is the root from then on, and its files go up.
TEST_F(SyncPasses, FolderAddedAgainAfterItsPathMovedIsTheRoot) {
    auto a = engine("laptop");
    test::write_text(a->docs / "a.txt", "mine");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    stdfs::rename(a->docs, a->base / "Docs.old");
    test::write_text(a->docs / "c.txt", "a new folder of that name");
    test::write_text(a->docs / "a.txt", "mine");
    auto refused = sync_push_pass(*a->state, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, k_root_replaced_code);
    EXPECT_EQ(live_paths(nodes()), std::set<std::string>{"Docs/a.txt"});

    const device::SyncEnv env = env_of(*a);
    const std::vector<RootCfg> roots = a->state->with([](SyncRecord& r) { return r.config.roots; });
    ASSERT_TRUE(device::sync_set_roots(env, {}));
    ASSERT_TRUE(device::sync_set_roots(env, roots));
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    EXPECT_EQ(live_paths(nodes()), (std::set<std::string>{"Docs/a.txt", "Docs/c.txt"}));
}

// The user picks the folder now at the mirror root's path as the mirror root (another folder renamed
// in): it is the mirror root from then on, and the copies are made in it.
TEST_F(SyncPasses, MirrorRootPickedAgainAfterItsPathMovedTakesTheCopies) {
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "x.txt", "x");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    stdfs::rename(b->mirrors, b->base / "mirrors.old");
    test::write_text(b->mirrors / "notes.txt", "a new folder of that name");
    test::write_text(a->docs / "y.txt", "y");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    (void)sync_pull_pass(*b->state);
    EXPECT_EQ(names_in(b->mirrors), std::set<std::string>{"notes.txt"});

    const device::SyncEnv env = env_of(*b);
    const std::vector<MirrorCfg> mirrors = b->state->with([](SyncRecord& r) { return r.config.mirrors; });
    ASSERT_TRUE(device::sync_set_mirrors(env, mirrors, b->mirrors.string()));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "x.txt"), "x");
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "y.txt"), "y");
    EXPECT_EQ(test::read_text(b->mirrors / "notes.txt"), "a new folder of that name");
    EXPECT_EQ(state_of(*b), "idle") << error_of(*b);
}

// A folder inside a root is swapped for a link to another folder of the user's after the pull's checks
// and before its writes (the folder moved out of the root and the link put at its name): nothing is
// written through the link. An edited file whose download was checked takes its place in the folder it
// was checked in, wherever that is now; a new file whose folders are still to be made waits, and a new
// folder is not made; the other folder keeps what it held, with no conflict copy and no folder made in it.
TEST_F(SyncPasses, FolderInsideRootSwappedForALinkBeforeThePullWritesGetsNoWrite) {
    struct Case {
        const char* name;
        PullWriteStep step;
        const char* path;  // of the change, below "Docs/"
        const char* kind;
    };
    for (const Case& k : {Case{"an edited file, as it takes its place", PullWriteStep::Place, "sub/x.txt", "file"},
                          Case{"a new file, as its folders are made", PullWriteStep::Folders, "sub/new/y.txt", "file"},
                          Case{"a new folder, as it is made", PullWriteStep::Folders, "sub/newdir", "dir"}}) {
        SCOPED_TRACE(k.name);
        reset_service();
        auto a = engine("laptop");
        test::write_text(a->docs / "sub/x.txt", "synced");
        test::write_text(a->docs / "src.txt", "from elsewhere");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        const json all = nodes();
        json change = node_at(all, "Docs/src.txt");
        change["authorDeviceId"] = a->id + 1000;
        change["kind"] = k.kind;
        const json x_node = node_at(all, "Docs/sub/x.txt");
        const std::string path = std::string("Docs/") + k.path;
        feed(change, path, path == "Docs/sub/x.txt" ? x_node["id"].get<std::int64_t>() : 90000);

        // Another folder of the user's, with a file of the name the edit goes to.
        const stdfs::path other = a->base / "private";
        test::write_text(other / "x.txt", "mine, not synced");
        const std::set<std::string> other_tree = tree_of(other);
        const stdfs::path moved = a->base / "sub.moved";
        const FolderSwap swap{a->docs / "sub", other, moved, Put::Link};
        int swaps = 0;
        set_pull_write_test_hook([&](PullWriteStep step, const stdfs::path& target) {
            if (step != k.step || swaps++ > 0) return;
            EXPECT_EQ(target.filename(), stdfs::path(k.path).filename());
            swap.put();
        });
        (void)sync_pull_pass(*a->state);
        set_pull_write_test_hook({});
        ASSERT_EQ(swaps, 1) << "the pull never came to the step";
        EXPECT_EQ(tree_of(other), other_tree) << "written through the link";
        EXPECT_EQ(test::read_text(other / "x.txt"), "mine, not synced");
        if (k.step == PullWriteStep::Place) {
            EXPECT_EQ(test::read_text(moved / "x.txt"), "from elsewhere");
            EXPECT_EQ(names_in(moved), std::set<std::string>{"x.txt"});
        } else {
            EXPECT_EQ(names_in(moved), std::set<std::string>{"x.txt"});
            if (std::string_view(k.kind) == "file") {
                EXPECT_EQ(a->index()->retry_list().size(), 1u);
            }
        }
    }
}

// A folder inside a root is swapped for a link to another folder of the user's after the pull's checks
// and before it moves or deletes what the service moved or deleted (the folder moved out of the root and
// the link put at its name): nothing is renamed, removed or made through the link. What was checked is
// acted on in the folder it was checked in, wherever that is now; the other folder keeps what it held.
TEST_F(SyncPasses, FolderInsideRootSwappedForALinkBeforeThePullMovesOrDeletesGetsNone) {
    struct Case {
        const char* name;
        const char* path;  // of the change, below "Docs/"
        const char* kind;
        bool deleted;
        PullWriteStep step;
        const char* at;  // the name of the target at whose step the folder is swapped
        std::set<std::string> moved_tree;  // what the folder moved out holds after the pass
    };
    for (const Case& k : {Case{"a file renamed in its folder", "sub/y.txt", "file", false, PullWriteStep::Move, "y.txt",
                               {"y.txt", "inner", "inner/z.txt"}},
                          Case{"a file moved to another folder", "dest/x.txt", "file", false, PullWriteStep::Move, "x.txt",
                               {"inner", "inner/z.txt"}},
                          Case{"a file deleted", "sub/x.txt", "file", true, PullWriteStep::Delete, "x.txt",
                               {"inner", "inner/z.txt"}},
                          Case{"a folder deleted, as it is removed", "sub/inner", "dir", true, PullWriteStep::Delete, "inner",
                               {"x.txt"}}}) {
        SCOPED_TRACE(k.name);
        reset_service();
        auto a = engine("laptop");
        test::write_text(a->docs / "sub/x.txt", "synced");
        test::write_text(a->docs / "sub/inner/z.txt", "inner");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        const json x_node = node_at(nodes(), "Docs/sub/x.txt");
        const std::string path = std::string("Docs/") + k.path;
        if (std::string_view(k.kind) == "dir") {
            feed(json{{"deviceId", a->id}, {"kind", "dir"}, {"isDeleted", true}, {"hasConflict", false},
                      {"authorDeviceId", a->id + 1000}},
                 path, 95000);
        } else {
            json change = x_node;
            change["authorDeviceId"] = a->id + 1000;
            change["isDeleted"] = k.deleted;
            feed(change, path, x_node["id"].get<std::int64_t>());
        }

        // Another folder of the user's, with what the names the pull acts on would find there.
        const stdfs::path other = a->base / "private";
        test::write_text(other / "x.txt", "mine, not synced");
        stdfs::create_directories(other / "inner");
        const std::set<std::string> other_tree = tree_of(other);
        const stdfs::path moved = a->base / "sub.moved";
        const FolderSwap swap{a->docs / "sub", other, moved, Put::Link};
        int swaps = 0;
        set_pull_write_test_hook([&](PullWriteStep step, const stdfs::path& target) {
            if (step != k.step || target.filename() != k.at || swaps++ > 0) return;
            swap.put();
        });
        (void)sync_pull_pass(*a->state);
        set_pull_write_test_hook({});
        ASSERT_EQ(swaps, 1) << "the pull never came to the step";
        EXPECT_EQ(tree_of(other), other_tree) << "moved or removed through the link";
        EXPECT_EQ(test::read_text(other / "x.txt"), "mine, not synced");
        EXPECT_TRUE(stdfs::is_symlink(a->docs / "sub"));
        EXPECT_EQ(tree_of(moved), k.moved_tree);
        if (std::string_view(k.path) == "dest/x.txt") {
            EXPECT_EQ(test::read_text(a->docs / "dest/x.txt"), "synced");
        }
    }
}

// The command that downloads one version finds a local edit at its place, and a folder of the path is
// swapped for a link after its checks: the edit is kept as a conflict copy in the folder it was checked
// in, beside the version, and nothing is read or made through the link.
TEST_F(SyncPasses, FolderInsideRootSwappedForALinkBeforeTheDownloadKeepsAnEditMakesNoCopyThere) {
    auto a = engine("laptop");
    test::write_text(a->docs / "sub/x.txt", "synced");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const json x_node = node_at(nodes(), "Docs/sub/x.txt");
    test::write_text(a->docs / "sub/x.txt", "edited here");

    const stdfs::path other = a->base / "private";
    test::write_text(other / "x.txt", "mine, not synced");
    const std::set<std::string> other_tree = tree_of(other);
    const stdfs::path moved = a->base / "sub.moved";
    const FolderSwap swap{a->docs / "sub", other, moved, Put::Link};
    int swaps = 0;
    set_pull_write_test_hook([&](PullWriteStep step, const stdfs::path&) {
        if (step != PullWriteStep::Place || swaps++ > 0) return;
        swap.put();
    });
    const auto downloaded = download_version(*a, a->id, "Docs/sub/x.txt", x_node);
    set_pull_write_test_hook({});
    ASSERT_EQ(swaps, 1) << "the download never came to the step";
    ASSERT_TRUE(downloaded) << downloaded.error().text();
    EXPECT_EQ(tree_of(other), other_tree) << "a conflict copy made through the link";
    EXPECT_EQ(test::read_text(other / "x.txt"), "mine, not synced");
    EXPECT_EQ(test::read_text(moved / "x.txt"), "synced");
    std::multiset<std::string> copies;
    for (const std::string& name : names_in(moved)) {
        if (name != "x.txt") copies.insert(test::read_text(moved / name));
    }
    EXPECT_EQ(copies, std::multiset<std::string>{"edited here"});
}

// A root's path made to lead to another folder while the application was closed (a link to another
// folder of the user's, or another folder renamed in) is not taken for the root at the next start:
// the push sends nothing of it and ends "root_replaced" until the user adds the folder anew. The root's
// own folder there is the root; so is, as before, whatever folder is there for a configuration of an
// earlier version, which kept no identity of its roots.
TEST_F(SyncPasses, RootReplacedWhileTheApplicationWasClosedIsNotTakenAtStart) {
    struct Case {
        const char* name;
        Put put;
        bool earlier_version;
        bool taken;
    };
    for (const Case& k : {Case{"a link to another folder", Put::Link, false, false},
                          Case{"another folder renamed in", Put::RenamedIn, false, false},
                          Case{"the root's own folder", Put::Nothing, false, true},
                          Case{"a link, the configuration of an earlier version", Put::Link, true, true}}) {
        SCOPED_TRACE(k.name);
        reset_service();
        auto a = engine("laptop");
        test::write_text(a->docs / "a.txt", "mine");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(stdfs::is_regular_file(a->docs / k_root_marker));
        const stdfs::path folder = a->base / "state";
        a->state->with([&](SyncRecord& r) {
            if (k.earlier_version) r.config.root_identities.clear();
            ASSERT_TRUE(a->state->save_config_locked(r));
        });

        // Closed: another folder of the user's put at the root's path.
        const stdfs::path other = a->base / "private";
        test::write_text(other / "id_key", "not for the cloud");
        FolderSwap{a->docs, other, a->base / "Docs.away", k.put}.put();

        // Started again: the state of the configuration file alone.
        test::ReversingSealer sealer;
        start_again(*a, m_http, service().base_url());
        service().clear_requests();
        auto pushed = sync_push_pass(*a->state, std::nullopt);
        if (k.taken) {
            ASSERT_TRUE(pushed) << pushed.error().text();
            continue;
        }
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error().code, k_root_replaced_code);
        EXPECT_NE(pushed.error().text().find(a->docs.string()), std::string::npos) << pushed.error().text();
        EXPECT_TRUE(requests("PUT", "/api/sync/blocks/").empty()) << "sent from the other folder";
        EXPECT_TRUE(requests("POST", "/api/sync/commit").empty()) << "sent from the other folder";
        EXPECT_EQ(live_paths(nodes()), std::set<std::string>{"Docs/a.txt"});
        EXPECT_EQ(names_in(a->docs), std::set<std::string>{"id_key"}) << "written there";

        // The user adds the folder there anew: it is the root from then on, at the next start too.
        const device::SyncEnv env = env_of(*a);
        const std::vector<RootCfg> roots = a->state->with([](SyncRecord& r) { return r.config.roots; });
        ASSERT_TRUE(device::sync_set_roots(env, {}));
        ASSERT_TRUE(device::sync_set_roots(env, roots));
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        EXPECT_EQ(live_paths(nodes()), std::set<std::string>{"Docs/id_key"});
        const SyncConfig again = load_sync_config(folder, &sealer);
        a->state->with([&](SyncRecord& r) {
            r.config = again;
            r.root_folders.clear();
        });
        EXPECT_TRUE(sync_push_pass(*a->state, std::nullopt));
    }
}

// The mirror root's path made to lead to another folder while the application was closed (a link to
// another folder of the user's, or another folder renamed in) is not taken for the mirror root at the
// next start: the pull writes no copy there and the push sends nothing of it, both naming the folder,
// until the user picks the folder anew, which it is then at the next start too. The mirror root's own
// folder there is the mirror root; so is, as before, another folder there for a configuration of an
// earlier version, which kept no identity of it.
TEST_F(SyncPasses, MirrorRootReplacedWhileTheApplicationWasClosedIsNotTakenAtStart) {
    struct Case {
        const char* name;
        Put put;
        bool earlier_version;
        bool taken;
    };
    for (const Case& k : {Case{"another folder renamed in", Put::RenamedIn, false, false},
                          Case{"a link to another folder", Put::Link, false, false},
                          Case{"the mirror root's own folder", Put::Nothing, false, true},
                          Case{"another folder, the configuration of an earlier version", Put::RenamedIn, true, true}}) {
        SCOPED_TRACE(k.name);
        reset_service();
        auto [a, b] = laptop_and_desktop();
        test::write_text(a->docs / "x.txt", "x");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        ASSERT_EQ(test::read_text(b->mirror_of(*a) / "x.txt"), "x");
        b->state->with([&](SyncRecord& r) {
            if (k.earlier_version) r.config.root_identities.clear();
            ASSERT_TRUE(b->state->save_config_locked(r));
        });

        // Closed: another folder of the user's put at the mirror root's path, and a new file elsewhere.
        const stdfs::path other = b->base / "private";
        test::write_text(other / "id_key", "not for the copies");
        const FolderSwap swap{b->mirrors, other, b->base / "mirrors.away", k.put};
        swap.put();
        const stdfs::path other_now = swap.other_now();
        const std::set<std::string> other_tree = tree_of(other_now);
        test::write_text(a->docs / "y.txt", "y");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

        start_again(*b, m_http, service().base_url());
        service().clear_requests();
        auto pulled = sync_pull_pass(*b->state);
        if (k.taken) {
            ASSERT_TRUE(pulled) << pulled.error().text();
            EXPECT_EQ(test::read_text(b->mirror_of(*a) / "y.txt"), "y");
            continue;
        }
        EXPECT_EQ(tree_of(other_now), other_tree) << "written there";
        EXPECT_TRUE(requests("GET", "/api/sync/versions/").empty()) << "fetched into the other folder";
        EXPECT_EQ(state_of(*b), "error");
        EXPECT_NE(error_of(*b).find(b->mirrors.string()), std::string::npos) << error_of(*b);
        const auto pushed = sync_push_pass(*b->state, std::nullopt);
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error().code, k_root_replaced_code);
        EXPECT_TRUE(requests("POST", "/api/sync/commit").empty()) << "sent from the other folder";
        EXPECT_TRUE(requests("PUT", "/api/sync/blocks/").empty()) << "sent from the other folder";

        // The user picks the folder there anew: it is the mirror root from then on, at the next start too.
        // (A mirror root that is a link is never written through.)
        if (k.put == Put::Link) continue;
        const device::SyncEnv env = env_of(*b);
        const std::vector<MirrorCfg> mirrors = b->state->with([](SyncRecord& r) { return r.config.mirrors; });
        ASSERT_TRUE(device::sync_set_mirrors(env, mirrors, b->mirrors.string()));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        EXPECT_EQ(test::read_text(b->mirror_of(*a) / "y.txt"), "y");
        EXPECT_EQ(test::read_text(other_now / "id_key"), "not for the copies");
        start_again(*b, m_http, service().base_url());
        test::write_text(a->docs / "z.txt", "z");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        EXPECT_EQ(test::read_text(b->mirror_of(*a) / "z.txt"), "z");
        EXPECT_EQ(state_of(*b), "idle") << error_of(*b);
    }
}

// The service's changes wait for an own root whose path leads to another folder: the status says the
// error is that root's alone, and its entry in "rootErrors" counts what waits for it, so that the Sync
// screen shows it on that root's row and the other rows their own state. A change of another root that
// waits for a reason of its own (a folder in the way) makes the error every root's again, named by that
// change. Once the root's folder is back and everything is applied the status names no root.
TEST_F(SyncPasses, PullChangesWaitingForAReplacedRootAreThatRootsAlone) {
    for (const bool other_root_waits : {false, true}) {
        SCOPED_TRACE(other_root_waits ? "a change of the other root waits too" : "only the replaced root's changes wait");
        reset_service();
        test::ManualClock clock;
        auto a = engine("laptop", &clock, {"Work"});
        const stdfs::path work = a->base / "Work";
        test::write_text(a->docs / "a.txt", "mine");
        test::write_text(work / "w.txt", "work");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        json change = node_at(nodes(), "Docs/a.txt");
        change["authorDeviceId"] = a->id + 1000;
        feed(change, "Docs/new1.txt", 90001);
        feed(change, "Docs/new2.txt", 90002);
        if (other_root_waits) {
            feed(change, "Work/blocked.txt", 90003);
            stdfs::create_directories(work / "blocked.txt");
        }
        const stdfs::path other = a->base / "private";
        test::write_text(other / "id_key", "not for the cloud");
        const FolderSwap swap{a->docs, other, a->base / "Docs.away", Put::Link};
        swap.put();

        (void)sync_pull_pass(*a->state);
        auto status = [&] { return a->state->with([](SyncRecord& r) { return status_json(r.status); }); };
        const nlohmann::ordered_json waiting = status();
        EXPECT_EQ(waiting["state"], "error") << waiting.dump();
        ASSERT_TRUE(waiting.contains("rootErrors")) << waiting.dump();
        ASSERT_EQ(waiting["rootErrors"].size(), 1u) << waiting.dump();
        EXPECT_EQ(waiting["rootErrors"][0]["localPath"], a->docs.string());
        const std::string root_text = waiting["rootErrors"][0]["error"].get<std::string>();
        EXPECT_TRUE(root_text.starts_with("Sunucudan çekme: 2 dosya uygulanamadı: Eşitlenen klasörün yerinde başka bir klasör var"))
            << root_text;
        EXPECT_FALSE(waiting["rootErrors"][0].contains("mirrorRoot"));
        const std::string error = waiting["error"].get<std::string>();
        if (other_root_waits) {
            EXPECT_FALSE(waiting.contains("errorOfRoots")) << waiting.dump();
            EXPECT_TRUE(error.starts_with("Sunucudan çekme: 3 dosya uygulanamadı: Work/blocked.txt")) << error;
        } else {
            EXPECT_EQ(waiting.value("errorOfRoots", false), true) << waiting.dump();
            EXPECT_TRUE(error.starts_with("Sunucudan çekme: 2 dosya uygulanamadı: Eşitlenen klasörün")) << error;
        }

        swap.undo();
        if (other_root_waits) stdfs::remove(work / "blocked.txt");
        clock.advance(pull_retry_delay(1) + 1s);
        ASSERT_TRUE(sync_pull_pass(*a->state));
        EXPECT_EQ(test::read_text(a->docs / "new2.txt"), "mine");
        const nlohmann::ordered_json applied = status();
        EXPECT_EQ(applied["state"], "idle") << applied.dump();
        EXPECT_FALSE(applied.contains("rootErrors")) << applied.dump();
        EXPECT_FALSE(applied.contains("errorOfRoots")) << applied.dump();
    }
}

// At the start a root whose marker holds a token is told by the token alone: the same token in a folder
// of another inode (a file system that numbers its inodes anew at each mount) is the root, and another
// token in the folder of the same inode is not.
TEST_F(SyncPasses, RootWithItsMarkerTokenIsToldByTheTokenAloneAtStart) {
    struct Case {
        const char* name;
        bool other_inode;
        bool other_token;
        bool taken;
    };
    for (const Case& k : {Case{"the same token, another inode", true, false, true},
                          Case{"another token, the same inode", false, true, false}}) {
        SCOPED_TRACE(k.name);
        reset_service();
        auto a = engine("laptop");
        test::write_text(a->docs / "a.txt", "mine");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        const std::string token = test::read_text(a->docs / k_root_marker);
        a->state->with([&](SyncRecord& r) {
            RootIdentity& kept = r.config.root_identities[a->docs.string()];
            ASSERT_EQ(kept.marker, token);
            if (k.other_inode) kept.inode += 1000;
            ASSERT_TRUE(a->state->save_config_locked(r));
        });
        if (k.other_token) {
            std::string other = token;
            other[0] = other[0] == 'a' ? 'b' : 'a';
            test::write_text(a->docs / k_root_marker, other);
        }
        test::write_text(a->docs / "b.txt", "new");

        start_again(*a, m_http, service().base_url());
        service().clear_requests();
        const auto pushed = sync_push_pass(*a->state, std::nullopt);
        if (k.taken) {
            ASSERT_TRUE(pushed) << pushed.error().text();
            EXPECT_EQ(live_paths(nodes()), (std::set<std::string>{"Docs/a.txt", "Docs/b.txt"}));
            continue;
        }
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error().code, k_root_replaced_code);
        EXPECT_TRUE(requests("POST", "/api/sync/commit").empty());
        EXPECT_EQ(live_paths(nodes()), std::set<std::string>{"Docs/a.txt"});
    }
}

// A folder of the copies inside the mirror root (a mirrored device's folder, or a share owner's) is
// swapped for a link to another folder of the user's: the pull writes no copy through it (the copies'
// folders are opened from the mirror root with no link followed), and once the folder is back the copy
// is brought up to date there.
TEST_F(SyncPasses, CopyFolderInsideTheMirrorRootSwappedForALinkGetsNoCopyThroughIt) {
    struct Case {
        const char* name;
        bool share;
    };
    for (const Case& k : {Case{"a mirrored device's folder", false}, Case{"a share owner's folder", true}}) {
        SCOPED_TRACE(k.name);
        reset_service();
        test::ManualClock clock;
        auto a = engine("laptop");
        auto b = engine("desktop", &clock);
        if (k.share) {
            b->state->with([&](SyncRecord& r) {
                r.config.share_mirrors.push_back(ShareMirrorCfg{1, "ayse", a->id, "tablet", "Docs", "dir", "rw", true});
            });
        } else {
            mirror(*b, *a);
        }
        const stdfs::path swapped = b->mirrors / (k.share ? "ayse" : "laptop");
        const stdfs::path copy = b->mirrors / (k.share ? "ayse/tablet/Docs" : "laptop/Docs");
        test::write_text(a->docs / "x.txt", "x");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        ASSERT_EQ(test::read_text(copy / "x.txt"), "x");

        const stdfs::path other = b->base / "private";
        test::write_text(other / "id_key", "not for the copies");
        const std::set<std::string> other_tree = tree_of(other);
        const FolderSwap swap{swapped, other, b->base / "copies.away", Put::Link};
        swap.put();
        test::write_text(a->docs / "y.txt", "y");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        (void)sync_pull_pass(*b->state);
        EXPECT_EQ(tree_of(other), other_tree) << "written through the link";
        EXPECT_EQ(state_of(*b), "error");

        swap.undo();
        clock.advance(k_pull_retry_max + 1s);
        ASSERT_TRUE(sync_pull_pass(*b->state));
        EXPECT_EQ(test::read_text(copy / "x.txt"), "x");
        EXPECT_EQ(test::read_text(copy / "y.txt"), "y");
        EXPECT_EQ(tree_of(other), other_tree);
        EXPECT_EQ(state_of(*b), "idle") << error_of(*b);
    }
}

// The push of this device's edits in another device's copy reads the copy's folder as reached from the
// mirror root with no link followed: a link put in place of the device's folder, to another folder of
// the user's holding a folder of the copy's name, sends nothing of it (and takes none of the copy's rows
// for deletions); the push says the copy's path leads elsewhere, and goes on once the folder is back.
TEST_F(SyncPasses, CopyFolderInsideTheMirrorRootSwappedForALinkIsNotPushed) {
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "x.txt", "x");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const stdfs::path other = b->base / "private";
    test::write_text(other / "Docs/secret.txt", "not for the cloud");
    const stdfs::path swapped = b->mirrors / a->slug;
    const FolderSwap swap{swapped, other, b->base / "laptop.away", Put::Link};
    swap.put();
    service().clear_requests();
    const auto pushed = sync_push_pass(*b->state, std::nullopt);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().code, k_root_replaced_code);
    EXPECT_NE(pushed.error().text().find((swapped / "Docs").string()), std::string::npos) << pushed.error().text();
    EXPECT_TRUE(requests("PUT", "/api/sync/blocks/").empty()) << "sent from the other folder";
    EXPECT_TRUE(requests("POST", "/api/sync/commit").empty()) << "sent from the other folder";
    EXPECT_EQ(live_paths(nodes()), std::set<std::string>{"Docs/x.txt"});

    swap.undo();
    test::write_text(swapped / "Docs/edited.txt", "made in the copy");
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    EXPECT_EQ(live_paths(nodes()), (std::set<std::string>{"Docs/x.txt", "Docs/edited.txt"}));
}

}  // namespace
}  // namespace velorn::core::sync::passes
