#include "core/src/db/pg_socket_relay.hpp"

#include <fcntl.h>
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

// One relayed connection: libpq's side, the server's side, and what waits for each.
struct RelayLink {
    int client = -1;
    int server = -1;
    std::string to_client;
    std::string to_server;
    bool server_ended = false;  // what it sent before still goes to libpq
    bool server_deaf = false;   // a write to it failed: what libpq sends is dropped, the server read to its end
    bool done = false;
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

// One pass over a link for the sides that are ready; every call is non-blocking.
void relay_pass(RelayLink& l, short client, short server, std::atomic<std::uint64_t>& received) {
    if (!l.server_ended && (server & (POLLIN | POLLHUP | POLLERR)) && !relay_read(l.server, l.to_client))
        l.server_ended = true;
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
                if (!l.done) relay_pass(l, POLLIN, POLLIN, m_received);
            break;
        }
        for (std::size_t i = 0; i < links.size(); ++i)
            relay_pass(links[i], fds[2 + 2 * i].revents, fds[3 + 2 * i].revents, m_received);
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
                const int server = waiting_server >= 0 ? std::exchange(waiting_server, -1) : relay_connect(m_target);
                if (server < 0) {
                    ::close(client);
                } else {
                    links.push_back({client, server, {}, {}, false, false, false});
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
