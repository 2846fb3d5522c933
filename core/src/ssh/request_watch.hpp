#pragma once
// The request time-out of an SFTP session: the library's requests wait for their answers without end,
// so a thread of the watch's own shuts the connection's socket down once one has waited past the
// limit (every later request then fails too). Waits are marked by a Scope on the session's thread;
// a transfer renews its scope with each answer, so only a silence counts, never a long transfer.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/src/base/error.hpp"
#include "core/src/base/thread.hpp"

namespace velorn::core::ssh {

inline constexpr std::chrono::seconds k_sftp_request_limit{30};

class RequestWatch {
  public:
    // `socket` must stay open for the watch's life.
    static Result<std::unique_ptr<RequestWatch>> start(int socket, std::chrono::milliseconds limit);
    ~RequestWatch();
    RequestWatch(const RequestWatch&) = delete;
    RequestWatch& operator=(const RequestWatch&) = delete;

    // True once a wait ran past the limit and the connection was cut.
    bool fired() const;

    // Marks a wait for the server from its making to its end.
    class Scope {
      public:
        explicit Scope(RequestWatch& watch) : m_watch(watch) { m_watch.arm(); }
        ~Scope() { m_watch.disarm(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        // An answer came: the limit counts from now.
        void renew() { m_watch.arm(); }

      private:
        RequestWatch& m_watch;
    };

  private:
    RequestWatch(int socket, std::chrono::milliseconds limit) : m_socket(socket), m_limit(limit) {}
    void arm();
    void disarm();
    void run();

    const int m_socket;
    const std::chrono::milliseconds m_limit;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
    bool m_stopping = false;
    bool m_fired = false;
    NamedThread m_thread;
};

}  // namespace velorn::core::ssh
