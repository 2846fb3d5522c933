// Stand-ins forked from the fork server (tests/service/standin_fork.py): each is a stand-in of its
// own, owned by the test that asked for it, and one that cannot be forked is started as before.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/src/base/json_strict.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/standin_fork.hpp"

namespace velorn::test::fork_cases {
namespace {

namespace fs = std::filesystem;

constexpr auto k_ready_wait = std::chrono::seconds(30);

// A fork server of the test's own, in a folder of its own; stopped (and its folder removed) with it.
struct ForkServer {
    TempDir dir;
    std::unique_ptr<ChildProcess> process;
    std::string socket;
    std::string unavailable;  // why this machine cannot run one, when it cannot
};

std::unique_ptr<ForkServer> start_fork_server() {
    auto server = std::make_unique<ForkServer>();
    if (::access(k_standin_python, X_OK) != 0) {
        server->unavailable = fmt::format("{} is not installed", k_standin_python);
        return server;
    }
    EXPECT_FALSE(server->dir.path().empty());
    const std::string socket = (server->dir.path() / "fork.sock").string();
    auto process = ChildProcess::spawn({k_standin_python, "-B", "-E", "-s",
                                        std::string(VELORN_SOURCE_DIR) + "/tests/service/standin_fork.py",
                                        "--socket", socket});
    EXPECT_TRUE(process) << process.error().text();
    if (!process) return server;
    server->process = std::move(*process);
    auto line = server->process->read_line(k_ready_wait);
    EXPECT_TRUE(line) << line.error().text();
    if (!line) return server;
    if (line->find("missing_module") != std::string::npos) {
        server->unavailable = *line;
        return server;
    }
    EXPECT_EQ(*line, fmt::format(R"({{"socket": "{}"}})", socket));
    server->socket = socket;
    return server;
}

#define FORK_SERVER_OR_SKIP(var)                                          \
    const auto var = start_fork_server();                                 \
    if (!var->unavailable.empty()) GTEST_SKIP() << var->unavailable;      \
    ASSERT_FALSE(var->socket.empty()) << "the fork server did not start"

// Whether `pid` is a child of this process (else it came from the fork server).
bool is_own_child(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// The public key of the certificate in `pem_file`, as DER.
std::string public_key_of(const std::string& pem_file) {
    std::FILE* file = std::fopen(pem_file.c_str(), "r");
    if (!file) return {};
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!cert) return {};
    std::string der;
    unsigned char* out = nullptr;
    const int n = i2d_PUBKEY(X509_get0_pubkey(cert), &out);
    if (n > 0) der.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    X509_free(cert);
    return der;
}

TEST(StandInFork, TwoChildrenGetTheirOwnPortCaKeysAndRequestLog) {
    FORK_SERVER_OR_SKIP(server);
    auto a = StandInService::start({.fork_socket = server->socket, .extra_args = {}});
    ASSERT_TRUE(a) << a.error().text();
    auto b = StandInService::start({.fork_socket = server->socket, .extra_args = {}});
    ASSERT_TRUE(b) << b.error().text();

    EXPECT_FALSE(is_own_child((*a)->pid()));
    EXPECT_FALSE(is_own_child((*b)->pid()));
    EXPECT_NE((*a)->pid(), (*b)->pid());
    EXPECT_NE((*a)->port(), (*b)->port());
    EXPECT_NE((*a)->ca_file(), (*b)->ca_file());
    // Each child's random numbers are its own: the CAs' keys differ.
    const std::string key_a = public_key_of((*a)->ca_file());
    const std::string key_b = public_key_of((*b)->ca_file());
    ASSERT_FALSE(key_a.empty());
    ASSERT_FALSE(key_b.empty());
    EXPECT_NE(key_a, key_b);

    auto health = (*a)->call("GET", "/api/health");
    ASSERT_TRUE(health) << health.error().text();
    EXPECT_EQ(health->status, 200);
    const nlohmann::json log_a = (*a)->requests();
    ASSERT_EQ(log_a.size(), 1u) << log_a.dump();
    EXPECT_EQ(log_a[0]["path"], "/api/health");
    EXPECT_EQ((*b)->requests(), nlohmann::json::array());
}

// A forked stand-in started by hand, with its ready line read.
std::unique_ptr<ChildProcess> forked_ready(const ForkServer& server, const fs::path& state,
                                           std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--state-dir", state.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = fork_standin(server.socket, args);
    EXPECT_TRUE(child) << child.error().text();
    if (!child) return nullptr;
    auto ready = (*child)->read_line(k_ready_wait);
    EXPECT_TRUE(ready) << ready.error().text();
    if (!ready) return nullptr;
    auto line = parse_json(*ready);
    EXPECT_TRUE(line && line->contains("port")) << *ready;
    return std::move(*child);
}

TEST(StandInFork, EndsWhenItsParentsPipeCloses) {
    FORK_SERVER_OR_SKIP(server);
    TempDir tmp;
    auto child = forked_ready(*server, tmp.path() / "state", {"--exit-with-stdin"});
    ASSERT_TRUE(child);

    child->close_input();
    const std::optional<int> ended = child->wait_exit(k_ready_wait);
    ASSERT_TRUE(ended) << "still running after its input closed";
    EXPECT_EQ(describe_exit(*ended), "exited with status 0");
}

TEST(StandInFork, EndsOnSignalsAsAStartedOneDoes) {
    FORK_SERVER_OR_SKIP(server);
    struct Case {
        int sig;
        const char* ended;
    };
    for (const Case& c : {Case{SIGTERM, "exited with status 0"}, Case{SIGINT, "exited with status 0"},
                          Case{SIGKILL, "killed by signal 9"}}) {
        SCOPED_TRACE(strsignal(c.sig));
        TempDir tmp;
        // Without --exit-with-stdin: only the signal ends it.
        auto child = forked_ready(*server, tmp.path() / "state");
        ASSERT_TRUE(child);
        ASSERT_EQ(::kill(child->pid(), c.sig), 0) << std::strerror(errno);
        const std::optional<int> ended = child->wait_exit(k_ready_wait);
        ASSERT_TRUE(ended) << "still running after the signal";
        EXPECT_EQ(describe_exit(*ended), c.ended);
    }
}

TEST(StandInFork, StopEndsItWithinTheGraceBySigterm) {
    FORK_SERVER_OR_SKIP(server);
    TempDir tmp;
    auto child = forked_ready(*server, tmp.path() / "state");
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    // A kill after the grace would end it "killed by signal 9".
    EXPECT_EQ(describe_exit(child->stop(std::chrono::seconds(10))), "exited with status 0");
    EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(StandInFork, AThreadInANetworkNamespaceOfItsOwnIsNotServed) {
    FORK_SERVER_OR_SKIP(server);
    TempDir tmp;
    std::optional<Result<std::unique_ptr<ChildProcess>>> asked;
    int unshared = 0;
    std::thread elsewhere([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            unshared = errno;
            return;
        }
        asked = fork_standin(server->socket, {"--state-dir", (tmp.path() / "state").string()});
    });
    elsewhere.join();
    if (unshared == EPERM) GTEST_SKIP() << "no right to make a network namespace";
    ASSERT_EQ(unshared, 0) << std::strerror(unshared);
    ASSERT_TRUE(asked);
    ASSERT_FALSE(*asked);
    EXPECT_EQ(asked->error().code, k_standin_fork_elsewhere);
    EXPECT_EQ(asked->error().detail, "the server is in another net namespace");
}

// A socket file nobody listens on: what a fork server that was killed leaves.
void leave_stale_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::close(fd);
}

TEST(StandInFork, AServerThatIsGoneMakesTheFixtureStartTheInterpreterAndSaySoOnce) {
    FORK_SERVER_OR_SKIP(server);
    const std::string stopped = server->socket;
    EXPECT_EQ(describe_exit(server->process->stop()), "exited with status 0");
    EXPECT_FALSE(fs::exists(stopped));
    TempDir tmp;
    const std::string stale = (tmp.path() / "stale.sock").string();
    leave_stale_socket(stale);

    for (const std::string& socket : {stopped, stale}) {
        SCOPED_TRACE(socket);
        ::testing::internal::CaptureStderr();
        auto first = StandInService::start({.fork_socket = socket, .extra_args = {}});
        auto second = StandInService::start({.fork_socket = socket, .extra_args = {}});
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(first) << first.error().text();
        ASSERT_TRUE(second) << second.error().text();
        EXPECT_TRUE(is_own_child((*first)->pid()));
        EXPECT_TRUE(is_own_child((*second)->pid()));
        auto health = (*first)->call("GET", "/api/health");
        ASSERT_TRUE(health) << health.error().text();
        EXPECT_EQ(health->status, 200);

        const std::string note = "stand-in: its fork server cannot start one";
        const auto at = said.find(note);
        ASSERT_NE(at, std::string::npos) << said;
        EXPECT_NE(said.find(socket, at), std::string::npos) << said;
        EXPECT_EQ(said.find(note, at + 1), std::string::npos) << "said more than once: " << said;
    }
}

TEST(StandInFork, AFailedStartReachesTheFixtureAsWithoutTheServer) {
    FORK_SERVER_OR_SKIP(server);
    // A port another socket holds.
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string held_port = std::to_string(ntohs(addr.sin_port));

    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* says;  // in the error's text
    };
    const Case cases[] = {
        {"port in use", {"--port", held_port}, "start_failed: "},
        {"bad argument", {"--host", "192.0.2.1"}, "exited with status 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto spawned = StandInService::start({.fork_socket = "", .extra_args = c.args});
        auto forked = StandInService::start({.fork_socket = server->socket, .extra_args = c.args});
        ASSERT_FALSE(spawned);
        ASSERT_FALSE(forked);
        EXPECT_EQ(spawned.error().code, "standin_failed");
        EXPECT_NE(spawned.error().text().find(c.says), std::string::npos) << spawned.error().text();
        EXPECT_EQ(forked.error(), spawned.error());
    }
    ::close(held);
}

}  // namespace
}  // namespace velorn::test::fork_cases
