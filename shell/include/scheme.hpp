#pragma once
// Private URI schemes: page content answered by the application, now or later, whole or streamed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/include/ipc.hpp"

namespace velorn::shell {

// A request body read as it is needed, piece by piece. Any thread but the GTK thread.
class SchemeBodyReader {
  public:
    virtual ~SchemeBodyReader() = default;
    // Up to `n` bytes into `out`: 0 at the end of the body; none when reading failed.
    virtual std::optional<std::size_t> read(char* out, std::size_t n) = 0;
};

struct SchemeRequest {
    std::string scheme;
    std::string uri;
    std::string path;
    std::string method;
    std::vector<Header> headers;
    std::string body;
    // Set in place of `body` for the schemes whose request bodies stream (the shell's options).
    std::shared_ptr<SchemeBodyReader> body_reader;
    std::string window_label;             // the web view that asked
    std::optional<std::string> page_url;  // that web view's current page
};

struct SchemeResponse {
    int status = 200;
    std::string content_type;
    std::vector<Header> headers;
    std::string body;
    // Let go of with the body, once the web view is done with it: what the answer's body holds a place
    // of (its bytes under a bound of the scheme's) stays taken while the body is in memory.
    std::shared_ptr<const void> held;
};

// What a streamed body may hold that the page has not read yet: per stream, and for all streams
// together (a stream with nothing waiting may always take one more piece).
inline constexpr std::size_t k_stream_room = 1u << 20;
inline constexpr std::size_t k_streams_room = 32u << 20;

// A body written piece by piece. Any thread; pieces arrive in order. Dropping it finishes the body.
class SchemeStream {
  public:
    virtual ~SchemeStream() = default;
    virtual void write(std::string_view bytes) = 0;
    // The same with bytes the caller gives up: the stream keeps them without a copy where it can.
    virtual void write_owned(std::string bytes) { write(bytes); }
    virtual void finish() = 0;
    // Ends the body as failed: the page sees an error, never a complete body.
    virtual void fail() { finish(); }
    // Waits until the stream has room (k_stream_room, k_streams_room); false once the page has gone
    // or at `deadline`. A writer that waits here holds what is in flight bounded. Not on the GTK thread.
    virtual bool wait_room(std::chrono::steady_clock::time_point) { return true; }
    // Bytes written and not read by the page yet.
    virtual std::size_t queued() const { return 0; }
};

// Answers one request, once, from any thread. Dropped without an answer, the request fails.
class SchemeResponder {
  public:
    virtual ~SchemeResponder() = default;
    virtual void respond(SchemeResponse response) = 0;
    // Starts the answer now; the body follows through the stream.
    virtual std::unique_ptr<SchemeStream> stream(int status, std::string content_type,
                                                 std::vector<Header> headers = {}) = 0;
};

// Called on the GTK thread for every request of its scheme; may keep the responder for later.
using SchemeHandler = std::function<void(SchemeRequest, std::shared_ptr<SchemeResponder>)>;

// A handler that answers at once from a plain function.
SchemeHandler answer_now(std::function<SchemeResponse(const SchemeRequest&)> fn);

}  // namespace velorn::shell
