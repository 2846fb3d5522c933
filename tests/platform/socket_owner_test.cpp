// The owner of a loopback datagram's sender, asked of the kernel for every datagram through the one
// socket the lookup keeps.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/include/socket_owner.hpp"

namespace {

using velorn::platform::SocketOwners;
using velorn::platform::TcpEnd;

// A UDP socket bound to a free loopback port.
struct Udp {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    Udp() {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(at);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            return;
        port = ntohs(at.sin_port);
    }
    ~Udp() {
        if (fd >= 0) ::close(fd);
    }
    TcpEnd end() const { return {"127.0.0.1", port}; }
};

// Every descriptor the process may still open is taken until it goes.
struct NoDescriptorsLeft {
    rlimit saved{};
    std::vector<int> taken;
    NoDescriptorsLeft() {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    }
    ~NoDescriptorsLeft() {
        for (const int fd : taken) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
};

TEST(SocketOwners, EveryDatagramIsLookedUpThroughTheOneSocketItKeeps) {
    Udp self;
    Udp sender;
    Udp silent;
    ASSERT_TRUE(self.port && sender.port && silent.port);
    SocketOwners owners;
    const NoDescriptorsLeft full;
    ASSERT_LT(::dup(0), 0) << "a descriptor was left";
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(owners.udp_peer_is_own_user(sender.end(), self.end())) << "lookup " << i;
    }
    EXPECT_FALSE(owners.udp_peer_is_own_user({"127.0.0.1", 1}, self.end())) << "no socket is bound there";
    EXPECT_TRUE(owners.udp_peer_is_own_user(silent.end(), self.end()));
}

}  // namespace
