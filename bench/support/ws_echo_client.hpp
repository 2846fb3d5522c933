#pragma once
// The reference side of the relay benchmark: a bare WebSocket client (Boost.Beast over TLS, blocking
// calls) talking to the stand-in's echo. Kept in a unit of its own so the benchmark's own file stays
// light to compile.

#include <cstddef>
#include <memory>
#include <string>

namespace velorn::bench {

class WsEchoClient {
public:
    // Connects to 127.0.0.1:port as `domain` over TLS trusting `ca_file` and opens `target`.
    // Returns nothing and sets `error` when a step fails.
    static std::unique_ptr<WsEchoClient> open(const std::string& ca_file, const std::string& domain,
                                              unsigned short port, const std::string& target, std::string& error);
    ~WsEchoClient();

    // `n` messages of `size` bytes, each sent and its echo read before the next.
    bool round_trips(std::size_t size, int n);
    // `n` messages of `size` bytes sent with up to `window` echoes outstanding, every echo read.
    bool stream(std::size_t size, int n, int window = 16);

private:
    struct Impl;
    explicit WsEchoClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace velorn::bench
