// This file is in every test executable: only test files mark one as having service tests.
#define VELORN_SERVICE_FIXTURE_SOURCE
#include "tests/support/service_fixture.hpp"

#include "core/src/net/http.hpp"
#include "core/src/net/service_address.hpp"
#include "core/src/net/service_http.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "core/src/base/json_strict.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/standin_fork.hpp"

namespace velorn::test {
namespace {

constexpr auto k_ready_wait = std::chrono::seconds(30);
constexpr auto k_stop_grace = std::chrono::seconds(5);

std::filesystem::path standin_script() {
    return std::filesystem::path(VELORN_SOURCE_DIR) / "tests" / "service" / "standin.py";
}

Result<std::filesystem::path> make_state_dir() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / "velorn-standin-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return fail(Error::from_errno(errno));
    return std::filesystem::path(templ);
}

void remove_dir(const std::filesystem::path& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

const std::string* string_field(const nlohmann::json& line, const char* key) {
    const auto it = line.find(key);
    return it != line.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The run's fork server, read once: a test may change the environment later.
const std::string& run_fork_socket() {
    static const std::string socket = [] {
        const char* value = std::getenv(k_standin_fork_variable);
        return std::string(value ? value : "");
    }();
    return socket;
}

Result<std::unique_ptr<ChildProcess>> spawn_standin(const std::vector<std::string>& args) {
    // -B: no bytecode in the source tree; -E -s: only Debian's own modules, whatever the environment.
    std::vector<std::string> argv = {k_standin_python, "-B", "-E", "-s", standin_script().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess::spawn(argv);
}

// Starts the interpreter on the stand-in, or forks it from `fork_socket`'s server. A server that failed
// once is not asked again by this process.
Result<std::unique_ptr<ChildProcess>> start_process(const std::string& fork_socket,
                                                    const std::vector<std::string>& args) {
    static std::mutex failed_lock;
    static std::set<std::string> failed;
    if (!fork_socket.empty()) {
        bool known_failed;
        {
            const std::lock_guard lock(failed_lock);
            known_failed = failed.contains(fork_socket);
        }
        if (!known_failed) {
            auto forked = fork_standin(fork_socket, args);
            if (forked) return forked;
            // Such a thread starts its own; another may still be served.
            if (forked.error().code == k_standin_fork_elsewhere) return spawn_standin(args);
            bool first;
            {
                const std::lock_guard lock(failed_lock);
                first = failed.insert(fork_socket).second;
            }
            if (first) {
                std::fprintf(stderr, "stand-in: its fork server cannot start one (%s); starting %s instead\n",
                             forked.error().text().c_str(), k_standin_python);
            }
        }
    }
    return spawn_standin(args);
}

}  // namespace

StandInService::~StandInService() {
    if (m_process) m_process->stop(k_stop_grace);
    remove_dir(m_state_dir);
}

Result<std::unique_ptr<StandInService>> StandInService::start() {
    return start(StandInStart{.fork_socket = run_fork_socket(), .extra_args = {}});
}

pid_t StandInService::pid() const { return m_process->pid(); }

Result<std::unique_ptr<StandInService>> StandInService::start(const StandInStart& how) {
    if (::access(k_standin_python, X_OK) != 0) {
        return fail("standin_unavailable", fmt::format("{} is not installed", k_standin_python));
    }
    std::unique_ptr<StandInService> service(new StandInService());
    service->m_state_dir = VL_TRY(make_state_dir());

    std::vector<std::string> args = {"--host", "127.0.0.1", "--port", "0", "--domain", k_standin_domain,
                                     "--state-dir", service->m_state_dir.string(), "--exit-with-stdin"};
    args.insert(args.end(), how.extra_args.begin(), how.extra_args.end());
    auto process = start_process(how.fork_socket, args);
    if (!process) return fail("standin_failed", process.error().text());
    service->m_process = std::move(*process);

    auto line = service->m_process->read_line(k_ready_wait);
    if (!line) {
        return fail("standin_failed",
                    fmt::format("the stand-in did not report ready ({}); its standard error is above",
                                line.error().text()));
    }
    auto ready = parse_json(*line);
    if (!ready || !ready->is_object()) {
        return fail("standin_failed", fmt::format("unexpected ready line: {}", *line));
    }
    if (const std::string* error = string_field(*ready, "error")) {
        const std::string* detail = string_field(*ready, "detail");
        const std::string text = fmt::format("{}: {}", *error, detail ? *detail : "");
        if (*error == "missing_module") {
            return fail("standin_unavailable", fmt::format("{} lacks a module: {}", k_standin_python, text));
        }
        return fail("standin_failed", text);
    }
    const auto port = ready->find("port");
    const std::string* ca = string_field(*ready, "ca");
    const std::string* domain = string_field(*ready, "domain");
    const std::string* base_url = string_field(*ready, "baseUrl");
    if (port == ready->end() || !port->is_number_integer() || !ca || !domain || !base_url) {
        return fail("standin_failed", fmt::format("incomplete ready line: {}", *line));
    }
    service->m_port = port->get<int>();
    service->m_ca_file = *ca;
    service->m_domain = *domain;
    service->m_base_url = *base_url;
    return service;
}

std::string StandInService::curl_resolve_entry() const {
    return fmt::format("{}:{}:127.0.0.1", m_domain, m_port);
}

Result<std::shared_ptr<core::net::HttpClient>> StandInService::client() const {
    auto made = core::net::make_http_client(
        core::net::HttpClientOptions{m_ca_file, {curl_resolve_entry()}, "velorn-test", 6});
    if (!made) return std::unexpected(made.error());
    return std::shared_ptr<core::net::HttpClient>(std::move(*made));
}

HttpsRequest StandInService::prepare(std::string method, const std::string& path) const {
    HttpsRequest request;
    request.method = std::move(method);
    request.url = m_base_url + path;
    request.ca_file = m_ca_file;
    request.resolve = {curl_resolve_entry()};
    return request;
}

Result<HttpsReply> StandInService::call(std::string method, const std::string& path,
                                        const std::string& json_body) const {
    HttpsRequest request = prepare(std::move(method), path);
    if (!json_body.empty()) {
        request.body = json_body;
        request.headers.push_back("Content-Type: application/json");
    }
    return https_request(request);
}

Result<HttpsReply> StandInService::control(std::string method, const std::string& path,
                                           const std::string& body) const {
    auto reply = call(method, path, body);
    if (!reply) return reply;
    if (reply->status != 200) {
        return fail("standin_control",
                    fmt::format("{} {}: status {}: {}", method, path, reply->status, reply->body));
    }
    return reply;
}

nlohmann::json StandInService::requests() const {
    auto reply = control("GET", "/__test/requests", {});
    if (!reply) {
        ADD_FAILURE() << "stand-in request log: " << reply.error().text();
        return nlohmann::json::array();
    }
    auto log = parse_json(reply->body);
    if (!log || !log->is_array()) {
        ADD_FAILURE() << "stand-in request log is not a JSON list: " << reply->body;
        return nlohmann::json::array();
    }
    return std::move(*log);
}

void StandInService::clear_requests() const {
    if (auto r = control("DELETE", "/__test/requests", {}); !r) ADD_FAILURE() << r.error().text();
}

void StandInService::set_faults(const nlohmann::json& rules) const {
    if (auto r = control("POST", "/__test/faults", rules.dump()); !r) ADD_FAILURE() << r.error().text();
}

void StandInService::clear_faults() const {
    if (auto r = control("DELETE", "/__test/faults", {}); !r) ADD_FAILURE() << r.error().text();
}

void StandInService::release_delays() const {
    if (auto r = control("POST", "/__test/faults/release", {}); !r) ADD_FAILURE() << r.error().text();
}

void StandInService::reset() const {
    if (auto r = control("POST", "/__test/reset", {}); !r) ADD_FAILURE() << r.error().text();
}

void StandInService::add_users(const nlohmann::json& users) const {
    if (auto r = control("POST", "/__test/users", users.dump()); !r) ADD_FAILURE() << r.error().text();
}

namespace {

// A test process exits with the fallback core runtime's threads still running, and a client the last
// test released frees its TLS state on one of them: OpenSSL must not tear itself down at exit under
// that thread (a crash or a corrupted heap at exit). Runs before main, before OpenSSL's first use.
[[maybe_unused]] const bool k_openssl_kept_at_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// One stand-in for the whole test process, started before its first test and stopped at exit.
struct ProcessStandIn {
    std::unique_ptr<StandInService> service;
    std::optional<Error> start_error;
    bool tried = false;
};

ProcessStandIn& process_standin() {
    static ProcessStandIn standin;
    if (!standin.tried) {
        standin.tried = true;
        auto started = StandInService::start();
        if (started) {
            standin.service = std::move(*started);
            // The process's service client is made once, with the first options set: this stand-in's.
            core::net::set_service_http_options({.extra_ca_file = standin.service->ca_file(),
                                                 .resolve = {standin.service->curl_resolve_entry()}});
            // The engines and clients under test trust the stand-in's domain as the service's own.
            if (auto address = core::net::service_address_from_url(standin.service->base_url())) {
                core::net::set_service_address(*address);
            }
        } else {
            standin.start_error = started.error();
        }
    }
    return standin;
}

std::atomic<bool>& service_tests_linked() {
    static std::atomic<bool> linked{false};
    return linked;
}

// Started before the first test when several run in one process of an executable with service tests,
// so that no other test makes the process's service client first. A service test that runs alone
// starts it from its SetUpTestSuite; other executables and lone other tests never pay for it.
class StandInEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        if (service_tests_linked() && ::testing::UnitTest::GetInstance()->test_to_run_count() > 1)
            process_standin();
    }
};

[[maybe_unused]] const auto* const k_standin_environment =
    ::testing::AddGlobalTestEnvironment(new StandInEnvironment);

}  // namespace

bool note_service_tests() {
    service_tests_linked() = true;
    return true;
}

StandInService* ServiceTest::s_service = nullptr;
std::optional<Error> ServiceTest::s_start_error;

void ServiceTest::SetUpTestSuite() {
    ProcessStandIn& standin = process_standin();
    s_service = standin.service.get();
    s_start_error = standin.start_error;
}

void ServiceTest::TearDownTestSuite() {
    s_service = nullptr;
    s_start_error.reset();
}

void ServiceTest::SetUp() {
    if (s_start_error) {
        if (s_start_error->code == "standin_unavailable") GTEST_SKIP() << s_start_error->text();
        GTEST_FAIL() << "stand-in service: " << s_start_error->text();
    }
    ASSERT_TRUE(s_service) << "stand-in service not started";
    s_service->reset();  // state, callers, fault rules and log: each test starts from an empty service
}

}  // namespace velorn::test
