#pragma once
// A PostgreSQL server reached through a socket folder, passed on through a socket of our own in a
// private folder: the kernel keeps no count of what a local socket received, so the bytes the server
// sends are counted here on their way to libpq. A server reached by TCP without TLS across a network is
// passed on the same way, with its log-in watched: libpq answers a request for the clear-text password
// with the password, so that request never reaches it; the connection is cut off there instead.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/base/thread.hpp"

namespace velorn::core::db {

class PgSocketRelay {
  public:
    // Connects to `folder`/.s.PGSQL.`port` at once (a failure gives libpq's text for it), then listens
    // for libpq in a private folder. Every connection made there (the cancel requests' too) goes to the
    // same server socket.
    static Result<std::shared_ptr<PgSocketRelay>> start(const std::string& folder, std::uint16_t port);
    // Connects to `address` (numeric) and `port` by TCP, waiting no later than `deadline` (a failure gives
    // libpq's text for it, naming `host`), then listens for libpq the same way. Until the server says it
    // is ready for queries, a request for the clear-text password cuts the connection off, unseen by
    // libpq (`refused_clear_text`).
    static Result<std::shared_ptr<PgSocketRelay>> start_tcp(const std::string& host, const std::string& address,
                                                             std::uint16_t port,
                                                             std::chrono::steady_clock::time_point deadline);
    ~PgSocketRelay();
    PgSocketRelay(const PgSocketRelay&) = delete;
    PgSocketRelay& operator=(const PgSocketRelay&) = delete;

    // The folder libpq is pointed at.
    const std::string& folder() const { return m_folder; }
    // Bytes the server sent that were passed on so far.
    std::uint64_t received() const { return m_received.load(std::memory_order_relaxed); }
    // Whether a server reached by TCP asked for the clear-text password (and was cut off for it).
    bool refused_clear_text() const { return m_refused_clear_text.load(); }
    // The socket libpq is pointed at, in folder().
    const std::string& socket_path() const { return m_socket; }

  private:
    PgSocketRelay() = default;
    static Result<std::shared_ptr<PgSocketRelay>> listen(std::shared_ptr<PgSocketRelay> r, int server,
                                                         std::uint16_t port);
    int connect_target() const;
    void run(int first_server);

    std::string m_target;  // the server's socket; empty for TCP
    sockaddr_storage m_tcp{};  // the server's address, for TCP
    socklen_t m_tcp_len = 0;
    std::string m_folder;  // ours
    std::string m_socket;  // ours, in m_folder
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    std::atomic<std::uint64_t> m_received{0};
    std::atomic<bool> m_refused_clear_text{false};
    NamedThread m_thread;
};

}  // namespace velorn::core::db
