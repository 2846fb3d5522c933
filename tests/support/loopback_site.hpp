#pragma once
// An HTTP site on 127.0.0.1 for tests that load pages from it: every connection it accepts is counted
// and served on a thread of its own (one that never sends a request holds up no other), its request
// line kept, and answered with what `answer` makes of the request's head.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velorn::test {

class LoopbackSite {
  public:
    // The whole answer (status line, headers, body) to a request of this head.
    using Answer = std::function<std::string(const std::string& head)>;

    explicit LoopbackSite(Answer answer);
    ~LoopbackSite();
    LoopbackSite(const LoopbackSite&) = delete;
    LoopbackSite& operator=(const LoopbackSite&) = delete;

    // 0 when the listener could not be made.
    std::uint16_t port() const { return m_port; }
    std::string at() const;  // "127.0.0.1:PORT"
    int accepted() const { return m_accepted.load(); }
    // The request lines of the connections served so far ("" for one that sent none before its wait
    // of 5 s ran out), in the order they were read.
    std::vector<std::string> lines() const;
    bool saw(const std::string& line) const;

    // An answer that closes the connection: "HTTP/1.1 <status>", `headers` (each ending in CRLF), the
    // body with its length.
    static std::string reply(std::string_view status, std::string_view headers, std::string_view body);

  private:
    void serve();
    void answer(int fd);

    Answer m_answer;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<int> m_accepted{0};
    mutable std::mutex m_mutex;  // guards m_lines
    std::vector<std::string> m_lines;
    std::thread m_thread;
    std::vector<std::thread> m_served;  // the accepting thread's own
};

}  // namespace velorn::test
