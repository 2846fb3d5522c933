// The relay of a PostgreSQL socket folder against a probe server of the test's own: a server whose
// listen queue is full refuses at once, for the first connection and for a cancel's.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "core/src/db/pg_socket_relay.hpp"
#include "core/src/db/sql_conn.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::db {
namespace pg_socket_relay_test {

using namespace std::chrono_literals;

constexpr std::uint16_t k_port = 5432;

sockaddr_un address_of(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
    return a;
}

// A socket connected to `path`, or -1; `nonblocking` gives up at once on a full queue.
int connect_to(const std::string& path, bool nonblocking = false) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    const sockaddr_un a = address_of(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether `fd` has something to read (or its end) within `limit`.
bool readable_within(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// A server socket in its own folder that accepts only when told to.
struct Probe {
    test::TempDir dir;
    int listen_fd = -1;
    std::vector<int> queued;  // connections that fill its listen queue

    Probe() {
        listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un a = address_of(socket_path());
        EXPECT_EQ(::bind(listen_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listen_fd, 0), 0);
    }
    ~Probe() {
        for (int fd : queued) ::close(fd);
        ::close(listen_fd);
    }
    std::string folder() const { return dir.path().string(); }
    std::string socket_path() const { return folder() + "/.s.PGSQL." + std::to_string(k_port); }
    // Connects until the queue takes no more.
    void fill() {
        for (int fd; (fd = connect_to(socket_path(), true)) >= 0;) queued.push_back(fd);
        ASSERT_FALSE(queued.empty());
    }
};

TEST(PgSocketRelay, AServerWithAFullListenQueueIsRefusedAtOnce) {
    Probe probe;
    ASSERT_NO_FATAL_FAILURE(probe.fill());
    auto started = std::async(std::launch::async, [&] { return PgSocketRelay::start(probe.folder(), k_port); });
    if (started.wait_for(20s) != std::future_status::ready) {
        // Left waiting: nothing wakes a connect that waits for room.
        new auto(std::move(started));
        FAIL() << "start waited for room in the server's listen queue";
    }
    auto relay = started.get();
    ASSERT_FALSE(relay);
    EXPECT_EQ(relay.error().code, k_code_db);
    EXPECT_NE(relay.error().text().find("connection to server on socket \"" + probe.socket_path() + "\" failed"),
              std::string::npos)
        << relay.error().text();
}

// A cancel request's connection to a server whose queue is full is closed at once, and the relay
// still ends promptly.
TEST(PgSocketRelay, ACancelToAFullListenQueueIsClosedAtOnce) {
    Probe probe;
    auto relay = PgSocketRelay::start(probe.folder(), k_port);
    ASSERT_TRUE(relay) << relay.error().text();
    const int first = ::accept4(probe.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(first, 0);
    const std::string relayed = (*relay)->folder() + "/.s.PGSQL." + std::to_string(k_port);
    const int session = connect_to(relayed);  // takes the connection start made
    ASSERT_GE(session, 0);
    ASSERT_NO_FATAL_FAILURE(probe.fill());

    const int cancel = connect_to(relayed);
    ASSERT_GE(cancel, 0);
    if (!readable_within(cancel, 20s)) {
        new auto(std::move(*relay));  // its thread is left waiting
        FAIL() << "the relay waited for room in the server's listen queue";
    }
    char c;
    EXPECT_EQ(::read(cancel, &c, 1), 0);
    ::close(cancel);
    auto ended = std::async(std::launch::async, [r = std::move(*relay)]() mutable { r.reset(); });
    EXPECT_EQ(ended.wait_for(20s), std::future_status::ready);
    ended.get();
    ::close(session);
    ::close(first);
}

}  // namespace pg_socket_relay_test
}  // namespace velorn::core::db
