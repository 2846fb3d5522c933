#pragma once
// An interactive shell on an SSH connection: a pseudo-terminal and a shell on one session channel, fed
// from a command queue and read message by message. The loop runs on the session's own thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/ssh/connection.hpp"

namespace velorn::core::ssh {

struct TerminalCommand {
    enum class Kind { Data, Resize, Close };
    Kind kind = Kind::Data;
    std::string data;
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
};

// Output bytes given to the reader at a time, and held back while the reader has not taken the last
// ones: past that the loop stops reading the connection, so the server's window stays closed and the
// server waits. What one session has on its way to the reader stays near twice this.
inline constexpr std::size_t k_terminal_output_batch = 64 * 1024;

// Input queued and not yet handed to the library: a write that would pass it is refused. A server that
// takes no input, while the page answers what it sends (a terminal answers its queries), would
// otherwise have the queue grow without end.
inline constexpr std::size_t k_terminal_input_held = 64 * 1024 * 1024;

// Many senders, one loop. The loop wakes on an event descriptor.
class TerminalQueue {
  public:
    static Result<std::shared_ptr<TerminalQueue>> create();
    ~TerminalQueue();
    TerminalQueue(const TerminalQueue&) = delete;
    TerminalQueue& operator=(const TerminalQueue&) = delete;

    enum class Push { Queued, NoReceiver, Full };
    // Any thread. NoReceiver once the loop has ended; Full for data that would pass
    // k_terminal_input_held (nothing of it is queued).
    Push push(TerminalCommand command);
    // The sending side is gone: the loop ends after what is queued.
    void close_sending();
    // The reader has taken the output given to it last: the loop may give the next. Any thread.
    void output_taken();
    // While paused the loop gives the reader nothing more (what it was given stays given) and, once a
    // piece waits, stops reading the connection: a reader that takes each piece at once but shows it
    // later (a terminal's own write queue) holds the server back this way. Any thread.
    void pause_output(bool paused);

    // For the loop. The descriptor is readable from a push, close_sending(), output_taken() or
    // pause_output() until the next take(), which clears it: the loop takes after every poll.
    int wake_fd() const { return m_fd; }
    std::deque<TerminalCommand> take();
    bool sending_closed();
    bool take_output_taken();
    bool output_paused();
    void close_receiving();
    // `n` bytes of queued input went to the library.
    void input_sent(std::size_t n);

  private:
    TerminalQueue() = default;
    std::mutex m_mutex;  // guards the fields below
    std::deque<TerminalCommand> m_items;
    bool m_sending_closed = false;
    bool m_receiving_closed = false;
    bool m_output_taken = false;
    bool m_output_paused = false;
    std::size_t m_input_held = 0;  // data pushed and not yet sent
    int m_fd = -1;
};

// A pseudo-terminal ("xterm-256color", cols x rows, no modes) and a shell on a new session channel.
// Failures: "Kanal açılamadı: {}", "PTY isteği başarısız: {}", "Shell isteği başarısız: {}".
class Terminal {
  public:
    static Result<std::unique_ptr<Terminal>> open(std::unique_ptr<Connection> connection, std::uint32_t cols,
                                                  std::uint32_t rows);
    ~Terminal();

    // Runs until the channel ends, the connection is lost, a Close arrives or the sending side closes;
    // a Close ends it at once, whatever output is waiting.
    // `on_output` gets the output (standard and error stream in arrival order) in pieces of at most
    // k_terminal_output_batch bytes, one at a time: the next comes only after queue.output_taken(), and
    // not while the queue's output is paused.
    // Once the channel has ended, what is left is given without waiting.
    void run(TerminalQueue& queue, const std::function<void(std::span<const std::byte>)>& on_output);

    struct Impl;

  private:
    explicit Terminal(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace velorn::core::ssh
