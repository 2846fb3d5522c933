#include "tests/program_remote/remote_fixture.hpp"

#include <cstdlib>
#include <fstream>

#include "app/src/lib/app.hpp"
#include "app/src/link/identity_keys.hpp"
#include "app/src/programs/ui/port_file.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/sync/state.hpp"

namespace velorn::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json bridge_member() {
    return json::parse(R"({"source":"service","protocol":"jsonl-v1","transport":"unix","path":"runtime:notes.sock",
        "methods":[{"name":"list","readOnly":true,"remote":true},{"name":"put","readOnly":false,"remote":true},
                   {"name":"secret","readOnly":true},{"name":"slow","readOnly":true,"remote":true}]})");
}

}  // namespace

void RemoteFixture::SetUp() {
    ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    service().reset();
    service().add_users(json{{"token", k_token}, {"userId", k_user}});
    const json a = control("POST", "/__test/sync/devices", json{{"userId", k_user}, {"slug", "desk"}, {"name", "Desk"}});
    const json b = control("POST", "/__test/sync/devices", json{{"userId", k_user}, {"slug", "lap"}, {"name", "Lap"}});
    m_a = a["id"].get<std::int64_t>();
    m_b = b["id"].get<std::int64_t>();
    m_key_a = a["key"].get<std::string>();
    m_key_b = b["key"].get<std::string>();
    control("POST", "/__test/program-remote/methods", json{{"programId", k_program}, {"methods", {"list", "put", "slow"}}});
    control("POST", "/__test/program-remote/methods", json{{"programId", k_part_program}, {"methods", {"list"}}});

    // The program: a Python of its own in its install folder, found through its desktop entry.
    const fs::path folder = fs::canonical(m_apps.path()) / "notes";
    fs::create_directories(folder);
    fs::copy_file(fs::canonical("/usr/bin/python3"), folder / "python");
    fs::copy_file(fs::path(VELORN_SOURCE_DIR) / "tests/program_bridge/fake_bridge.py", folder / "fake_bridge.py");
    const fs::path apps = m_home.data_home() / "applications";
    fs::create_directories(apps);
    std::ofstream(apps / "acme.notes.desktop") << "[Desktop Entry]\nType=Application\nName=Notes\nExec="
                                                << (folder / "python").string() << "\nPath=" << folder.string() << "\n";
    // The second program: started by the application as its background part when a command needs it.
    const fs::path part = fs::canonical(m_apps.path()) / "sync";
    fs::create_directories(part);
    fs::copy_file(fs::canonical("/usr/bin/python3"), part / "python");
    fs::copy_file(fs::path(VELORN_SOURCE_DIR) / "tests/program_bridge/fake_bridge.py", part / "fake_bridge.py");
    std::ofstream(apps / "acme.sync.desktop") << "[Desktop Entry]\nType=Application\nName=Sync\nExec="
                                               << (part / "python").string() << "\nPath=" << part.string() << "\n";
    const auto run = app::programs::ui::program_run_dir();
    ASSERT_TRUE(run);
    m_part_json = json{{"id", k_part_program},
                       {"version", "1.0"},
                       {"platform", "linux-appimage"},
                       {"installedAt", 1},
                       {"launch", {{"os", "linux"}, {"desktopId", "acme.sync.desktop"}}},
                       {"background", {{"args", {"fake_bridge.py", "--port-file", (*run / "sync.json").string(), "--log",
                                                 (m_apps.path() / "part.log").string(), "--reply", m_part_reply}},
                                       {"persist", false}}},
                       {"bridge", json::parse(R"({"source":"background","protocol":"jsonl-v1","transport":"http",
                            "portFile":"sync.json","handshake":"env","methods":[{"name":"list","readOnly":true,"remote":true}]})")}};
    auto child = ChildProcess::spawn({(folder / "python").string(), (folder / "fake_bridge.py").string(), "--unix",
                                      (*run / "notes.sock").string(), "--log", (m_apps.path() / "log").string(),
                                      "--reply", "echo"});
    ASSERT_TRUE(child);
    m_bridge = std::move(*child);
    ASSERT_EQ(m_bridge->read_line(std::chrono::seconds(20)).value_or("-"), "ready");

    auto http = service().client();
    ASSERT_TRUE(http) << http.error().text();
    std::shared_ptr<core::net::HttpClient> shared = *http;
    AppHarness::Options options;
    options.before_setup = [this, shared](app::lib::App& app) {
        // No KVM identity key here: the signed-in device's capability publisher would otherwise ask
        // the session's key store for it, and one that prompts (or never answers) holds every case's
        // shutdown for the publisher's stop bound.
        app.states().manage(app::link::DeviceIdentityKeys::start({.clock = &app.clock()}));
        app::sync::SyncFeature::Options o;
        o.state.http = shared;
        o.state.service_domain = "velorn.test";
        o.state.emit = [](std::string_view, const nlohmann::ordered_json&) {};
        o.app_data_dir = app.dirs().data;
        auto feature = std::make_shared<app::sync::SyncFeature>(std::move(o));
        feature->state().with([&](core::sync::SyncRecord& r) {
            r.folder = app.dirs().data / "sync" / "u31";
            r.api_base = service().base_url();
            r.session_token.assign(k_token);
            r.config.device_id = m_a;
            r.config.device_key = m_key_a;
            r.config.name = "Desk";
        });
        app.states().manage(feature);
        const fs::path programs = app.dirs().data / "programs";
        fs::create_directories(programs);
        json rec = {{"id", k_program},
                    {"version", "1.0"},
                    {"platform", "linux-appimage"},
                    {"installedAt", 1},
                    {"name", "Notes"},
                    {"launch", {{"os", "linux"}, {"desktopId", "acme.notes.desktop"}}},
                    {"bridge", bridge_member()}};
        std::ofstream(programs / "installed.json")
            << json({{"programs", {{k_program, rec}, {k_part_program, m_part_json}}}}).dump();
        // The user allowed the second program's background part; it is not switched on.
        std::ofstream(programs / "runtime.json") << json({{"bgOk", {k_part_program}}}).dump();
    };
    m_harness = std::make_unique<AppHarness>(std::move(options));
}

void RemoteFixture::TearDown() {
    m_harness.reset();
    m_bridge.reset();
    ServiceTest::TearDown();
}

json RemoteFixture::control(const std::string& method, const std::string& path, const json& body) {
    auto reply = service().call(method, path, body.is_null() ? std::string() : body.dump());
    EXPECT_TRUE(reply) << path;
    if (!reply) return nullptr;
    EXPECT_EQ(reply->status, 200) << path << " " << reply->body;
    return json::parse(reply->body, nullptr, false);
}

HttpsReply RemoteFixture::as_device(std::int64_t device, const std::string& method, const std::string& path,
                                    const json& body, std::chrono::milliseconds timeout) {
    auto req = service().prepare(method, path);
    req.headers.push_back(std::string("Authorization: Bearer ") + k_token);
    req.headers.push_back("X-Sync-Device: " + std::to_string(device));
    req.headers.push_back("X-Sync-Key: " + (device == m_a ? m_key_a : m_key_b));
    if (!body.is_null()) {
        req.headers.push_back("Content-Type: application/json");
        req.body = body.dump();
    }
    req.timeout = timeout;
    auto reply = https_request(req);
    EXPECT_TRUE(reply) << path;
    return reply ? *reply : HttpsReply{};
}

FilesFull::FilesFull() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &m_xfsz);
    ::getrlimit(RLIMIT_FSIZE, &m_was);
    const rlimit small{8, m_was.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
}

FilesFull::~FilesFull() {
    ::setrlimit(RLIMIT_FSIZE, &m_was);
    ::sigaction(SIGXFSZ, &m_xfsz, nullptr);
}

void RemoteFixture::service_enable(std::int64_t device, bool on, const std::string& program) {
    const auto r = as_device(device, "PUT", "/api/devices/" + std::to_string(device) + "/program-remote/" + program,
                             json{{"enabled", on}});
    EXPECT_EQ(r.status, 200) << r.body;
}

void RemoteFixture::local_allow(std::int64_t device, const std::vector<std::string>& programs) {
    std::ofstream(m_harness->app().dirs().data / "program_remote_local.json")
        << json({{"deviceId", device}, {"programs", programs}}).dump();
}

json RemoteFixture::call(const std::string& command, const json& args, bool* resolved, const std::string& label) {
    const auto a = m_harness->call(command, args.dump(), label);
    if (resolved) *resolved = a.resolved;
    return json::parse(a.json, nullptr, false);
}

std::vector<std::string> RemoteFixture::part_lines() const {
    std::ifstream in(m_apps.path() / "part.log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::vector<std::string> RemoteFixture::bridge_lines() const {
    std::ifstream in(m_apps.path() / "log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

}  // namespace velorn::test
