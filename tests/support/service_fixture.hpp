#pragma once
// The local stand-in of the online service (tests/service/standin.py) for tests: started on a free
// loopback port with a per-run test CA, and reached through curl's resolve entry for its domain.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "tests/support/https_request.hpp"

namespace velorn::core::net {
class HttpClient;
}

namespace velorn::test {

class ChildProcess;

inline constexpr const char* k_standin_domain = "api.velorn.test";
inline constexpr const char* k_standin_python = "/usr/bin/python3";

// How a stand-in is started.
struct StandInStart {
    // The socket of a fork server (tests/service/standin_fork.py) to start it; empty: the interpreter is
    // started for it. A server that is gone or refuses is said once on standard error, then the
    // interpreter is started.
    std::string fork_socket;
    std::vector<std::string> extra_args;  // after the fixture's own arguments (later ones win)
};

class StandInService {
public:
    StandInService(const StandInService&) = delete;
    StandInService& operator=(const StandInService&) = delete;
    // Stops the service (SIGTERM, a bounded wait, then SIGKILL) and removes its state folder.
    ~StandInService();

    // Starts the stand-in and waits (bounded) until it listens. Errors: "standin_unavailable" when
    // this machine lacks the interpreter or its modules (tests skip), "standin_failed" otherwise.
    // Without arguments through the run's fork server when VELORN_STANDIN_FORK names one.
    static Result<std::unique_ptr<StandInService>> start();
    static Result<std::unique_ptr<StandInService>> start(const StandInStart& how);

    const std::string& base_url() const { return m_base_url; }  // "https://api.velorn.test:PORT"
    const std::string& domain() const { return m_domain; }
    int port() const { return m_port; }
    const std::string& ca_file() const { return m_ca_file; }  // the per-run CA, PEM
    const std::filesystem::path& state_dir() const { return m_state_dir; }
    pid_t pid() const;
    // For CURLOPT_RESOLVE: "api.velorn.test:PORT:127.0.0.1".
    std::string curl_resolve_entry() const;
    // A client of the project's own that trusts this stand-in's CA and reaches its domain here.
    Result<std::shared_ptr<core::net::HttpClient>> client() const;

    // A request to `path` on the service, trusting its CA and resolving its domain to loopback.
    HttpsRequest prepare(std::string method, const std::string& path) const;
    // Sends `json_body` (when not empty) as application/json.
    Result<HttpsReply> call(std::string method, const std::string& path,
                            const std::string& json_body = {}) const;

    // Test controls. A failing control call is reported as a test failure.
    nlohmann::json requests() const;  // every request since the last clear, oldest first
    void clear_requests() const;
    void set_faults(const nlohmann::json& rules) const;  // replaces all rules; one rule or a list
    void clear_faults() const;
    void release_delays() const;  // delays under way end now; later requests are delayed again
    void reset() const;                                 // area state, callers, rules and log back to empty
    void add_users(const nlohmann::json& users) const;  // {"token", "userId"} / {"device", "key", "userId"}

private:
    StandInService() = default;
    Result<HttpsReply> control(std::string method, const std::string& path, const std::string& body) const;

    std::unique_ptr<ChildProcess> m_process;
    std::filesystem::path m_state_dir;
    std::string m_base_url;
    std::string m_domain;
    std::string m_ca_file;
    int m_port = 0;
};

// Records that this executable has tests using the stand-in: each file that includes this header does.
bool note_service_tests();
#ifndef VELORN_SERVICE_FIXTURE_SOURCE
namespace {
[[maybe_unused]] const bool k_service_tests_linked = note_service_tests();
}  // namespace
#endif

// One stand-in per test process, reset before each test (state, callers, fault rules, log). Tests skip
// when the machine cannot run it. A derived SetUp() calls ServiceTest::SetUp() first and returns when
// IsSkipped() or HasFatalFailure().
class ServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static StandInService& service() { return *s_service; }

private:
    static StandInService* s_service;  // owned by the process-wide holder
    static std::optional<Error> s_start_error;
};

}  // namespace velorn::test
