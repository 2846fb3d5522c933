// The owner of a TCP socket through the kernel's socket diagnostics (inet_diag), looked up by its
// exact address pair.

#include "platform/include/socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace velorn::platform {
namespace {

// Fills a diag address field; false when the text is not an address of `family`.
bool put_address(int family, const std::string& text, __be32 (&out)[4]) {
    std::memset(out, 0, sizeof(out));
    return ::inet_pton(family, text.c_str(), out) == 1;
}

int family_of(const std::string& text) { return text.find(':') == std::string::npos ? AF_INET : AF_INET6; }

class NetlinkFd {
  public:
    NetlinkFd() : fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~NetlinkFd() {
        if (fd >= 0) ::close(fd);
    }
    NetlinkFd(const NetlinkFd&) = delete;
    NetlinkFd& operator=(const NetlinkFd&) = delete;
    const int fd;
};

}  // namespace

std::optional<std::uint32_t> tcp_socket_owner(const TcpEnd& local, const TcpEnd& remote) {
    const int family = family_of(local.address);
    if (family_of(remote.address) != family) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(local.port);
    message.request.id.idiag_dport = htons(remote.port);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!put_address(family, local.address, message.request.id.idiag_src) ||
        !put_address(family, remote.address, message.request.id.idiag_dst))
        return std::nullopt;

    NetlinkFd nl;
    if (nl.fd < 0) return std::nullopt;
    // The kernel answers an exact lookup at once; the time-out only guards against a kernel that does not.
    timeval wait{1, 0};
    ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(message)))
        return std::nullopt;

    alignas(nlmsghdr) char buffer[8192];
    const ssize_t got = ::recv(nl.fd, buffer, sizeof(buffer), 0);
    if (got <= 0) return std::nullopt;
    auto len = static_cast<unsigned int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // NLMSG_ERROR: no such socket
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // The kernel may answer a looser match; only the exact pair counts.
        if (ntohs(found->id.idiag_sport) != local.port || ntohs(found->id.idiag_dport) != remote.port)
            return std::nullopt;
        return found->idiag_uid;
    }
    return std::nullopt;
}

bool tcp_peer_is_own_user(const TcpEnd& peer, const TcpEnd& self) {
    const auto owner = tcp_socket_owner(peer, self);
    return owner && *owner == ::geteuid();
}

}  // namespace velorn::platform
