// A remote TCP candidate on a network of this device's own: the test makes a network namespace (a
// veth end with 10.77.0.1, as a device on a LAN) and runs one process of itself in it, where two
// engines connect over that address. A candidate names where this end sends its checks; a TCP one
// would have it open a connection to whatever address and port the peer or the hub names (a server
// of this computer's or of its network) and write to it, so the link's connections hold no TCP
// ports: they neither listen on one nor dial one, and their pairs are UDP. On loopback alone the
// stack makes no TCP ports, which is why this runs on a network of its own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/link/rtc/rtc_peers.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/netns_pair.hpp"

namespace velorn::test::rtc {
namespace tcp_candidate_netns_test {

using namespace std::chrono_literals;

constexpr const char* k_role_env = "VELORN_RTC_NETNS_ROLE";

// A socket of the case's own on the namespace's address with a port the system chose.
struct OwnSocket {
    int fd = -1;
    std::uint16_t port = 0;
    explicit OwnSocket(int type) {
        fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        ::inet_pton(AF_INET, k_netns_first_address, &at.sin_addr);
        socklen_t len = sizeof at;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), len) != 0 ||
            (type == SOCK_STREAM && ::listen(fd, 8) != 0) ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            return;
        port = ntohs(at.sin_port);
    }
    ~OwnSocket() {
        if (fd >= 0) ::close(fd);
    }
    OwnSocket(const OwnSocket&) = delete;
    OwnSocket& operator=(const OwnSocket&) = delete;
    // Whether something is there (a datagram, a connection to accept) within `wait`.
    bool readable(std::chrono::milliseconds wait) const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && (p.revents & POLLIN) != 0;
    }
};

// The child's entry: runs only when the case below starts it in its namespace.
TEST(RtcNetnsDevice, DISABLED_TcpCandidate) {
    if (!std::getenv(k_role_env)) GTEST_SKIP() << "started by RtcNetns.ARemoteTcpCandidateIsNeverDialled only";
    std::string error;
    auto runtime = core::ctx::Runtime::start({"rtc-netns", 2, 4}, &error);
    ASSERT_TRUE(runtime) << error;
    // The namespace's veth end only: what a device on a LAN has.
    const lr::EngineOptions options{lr::Networks::WithoutLoopback, runtime->handle()};
    auto engine_a = lr::Engine::start(options);
    auto engine_b = lr::Engine::start(options);
    ASSERT_TRUE(engine_a && engine_b);
    {
        // The end of a's gathering: its TCP ports, were there any, come in the last of its phases,
        // and one dials each TCP candidate it has as it comes.
        auto gathered = std::make_shared<Received<bool>>();
        auto a = TestPeer::create(runtime->handle(), **engine_a, {}, true, [gathered](lr::PeerEvents& events) {
            events.on_candidate = [trickle = events.on_candidate, gathered](std::optional<lr::IceCandidate> c) {
                if (!c) gathered->push(true);
                trickle(std::move(c));
            };
        });
        auto b = TestPeer::create(runtime->handle(), **engine_b, {});
        // Neither learns the other's candidates: no UDP pair comes up, which would end a's gathering
        // before its TCP phase, as the checks of a slow or lossy path leave it running.
        a->withhold_candidates();
        b->withhold_candidates();
        a->open_channel({0, "vq0", lr::Delivery::Ordered});
        b->open_channel({0, "vq0", lr::Delivery::Ordered});
        OwnSocket server(SOCK_STREAM);
        ASSERT_NE(server.port, 0);
        ASSERT_TRUE(negotiate(*a, *b));
        for (const char* tcptype : {"passive", "so"})
            (void)run(runtime->handle(),
                      a->pc->add_remote_candidate(lr::IceCandidate{
                          "0", 0,
                          "candidate:8 1 tcp 1518280447 " + std::string(k_netns_first_address) + " " +
                              std::to_string(server.port) + " typ host tcptype " + tcptype}));
        ASSERT_TRUE(gathered->take()) << "a's gathering did not end";
        auto local = run(runtime->handle(), a->pc->local_description());
        ASSERT_TRUE(local);
        EXPECT_EQ(local->sdp.find(" tcp "), std::string::npos) << "a TCP candidate of its own:\n" << local->sdp;
        EXPECT_FALSE(server.readable(0ms)) << "the TCP candidate was dialled";
        a->pc->close("done");
        b->pc->close("done");
    }
    (*engine_a)->stop();
    (*engine_b)->stop();
}

TEST(RtcNetns, ARemoteTcpCandidateIsNeverDialled) {
    auto made = NetnsPair::make();
    if (auto* why = std::get_if<std::string>(&made)) GTEST_SKIP() << *why;
    auto& pair = *std::get<std::unique_ptr<NetnsPair>>(made);
    ::setenv(k_role_env, "1", 1);
    auto child = ChildProcess::spawn(pair.in_first(
        {self_executable(), "--gtest_also_run_disabled_tests", "--gtest_filter=RtcNetnsDevice.DISABLED_TcpCandidate"}));
    ::unsetenv(k_role_env);
    ASSERT_TRUE(child);
    std::string output;
    for (;;) {
        auto line = (*child)->read_line(60s);
        if (!line) break;
        output += *line + "\n";
    }
    const int status = (*child)->stop(5s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe_exit(status) << ":\n" << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace tcp_candidate_netns_test
}  // namespace velorn::test::rtc
