#pragma once
// A PostgreSQL server reached through a socket folder, passed on through a socket of our own in a
// private folder: the kernel keeps no count of what a local socket received, so the bytes the server
// sends are counted here on their way to libpq.

#include <atomic>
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
    ~PgSocketRelay();
    PgSocketRelay(const PgSocketRelay&) = delete;
    PgSocketRelay& operator=(const PgSocketRelay&) = delete;

    // The folder libpq is pointed at.
    const std::string& folder() const { return m_folder; }
    // Bytes the server sent that were passed on so far.
    std::uint64_t received() const { return m_received.load(std::memory_order_relaxed); }

  private:
    PgSocketRelay() = default;
    void run(int first_server);

    std::string m_target;  // the server's socket
    std::string m_folder;  // ours
    std::string m_socket;  // ours, in m_folder
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    std::atomic<std::uint64_t> m_received{0};
    NamedThread m_thread;
};

}  // namespace velorn::core::db
