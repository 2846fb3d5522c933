#include "tests/sync/passes_fixture.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/src/sync/config.hpp"

namespace velorn::core::sync::passes {

using namespace std::chrono_literals;

std::unique_ptr<IndexDb> Engine::index() { return std::move(IndexDb::open(base / "state").value()); }

void SyncPasses::SetUp() {
    ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    reset_service();
    auto http = service().client();
    ASSERT_TRUE(http) << http.error().text();
    m_http = *http;
}

void SyncPasses::reset_service() {
    service().reset();
    service().add_users(json{{"token", k_token}, {"userId", k_user}});
}

std::unique_ptr<Engine> SyncPasses::engine(const std::string& slug, const Clock* clock,
                                           const std::vector<std::string>& more_roots) {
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

void SyncPasses::mirror(Engine& e, const Engine& other) {
    e.state->with([&](SyncRecord& r) { r.config.mirrors.push_back(MirrorCfg{other.id, "", true}); });
}

std::pair<std::unique_ptr<Engine>, std::unique_ptr<Engine>> SyncPasses::laptop_and_desktop(const Clock* desktop_clock) {
    auto a = engine("laptop");
    auto b = engine("desktop", desktop_clock);
    mirror(*b, *a);
    return {std::move(a), std::move(b)};
}

std::string SyncPasses::state_of(Engine& e) {
    return e.state->with([](SyncRecord& r) { return r.status.state; });
}

json SyncPasses::control(const std::string& method, const std::string& path, const json& body) {
    auto reply = service().call(method, path, body.is_null() ? std::string() : body.dump());
    EXPECT_TRUE(reply) << path;
    if (!reply) return nullptr;
    EXPECT_EQ(reply->status, 200) << path << " " << reply->body;
    return json::parse(reply->body, nullptr, false);
}

json SyncPasses::nodes() { return control("GET", "/__test/sync/nodes?userId=" + std::to_string(k_user)); }

void SyncPasses::feed(json change, const std::string& path, std::int64_t id) {
    change["path"] = path;
    change["id"] = id;
    control("POST", "/__test/sync/feed", json{{"userId", k_user}, {"change", change}});
}

std::vector<json> SyncPasses::requests(const std::string& method, const std::string& prefix) {
    std::vector<json> out;
    for (const auto& r : service().requests()) {
        if (r["method"] == method && r["path"].get<std::string>().starts_with(prefix)) out.push_back(r);
    }
    return out;
}

bool SyncPasses::wait_request(const std::string& method, const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (requests(method, prefix).empty()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);  // polling the log, not a wait on time
    }
    return true;
}

CaseInsensitiveMount::CaseInsensitiveMount(const stdfs::path& folder)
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

CaseInsensitiveMount::~CaseInsensitiveMount() {
    if (!m_child) return;
    ::umount2(m_folder.c_str(), MNT_DETACH);
    m_child->stop();
}

void CaseInsensitiveMount::break_folder(const std::string& rel) const {
    test::write_text(m_backing / rel / ".failing", "");
}

void CaseInsensitiveMount::hold_rename_in(const std::string& rel) {
    m_gate = m_backing / rel / ".holding";
    ASSERT_EQ(::mkfifo(m_gate.c_str(), 0600), 0);
}

void CaseInsensitiveMount::hold_read_in(const std::string& rel) {
    m_gate = m_backing / rel / ".holding-read";
    ASSERT_EQ(::mkfifo(m_gate.c_str(), 0600), 0);
}

void CaseInsensitiveMount::write_behind(const std::string& rel, const std::string& text) const {
    test::write_text(m_backing / rel, text);
}

bool CaseInsensitiveMount::rename_held(std::chrono::seconds limit) {
    auto line = m_child->read_line(limit);
    m_held = line && *line == "holding";
    return m_held;
}

void CaseInsensitiveMount::release_rename() {
    if (m_gate.empty()) return;
    if (m_held) {
        ::close(::open(m_gate.c_str(), O_WRONLY | O_CLOEXEC));
    } else {
        ::unlink(m_gate.c_str());
    }
    m_gate.clear();
    m_held = false;
}

std::set<std::string> names_in(const stdfs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : stdfs::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
}

}  // namespace velorn::core::sync::passes
