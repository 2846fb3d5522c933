#pragma once
// Two engines (two devices of one user) with their push and pull passes against the stand-in service:
// the fixture of the sync pass tests.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/base/clock.hpp"
#include "core/src/net/http.hpp"
#include "core/src/sync/device/version_download.hpp"
#include "core/src/sync/index_db.hpp"
#include "core/src/sync/state.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/sync/sync_test_util.hpp"

namespace velorn::core::sync::passes {

namespace stdfs = std::filesystem;
using nlohmann::json;

inline constexpr std::int64_t k_user = 7;
inline constexpr const char* k_token = "token-of-user-7";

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
    std::unique_ptr<IndexDb> index();
};

// A gate that takes every folder as one the user picked, for the commands the page calls.
struct AnyFolder final : device::FolderGate {
    std::expected<stdfs::path, std::string> check_folder(std::string_view path) const override { return stdfs::path(path); }
    bool is_picked_folder(const stdfs::path&) const override { return true; }
};

// What the page's commands work with on `e`, through a gate that takes every folder.
inline device::SyncEnv env_of(Engine& e) {
    static const AnyFolder gate;
    return device::SyncEnv{*e.state, gate, e.base / "state"};
}

// The command that downloads one version, run on `e`: the version `node` names of device `device`'s
// file at `path`.
inline Result<stdfs::path> download_version(Engine& e, std::int64_t device, const std::string& path, const json& node) {
    return device::sync_download(env_of(e), device::DownloadArgs{device, path, node["versionId"].get<std::int64_t>(),
                                                                 node["hash"].get<std::string>()});
}

class SyncPasses : public velorn::test::ServiceTest {
protected:
    void SetUp() override;

    // The stand-in service as a case starts: the user and nothing else.
    void reset_service();
    // A device of the user with the root "Docs" (read-write, so the other devices may write into it).
    // `more_roots`: names of further folder roots beside "Docs" (folders of the same name under `base`).
    std::unique_ptr<Engine> engine(const std::string& slug, const Clock* clock = &SystemClock::instance(),
                                   const std::vector<std::string>& more_roots = {});
    // `e` keeps a copy of `other`'s whole tree.
    void mirror(Engine& e, const Engine& other);
    // A laptop and a desktop (on `desktop_clock`) that keeps a copy of the laptop's tree.
    std::pair<std::unique_ptr<Engine>, std::unique_ptr<Engine>> laptop_and_desktop(
        const Clock* desktop_clock = &SystemClock::instance());
    static std::string state_of(Engine& e);

    json control(const std::string& method, const std::string& path, const json& body = nullptr);
    json nodes();
    // Appends `change` to the feed as it stands, at `path` under node id `id`.
    void feed(json change, const std::string& path, std::int64_t id);
    std::vector<json> requests(const std::string& method, const std::string& prefix);
    // Whether the stand-in logged such a request within a minute (it logs a held one as it starts
    // holding it).
    bool wait_request(const std::string& method, const std::string& prefix);

    std::shared_ptr<net::HttpClient> m_http;
};

// A case-insensitive folder (as a memory card's or another system's file system): a FUSE file system
// of the tests mounted over `folder`, its files kept in a sibling folder. Skips the test where this
// machine cannot mount one.
class CaseInsensitiveMount {
public:
    explicit CaseInsensitiveMount(const stdfs::path& folder);
    ~CaseInsensitiveMount();
    // Why no folder could be mounted; empty once it is.
    const std::string& why() const { return m_why; }
    // From now on the folder `rel` of the mount fails as a broken disk does: EIO for its listing and
    // its names.
    void break_folder(const std::string& rel) const;
    // The next rename out of the folder `rel` of the mount waits, as on a slow disk, until released.
    void hold_rename_in(const std::string& rel);
    // The same for the next read of a file in the folder `rel` (rename_held and release_rename serve it).
    void hold_read_in(const std::string& rel);
    // The file `rel` of the mount, written past the mount (whose server a held call keeps busy).
    void write_behind(const std::string& rel, const std::string& text) const;
    // True once that rename waits; false when none came within `limit`.
    bool rename_held(std::chrono::seconds limit = std::chrono::seconds(30));
    // Lets the held rename go on; without one, no rename waits any more.
    void release_rename();

private:
    stdfs::path m_folder;
    stdfs::path m_backing;
    std::unique_ptr<velorn::test::ChildProcess> m_child;
    std::string m_why;
    stdfs::path m_gate;  // the pipe a held rename waits on
    bool m_held = false;
};

// The names directly in `folder`.
std::set<std::string> names_in(const stdfs::path& folder);

}  // namespace velorn::core::sync::passes
