#pragma once
// A hostile Redis server on loopback for one test: it accepts connections on a thread, reads what
// comes, and answers each connection's first request with fixed bytes (or nothing, to stall), then
// optionally closes; or answers every request with the bytes a script gives for its words. What the
// clients sent is kept, before anything is answered.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace redis_test_env {

class FakeServer {
  public:
    enum class After { Stall, Close };
    // Listens on `address` (a loopback address), a free port.
    FakeServer(std::string answer, After after, const char* address = "127.0.0.1");
    // Answers each request (an array of bulk strings) with `script(words)`, in order.
    using Script = std::function<std::string(const std::vector<std::string>& words)>;
    explicit FakeServer(Script script, const char* address = "127.0.0.1");
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // The scripted answers go out one byte per send from now on.
    void answer_byte_by_byte() { m_bytewise = true; }
    // The scripted answers go out `bytes` at a time from now on, `gap` apart: a server that takes a
    // while to send a long reply.
    void answer_in_pieces(std::size_t bytes, std::chrono::milliseconds gap) {
        m_piece = bytes;
        m_gap_ms = gap.count();
    }
    // Connections accepted so far, and every byte they sent.
    int accepted() const { return m_accepted; }
    // Requests the script answered.
    int requests() const { return m_requests; }
    std::string received() const {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

  private:
    void listen_on(const char* address);
    void run();
    // Answers the whole requests at the front of `pending`, leaving a partial one.
    std::string answer_requests(std::string& pending);
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::string m_answer;
    After m_after = After::Stall;
    Script m_script;
    std::atomic<int> m_requests{0};
    std::atomic<bool> m_bytewise{false};
    std::atomic<std::size_t> m_piece{0};
    std::atomic<std::int64_t> m_gap_ms{0};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    mutable std::mutex m_mutex;
    std::string m_received;
    std::thread m_thread;
};

}  // namespace redis_test_env
