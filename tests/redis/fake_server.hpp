#pragma once
// A hostile Redis server on loopback for one test: it accepts connections on a thread, reads what
// comes, and answers each connection with fixed bytes (or nothing, to stall), then optionally closes.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace redis_test_env {

class FakeServer {
  public:
    enum class After { Stall, Close };
    FakeServer(std::string answer, After after);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::uint16_t port() const { return m_port; }

  private:
    void run();
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::string m_answer;
    After m_after;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace redis_test_env
