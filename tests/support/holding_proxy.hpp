#pragma once
// A loopback proxy to a TCP server on 127.0.0.1 for one connection. It passes every byte on, except
// that while held it reads nothing of what the client sends, as a server that takes no more bytes off
// its socket would; the server's bytes keep flowing.

#include <atomic>
#include <cstdint>
#include <thread>

namespace velorn::test {

class HoldingProxy {
public:
    // With `receive_buffer`, the proxy's side of the connection gets a receive buffer that small and
    // fixed, so a held client's writes back up at once.
    explicit HoldingProxy(std::uint16_t server_port, int receive_buffer = 0);
    ~HoldingProxy();
    HoldingProxy(const HoldingProxy&) = delete;
    HoldingProxy& operator=(const HoldingProxy&) = delete;

    std::uint16_t port() const { return m_port; }
    void hold(bool on);
    // Whether the client's connection has come.
    bool accepted() const { return m_accepted; }

private:
    void wake();
    void run();

    std::uint16_t m_server_port;
    std::uint16_t m_port = 0;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_accepted{false};
    std::thread m_thread;
};

}  // namespace velorn::test
