#pragma once
// A hostile Redis server on loopback for one test: it accepts connections on a thread, reads what
// comes, and answers each connection with fixed bytes (or nothing, to stall), then optionally closes.
// What the clients sent is kept.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace redis_test_env {

class FakeServer {
  public:
    enum class After { Stall, Close };
    // Listens on `address` (a loopback address), a free port.
    FakeServer(std::string answer, After after, const char* address = "127.0.0.1");
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // Connections accepted so far, and every byte they sent.
    int accepted() const { return m_accepted; }
    std::string received() const {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

  private:
    void run();
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::string m_answer;
    After m_after;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    mutable std::mutex m_mutex;
    std::string m_received;
    std::thread m_thread;
};

}  // namespace redis_test_env
