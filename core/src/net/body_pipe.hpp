#pragma once
// A streamed exchange between a blocking thread and a request running on the client's strand: the
// thread feeds the request body in chunks and reads the answer in chunks. Both directions are bounded:
// the thread waits while the body queue is full, and the transfer pauses reading from the network while
// the answer queue is full, so neither side holds a whole body in memory.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/net/http.hpp"

namespace velorn::core::net {

struct AnswerHead {
    long status = 0;
    Headers headers;
    std::optional<std::string> header(const std::string& lower_name) const;
};

class BodyPipe {
public:
    static constexpr std::size_t k_body_chunks = 8;
    static constexpr std::size_t k_answer_bytes = 1 << 20;

    // Blocking thread. Queues one body chunk, waiting while k_body_chunks are queued; false once the
    // exchange has ended (its outcome then tells why).
    bool write(std::string chunk);
    // The body ends after the queued chunks.
    void close_body();
    // The final answer's status and headers, or the failure that ended the exchange before them.
    Result<AnswerHead> wait_head();
    // The next piece of the answer's body, none at its end, or the failure that cut it.
    Result<std::optional<std::string>> next_chunk();

    // The same two for a reader on an async runtime, without waiting: nullopt while there is nothing
    // yet. `on_answer` is called (on the client's strand, without the pipe's lock) whenever the
    // answer side changed: the head, a piece, the end.
    void set_on_answer(std::function<void()> on_answer);
    std::optional<Result<AnswerHead>> try_head();
    std::optional<Result<std::optional<std::string>>> try_next_chunk();

    // Transfer side, on the client's strand.
    // Copies queued body bytes into `out`; `pause` is set when nothing is queued yet and the body is
    // still open. Returns 0 with `pause` unset at the end of the body.
    std::size_t pull_body(char* out, std::size_t len, bool& pause);
    // False when the answer queue is full: the transfer pauses and the bytes come again later.
    bool push_answer(std::string_view data);
    void set_head(long status, Headers headers);
    void finish(std::optional<Error> failure);
    // Called (from any thread) to continue a paused transfer.
    void set_waker(std::function<void()> waker);
    // Whether the transfer waits on the blocking thread (for body bytes or answer room).
    bool paused();

private:
    void wake_locked(std::unique_lock<std::mutex>& lock);
    Result<AnswerHead> head_locked() const;
    Result<std::optional<std::string>> chunk_locked(std::unique_lock<std::mutex>& lock);
    void answer_changed();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_body;
    std::size_t m_body_offset = 0;  // bytes of m_body.front() already handed out
    bool m_body_closed = false;
    std::optional<AnswerHead> m_head;
    std::deque<std::string> m_answer;
    std::size_t m_answer_bytes = 0;
    bool m_finished = false;
    std::optional<Error> m_failure;
    bool m_paused = false;
    std::function<void()> m_waker;
    std::function<void()> m_on_answer;
};

// Sends `request` on `client` (the libcurl client) as a streamed exchange: the answer's head and body
// go to `pipe` as they arrive (any status), and with `pipe_body` the request body is read from it,
// sent chunked. The pending answer carries only the status and headers. A request refused before it
// is sent (bad URL, header or method) finishes `pipe` with the refusal too.
ctx::Pending<Result<HttpResponse>> send_piped(HttpClient& client, HttpRequest request, std::shared_ptr<BodyPipe> pipe,
                                              bool pipe_body);

}  // namespace velorn::core::net
