#include "core/src/db/pg_socket_relay.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/db/sql_conn.hpp"
#include "core/src/fs/part_owner.hpp"

namespace velorn::core::db {
namespace {

// What waits in each direction before the side it comes from is read again.
constexpr std::size_t k_relay_buffer = 64 * 1024;

bool socket_address(const std::string& path, sockaddr_un& a) {
    a = {};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.data(), path.size());
    return true;
}

// A connected, non-blocking socket to `path`; -1 with errno set.
int relay_connect(const std::string& path) {
    sockaddr_un a;
    if (!socket_address(path, a)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Non-blocking before the connect: a server whose listen queue is full refuses at once (EAGAIN)
    // instead of holding the caller until it accepts.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// A connected or connecting non-blocking TCP socket to `a`; -1 with errno set.
int relay_connect_tcp(const sockaddr_storage& a, socklen_t len) {
    const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), len) != 0 && errno != EINPROGRESS) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// The server's messages up to its first ReadyForQuery, read as they pass: a log-in request (type 'R')
// for the clear-text password (code 3) is found before any of its bytes go on to libpq.
class LoginWatch {
  public:
    enum class Seen { Nothing, ClearText, Broken };

    // Reads on through `bytes`, which follow what was read before.
    Seen read(std::string_view bytes) {
        for (std::size_t at = 0; at < bytes.size() && m_on;) {
            if (m_skip > 0) {
                const std::size_t n = std::min<std::uint64_t>(m_skip, bytes.size() - at);
                m_skip -= n;
                at += n;
                continue;
            }
            m_head[m_have++] = static_cast<unsigned char>(bytes[at++]);
            if (m_have < 5) continue;
            const std::uint32_t length = (std::uint32_t{m_head[1]} << 24) | (std::uint32_t{m_head[2]} << 16) |
                                         (std::uint32_t{m_head[3]} << 8) | m_head[4];
            const bool login = m_head[0] == 'R';
            if (length < (login ? 8u : 4u)) return Seen::Broken;
            if (login && m_have < 9) continue;
            if (login && m_head[5] == 0 && m_head[6] == 0 && m_head[7] == 0 && m_head[8] == 3) return Seen::ClearText;
            if (m_head[0] == 'Z') m_on = false;  // logged in: libpq asks for no password after it
            m_skip = length - (m_have - 1);
            m_have = 0;
        }
        return Seen::Nothing;
    }

    bool on() const { return m_on; }

  private:
    bool m_on = true;
    unsigned char m_head[9] = {};
    std::size_t m_have = 0;
    std::uint64_t m_skip = 0;  // the rest of the message under way
};

// One relayed connection: libpq's side, the server's side, and what waits for each.
struct RelayLink {
    int client = -1;
    int server = -1;
    std::string to_client;
    std::string to_server;
    bool server_ended = false;  // what it sent before still goes to libpq
    bool server_deaf = false;   // a write to it failed: what libpq sends is dropped, the server read to its end
    bool done = false;
    std::optional<LoginWatch> watch;  // a server reached by TCP, until it is ready for queries
};

// Reads what `from` has into `into`; false once it ended or failed.
bool relay_read(int from, std::string& into) {
    char buf[16384];
    const std::size_t room = std::min(sizeof buf, k_relay_buffer - std::min(into.size(), k_relay_buffer));
    if (room == 0) return true;  // a hang-up with no room: what is left is read once there is
    const auto n = ::read(from, buf, room);
    if (n > 0) into.append(buf, static_cast<std::size_t>(n));
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

// Writes what it can of `from` to `to`; the bytes written, or -1 once `to` failed.
long relay_write(int to, std::string& from) {
    const auto n = ::send(to, from.data(), from.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    from.erase(0, static_cast<std::size_t>(n));
    return n;
}

// One pass over a link for the sides that are ready; every call is non-blocking. A request for the
// clear-text password from a watched server ends the link before any of it goes on, and sets `refused`.
void relay_pass(RelayLink& l, short client, short server, std::atomic<std::uint64_t>& received,
                std::atomic<bool>& refused) {
    if (!l.server_ended && (server & (POLLIN | POLLHUP | POLLERR))) {
        const std::size_t before = l.to_client.size();
        if (!relay_read(l.server, l.to_client)) l.server_ended = true;
        if (l.watch && l.watch->on()) {
            const auto seen = l.watch->read(std::string_view(l.to_client).substr(before));
            if (seen != LoginWatch::Seen::Nothing) {
                if (seen == LoginWatch::Seen::ClearText) refused = true;
                l.to_client.clear();
                l.done = true;
                return;
            }
        }
    }
    if ((client & (POLLIN | POLLHUP | POLLERR)) && !relay_read(l.client, l.to_server)) l.done = true;
    if (l.server_deaf) l.to_server.clear();
    if (!l.to_client.empty()) {
        const long n = relay_write(l.client, l.to_client);
        if (n < 0) l.done = true;
        else received.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    }
    // The server's last message (its reason for closing) may still wait to be read.
    if (!l.to_server.empty() && !l.server_ended && relay_write(l.server, l.to_server) < 0) {
        l.server_deaf = true;
        l.to_server.clear();
    }
    if (l.server_ended && l.to_client.empty()) l.done = true;
}

constexpr std::string_view k_folder_prefix = "velorn-pg-";
constexpr const char* k_owner_file = "owner";  // made by fs::mark_folder_owner

bool is_relay_folder_name(std::string_view name) { return name.starts_with(k_folder_prefix); }

// Where the relay's folder may go, in turn: the first where its socket's path fits.
std::vector<std::filesystem::path> relay_bases() {
    std::vector<std::filesystem::path> bases;
    std::error_code ec;
    if (auto t = std::filesystem::temp_directory_path(ec); !ec) bases.push_back(std::move(t));
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') bases.emplace_back(run);
    bases.emplace_back("/tmp");
    return bases;
}

// Removes the relay folders in `base` that processes no longer running left behind: once per folder
// and process, so connections after the first list nothing.
void sweep_dead_folders(const std::string& base) {
    const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fs::remove_dead_folders_at(fd, is_relay_folder_name);
    ::close(fd);
}

}  // namespace

Result<std::shared_ptr<PgSocketRelay>> PgSocketRelay::start(const std::string& folder, std::uint16_t port) {
    std::shared_ptr<PgSocketRelay> r(new PgSocketRelay());
    r->m_target = fmt::format("{}/.s.PGSQL.{}", folder, port);
    const int server = relay_connect(r->m_target);
    if (server < 0)
        return fail(db_error(fmt::format("connection to server on socket \"{}\" failed: {}", r->m_target,
                                         std::strerror(errno))));
    return listen(std::move(r), server, port);
}

Result<std::shared_ptr<PgSocketRelay>> PgSocketRelay::start_tcp(const std::string& host, const std::string& address,
                                                                 std::uint16_t port,
                                                                 std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<PgSocketRelay> r(new PgSocketRelay());
    const auto failed = [&](const char* why) {
        return fail(db_error(fmt::format("connection to server at \"{}\" ({}), port {} failed: {}", host, address,
                                         port, why)));
    };
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0 || !found)
        return failed("not a numeric address");
    std::memcpy(&r->m_tcp, found->ai_addr, found->ai_addrlen);
    r->m_tcp_len = found->ai_addrlen;
    ::freeaddrinfo(found);
    const int server = relay_connect_tcp(r->m_tcp, r->m_tcp_len);
    if (server < 0) return failed(std::strerror(errno));
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{server, POLLOUT, 0};
        const int n = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000))) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            ::close(server);
            return failed("timeout expired");
        }
        if (n < 0) {
            const int e = errno;
            ::close(server);
            return failed(std::strerror(e));
        }
        int e = 0;
        socklen_t len = sizeof e;
        if (::getsockopt(server, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
        if (e != 0) {
            ::close(server);
            return failed(std::strerror(e));
        }
        break;
    }
    return listen(std::move(r), server, port);
}

int PgSocketRelay::connect_target() const {
    return m_target.empty() ? relay_connect_tcp(m_tcp, m_tcp_len) : relay_connect(m_target);
}

Result<std::shared_ptr<PgSocketRelay>> PgSocketRelay::listen(std::shared_ptr<PgSocketRelay> r, int server,
                                                             std::uint16_t port) {
    const auto fail_here = [&](int e) {
        ::close(server);
        return fail(Error::from_errno(e));
    };
    // A long TMPDIR leaves no room for the socket's name: the next place that has it is taken.
    const std::string name = fmt::format("{}XXXXXX/.s.PGSQL.{}", k_folder_prefix, port);
    std::string base;
    for (const auto& b : relay_bases()) {
        if (b.string().size() + 1 + name.size() < sizeof(sockaddr_un::sun_path)) {
            base = b.string();
            break;
        }
    }
    if (base.empty()) return fail_here(ENAMETOOLONG);
    sweep_dead_folders(base);
    std::string ours = fmt::format("{}/{}XXXXXX", base, k_folder_prefix);
    if (!::mkdtemp(ours.data())) return fail_here(errno);
    r->m_folder = ours;
    {
        const int ours_fd = ::open(ours.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (ours_fd < 0) return fail_here(errno);
        const bool marked = fs::mark_folder_owner(ours_fd);
        const int e = errno;
        ::close(ours_fd);
        if (!marked) return fail_here(e);
    }
    r->m_socket = fmt::format("{}/.s.PGSQL.{}", ours, port);
    sockaddr_un a;
    if (!socket_address(r->m_socket, a)) return fail_here(ENAMETOOLONG);
    r->m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (r->m_listen < 0 || ::bind(r->m_listen, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(r->m_listen, 8) != 0 || ::pipe2(r->m_wake, O_CLOEXEC) != 0)
        return fail_here(errno);
    auto* self = r.get();
    auto thread = NamedThread::spawn("velorn-pg-relay", [self, server] { self->run(server); });
    if (!thread) {
        ::close(server);
        return fail(thread.error());
    }
    r->m_thread = std::move(*thread);
    return r;
}

PgSocketRelay::~PgSocketRelay() {
    if (m_wake[1] >= 0) {
        [[maybe_unused]] auto n = ::write(m_wake[1], "x", 1);
    }
    if (m_thread.joinable()) m_thread.join();
    for (int fd : {m_listen, m_wake[0], m_wake[1]})
        if (fd >= 0) ::close(fd);
    std::error_code ec;
    if (!m_socket.empty()) std::filesystem::remove(m_socket, ec);
    if (!m_folder.empty()) {
        std::filesystem::remove(std::filesystem::path(m_folder) / k_owner_file, ec);
        std::filesystem::remove(m_folder, ec);
    }
}

void PgSocketRelay::run(int first_server) {
    std::vector<RelayLink> links;
    int waiting_server = first_server;  // for the first connection libpq makes
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign({{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}});
        for (const auto& l : links) {
            const short client = static_cast<short>((l.to_server.size() < k_relay_buffer ? POLLIN : 0) |
                                                    (l.to_client.empty() ? 0 : POLLOUT));
            const short server = static_cast<short>((l.to_client.size() < k_relay_buffer && !l.server_ended ? POLLIN : 0) |
                                                    (l.to_server.empty() ? 0 : POLLOUT));
            // A side with nothing to wait for is left out: a hang-up would wake the loop without end.
            fds.push_back({client ? l.client : -1, client, 0});
            fds.push_back({server && !l.server_ended ? l.server : -1, server, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) {
            // The close: what waits either way (libpq's Terminate) goes on once more, without waiting.
            for (auto& l : links)
                if (!l.done) relay_pass(l, POLLIN, POLLIN, m_received, m_refused_clear_text);
            break;
        }
        for (std::size_t i = 0; i < links.size(); ++i)
            relay_pass(links[i], fds[2 + 2 * i].revents, fds[3 + 2 * i].revents, m_received, m_refused_clear_text);
        // libpq's side ending ends its link at once; the server's once what it sent has gone on.
        std::erase_if(links, [](const RelayLink& l) {
            if (!l.done) return false;
            ::close(l.client);
            ::close(l.server);
            return true;
        });
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client >= 0) {
                const int server = waiting_server >= 0 ? std::exchange(waiting_server, -1) : connect_target();
                if (server < 0) {
                    ::close(client);
                } else {
                    links.push_back({client, server, {}, {}, false, false, false, std::nullopt});
                    if (m_target.empty()) links.back().watch.emplace();
                }
            }
        }
    }
    for (const auto& l : links) {
        ::close(l.client);
        ::close(l.server);
    }
    if (waiting_server >= 0) ::close(waiting_server);
}

}  // namespace velorn::core::db
