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

#include <dirent.h>

#include <charconv>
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

namespace {

int open_diag_socket() {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return fd;
    // The kernel answers an exact lookup at once; the time-out only guards against a kernel that does not.
    timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    return fd;
}

}  // namespace

SocketOwners::SocketOwners() : m_fd(open_diag_socket()) {}

SocketOwners::~SocketOwners() { reset(); }

void SocketOwners::reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

// The owner of the socket the kernel finds for (`local`, `remote`), when its own port is `found_port`
// (and, for TCP, its peer's port is `remote`'s).
std::optional<std::uint32_t> SocketOwners::owner(std::uint8_t protocol, const TcpEnd& local, const TcpEnd& remote,
                                                 std::uint16_t found_port) {
    const int family = family_of(local.address);
    if (family_of(remote.address) != family) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++m_sequence;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = protocol;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(local.port);
    message.request.id.idiag_dport = htons(remote.port);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!put_address(family, local.address, message.request.id.idiag_src) ||
        !put_address(family, remote.address, message.request.id.idiag_dst))
        return std::nullopt;

    if (m_fd < 0) m_fd = open_diag_socket();
    if (m_fd < 0) return std::nullopt;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(m_fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(message))) {
        reset();
        return std::nullopt;
    }

    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const ssize_t got = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            reset();  // an answer that comes later must not be read as another lookup's
            return std::nullopt;
        }
        auto len = static_cast<unsigned int>(got);
        auto* h = reinterpret_cast<nlmsghdr*>(buffer);
        if (!NLMSG_OK(h, len)) return std::nullopt;
        if (h->nlmsg_seq != message.header.nlmsg_seq) continue;  // an earlier lookup's late answer
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // NLMSG_ERROR: no such socket
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // The kernel may answer a looser match; only the exact pair counts.
        if (ntohs(found->id.idiag_sport) != found_port) return std::nullopt;
        if (protocol == IPPROTO_TCP && ntohs(found->id.idiag_dport) != remote.port) return std::nullopt;
        return found->idiag_uid;
    }
}

std::optional<std::uint32_t> SocketOwners::tcp_socket_owner(const TcpEnd& local, const TcpEnd& remote) {
    return owner(IPPROTO_TCP, local, remote, local.port);
}

std::optional<std::uint32_t> SocketOwners::udp_socket_owner(const TcpEnd& local, const TcpEnd& remote) {
    // UDP lookups find the socket that would receive from the first end at the second one.
    return owner(IPPROTO_UDP, remote, local, local.port);
}

bool SocketOwners::udp_peer_is_own_user(const TcpEnd& peer, const TcpEnd& self) {
    const auto found = udp_socket_owner(peer, self);
    return found && *found == ::geteuid();
}

bool SocketOwners::tcp_peer_is_own_user(const TcpEnd& peer, const TcpEnd& self) {
    const auto found = tcp_socket_owner(peer, self);
    return found && *found == ::geteuid();
}

std::optional<std::uint32_t> tcp_socket_owner(const TcpEnd& local, const TcpEnd& remote) {
    return SocketOwners().tcp_socket_owner(local, remote);
}

std::optional<std::uint32_t> udp_socket_owner(const TcpEnd& local, const TcpEnd& remote) {
    return SocketOwners().udp_socket_owner(local, remote);
}

bool udp_peer_is_own_user(const TcpEnd& peer, const TcpEnd& self) {
    return SocketOwners().udp_peer_is_own_user(peer, self);
}

bool tcp_peer_is_own_user(const TcpEnd& peer, const TcpEnd& self) {
    return SocketOwners().tcp_peer_is_own_user(peer, self);
}

bool tcp_service_is_own_or_system(const TcpEnd& service, const TcpEnd& self) {
    const auto owner = tcp_socket_owner(service, self);
    return owner && (*owner == ::geteuid() || *owner == 0);
}

namespace {

bool listener_accepts_loopback(int family, const inet_diag_msg& m) {
    if (family == AF_INET) {
        const auto a = ntohl(m.id.idiag_src[0]);
        return a == 0 || a == INADDR_LOOPBACK;
    }
    // [::] (which also takes IPv4 unless the socket is IPv6-only) or ::ffff:127.0.0.1.
    const bool any = m.id.idiag_src[0] == 0 && m.id.idiag_src[1] == 0 && m.id.idiag_src[2] == 0 && m.id.idiag_src[3] == 0;
    const bool mapped = m.id.idiag_src[0] == 0 && m.id.idiag_src[1] == 0 && ntohl(m.id.idiag_src[2]) == 0xffff &&
                        ntohl(m.id.idiag_src[3]) == INADDR_LOOPBACK;
    return any || mapped;
}

void listeners_of_family(int family, std::uint16_t port, std::vector<TcpListener>& out) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << 10;  // TCP_LISTEN
    NetlinkFd nl;
    if (nl.fd < 0) return;
    timeval wait{1, 0};
    ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(message)))
        return;
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        const ssize_t got = ::recv(nl.fd, buffer, sizeof(buffer), 0);
        if (got <= 0) return;
        auto len = static_cast<unsigned int>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (ntohs(m->id.idiag_sport) == port && listener_accepts_loopback(family, *m))
                out.push_back({m->idiag_inode, m->idiag_uid});
        }
    }
}

bool holds_inode(std::uint32_t pid, const std::string& target) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    char link[64];
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const auto n = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link);
        if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == target) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace

std::vector<TcpListener> tcp_loopback_listeners(std::uint16_t port) {
    std::vector<TcpListener> out;
    listeners_of_family(AF_INET, port, out);
    listeners_of_family(AF_INET6, port, out);
    return out;
}

std::vector<std::uint32_t> socket_inode_holders(std::uint64_t inode, std::uint32_t first) {
    std::vector<std::uint32_t> out;
    if (inode == 0) return out;
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    if (first > 0 && holds_inode(first, target)) out.push_back(first);
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (auto* e = ::readdir(d)) {
        std::uint32_t pid = 0;
        const std::string_view name(e->d_name);
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size()) continue;
        if (pid != first && holds_inode(pid, target)) out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

}  // namespace velorn::platform
