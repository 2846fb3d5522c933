#pragma once
// The table of open terminal sessions: session id -> the sending end of that session's command queue.
// The connection, the channel and the loop belong to the session's own thread; the table owns those
// threads and joins them once their loop has ended. One lock, held for one lookup, insertion or removal.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/src/ssh/connect_stop.hpp"
#include "core/src/ssh/session_thread.hpp"
#include "core/src/ssh/terminal.hpp"

namespace velorn::app::ssh {

// The only sender of a queue: dropping it tells the loop that no command will come any more.
class TerminalSender {
  public:
    explicit TerminalSender(std::shared_ptr<core::ssh::TerminalQueue> queue) : m_queue(std::move(queue)) {}
    TerminalSender(TerminalSender&&) noexcept = default;
    TerminalSender& operator=(TerminalSender&& other) noexcept {
        if (this != &other) {
            close();
            m_queue = std::move(other.m_queue);
        }
        return *this;
    }
    ~TerminalSender() { close(); }
    core::ssh::TerminalQueue& queue() const { return *m_queue; }
    bool same_queue(const core::ssh::TerminalQueue* q) const { return m_queue.get() == q; }

  private:
    void close() {
        if (m_queue) m_queue->close_sending();
        m_queue.reset();
    }
    std::shared_ptr<core::ssh::TerminalQueue> m_queue;
};

class SshSessions {
  public:
    SshSessions() = default;
    ~SshSessions();

    // Full: the session holds k_terminal_input_held of input the server has not taken yet.
    enum class Write { Queued, NotFound, Closed, Full };
    Write write(const std::string& id, std::string data);
    void resize(const std::string& id, std::uint32_t cols, std::uint32_t rows);
    // Holds the session's output back (the page's terminal has more to show than it wants queued) or
    // lets it go on; nothing for an id without a session.
    void pause_output(const std::string& id, bool paused);
    // Also gives up the connects under way for `id`.
    void close(const std::string& id);

    // A connect for `id` starts: a close of the id until insert() or connect_failed() gives it up.
    std::shared_ptr<ConnectStop> connect_begin(const std::string& id);
    void connect_failed(const std::string& id, const ConnectStop* stop);
    // Puts the new session under `id`, ending the one there before, and takes its thread. False, taking
    // nothing (`thread` stays the caller's), when its connect was given up: the session is not kept.
    bool insert(const std::string& id, TerminalSender sender, std::unique_ptr<core::ssh::SessionThread>&& thread,
                std::uint64_t serial, const ConnectStop* stop);
    // The loop of `queue` ended: its entry goes (unless a newer session holds the id) and its thread is
    // joined later. Called on that thread.
    void finished(const std::string& id, const core::ssh::TerminalQueue* queue, std::uint64_t serial);
    // Joins the threads whose loop has ended. Any thread but a session's own.
    void reap();
    std::uint64_t next_serial();

  private:
    std::mutex m_mutex;  // guards everything below
    std::map<std::string, TerminalSender, std::less<>> m_senders;
    std::map<std::uint64_t, std::unique_ptr<core::ssh::SessionThread>> m_threads;
    std::vector<std::unique_ptr<core::ssh::SessionThread>> m_finished;
    std::multimap<std::string, std::shared_ptr<ConnectStop>, std::less<>> m_connecting;
    std::uint64_t m_serial = 0;
};

}  // namespace velorn::app::ssh
