#pragma once
// The HTTP client every feature that talks to the service (or to a download host) uses.
// Requests run on the core runtime; bodies can stream from and to files so no transfer is held
// whole in memory.
//
// Failures are errors with these codes:
//   "net:timeout"      the request ran out of its time limit (whole, connect or low-speed)
//   "net:connect"      the connection could not be opened (refused, DNS, TLS handshake or certificate)
//   "net:other"        anything else, a connection dropped mid-answer included, with the library's
//                      description as the detail
//   "cancelled"        the cancel token was set, or the client was destroyed
//   "invalid_request"  the request was refused before anything was sent (URL not http/https, a method
//                      or header that is not a plain token / single-line value, a body range past the
//                      file's end)
//   "too_large"        the answer outgrew max_body_in_memory, or max_body_in_file (or the cap on_headers
//                      set) on its way to a file
//   "refusal_too_large" with response_file, a non-2xx answer's body outgrew max_body_in_memory
//   "io"               the body file or the answer file failed
//   "body_changed"     the body file was written to while it was sent (k_body_changed_code)
//   "stopped"          on_headers chose to stop before the answer's body
// An answer with any status, 4xx and 5xx included, is a success at this level.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/ctx/pending.hpp"

namespace velorn::core::net {

// Header names are compared case-insensitively; stored lower-case.
using Headers = std::multimap<std::string, std::string>;

class BodyPipe;

struct Progress {
    std::uint64_t sent = 0;
    std::uint64_t sent_total = 0;      // 0 when unknown
    std::uint64_t received = 0;
    std::uint64_t received_total = 0;  // 0 when unknown
};

// What on_headers makes of a 2xx answer going to response_file: append to the file, write the file
// from its start (emptied at once, before any body byte), or stop the request ("stopped") without
// touching the file.
enum class BodyTarget { Append, Replace, Stop };

// on_headers' answer: where the body goes and, when the headers announced its size, how many body
// bytes may go there at most (more fail with "too_large", as max_body_in_file). With `file`, the body
// goes to that open regular file (the hook's, written through a copy of the descriptor) instead of
// one opened by response_file's name: appended at its end, or written after emptying it.
struct BodyPlan {
    BodyTarget target = BodyTarget::Append;
    std::optional<std::uint64_t> max_bytes;
    int file = -1;

    // Implicit: a bare target is a plan without a cap.
    BodyPlan(BodyTarget t, std::optional<std::uint64_t> max = std::nullopt, int file = -1)
        : target(t), max_bytes(max), file(file) {}
};

// The code a request ends with when its body file was written to while it was sent.
inline constexpr std::string_view k_body_changed_code = "body_changed";

// Shared between a request and whoever may cancel it.
using CancelToken = std::shared_ptr<std::atomic<bool>>;

// What a request is; HttpRequest below adds how its header values go.
struct HttpRequestFields {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;

    // Body: in memory; or, with body_file, `body`, then a byte range of the file read from disk as it
    // is sent, then `body_suffix` (a multipart form around a file, never the whole file in memory). A
    // file written to while it is sent (its size or times moved since the request opened it) ends the
    // request "body_changed" before the piece read after the write goes out.
    std::string body;
    std::optional<std::filesystem::path> body_file;
    std::uint64_t body_file_offset = 0;
    std::optional<std::uint64_t> body_file_length;  // to the end when none
    std::string body_suffix;
    // Called on the client's strand with the count of the file's bytes read so far, each time a piece
    // of the range was handed to the connection (again from 0 when a redirect sends the body again).
    std::function<void(std::uint64_t file_bytes)> on_body_file_read;

    // Answer body: in memory (capped), or appended to a file (for resumable downloads). Only a 2xx
    // answer goes to the file (created even when empty); any other answer stays in memory.
    std::optional<std::filesystem::path> response_file;
    // Called on the client's strand once the headers of a 2xx answer are complete, before any of its
    // body is stored: where the body goes, and at most how much of it. Without it a 2xx body is appended.
    std::function<BodyPlan(long status, const Headers& headers)> on_headers;
    // Larger answers fail with "too_large" ("refusal_too_large" for a non-2xx one with response_file).
    std::uint64_t max_body_in_memory = 64 * 1024 * 1024;
    // More bytes of a 2xx answer than this going to response_file fail with "too_large" as they arrive
    // (what was already written stays in the file).
    std::optional<std::uint64_t> max_body_in_file;

    std::chrono::milliseconds timeout{60'000};          // whole request; 0 = none
    std::chrono::milliseconds connect_timeout{15'000};
    // Fails with "net:timeout" when the transfer averages less than low_speed_bytes per
    // low_speed_window for a whole window (0 bytes: no check).
    std::uint64_t low_speed_bytes = 1;
    std::chrono::seconds low_speed_window{60};
    // Fails with "net:timeout" when for this long the server has taken none of the request's bytes and
    // sent none: what its end of the connection acknowledged counts, not only what was handed to our
    // socket, so a server still reading a large body slowly is not idle. Time spent waiting on our own
    // side (a streamed body not yet written, an answer not yet read) does not count. 0: no such check.
    std::chrono::milliseconds idle_timeout{0};

    // Redirects are followed only when set, and only to the same host (scheme, host and port).
    bool follow_same_host_redirects = false;

    // Called on the client's strand (a core runtime worker), at least once a second while the
    // request runs; keep it short. The token is read at the same moments.
    std::function<void(const Progress&)> on_progress;
    CancelToken cancel;
    // The token of the operation the request belongs to, shared by all its requests: setting either
    // token ends the request with "cancelled".
    CancelToken operation_cancel;
};

// Header values may be credentials: every copy of a request goes with them wiped, and so do the values
// an assignment replaces.
struct HttpRequest : HttpRequestFields {
    HttpRequest() = default;
    HttpRequest(const HttpRequest&) = default;
    HttpRequest(HttpRequest&&) = default;
    HttpRequest& operator=(const HttpRequest& other);
    HttpRequest& operator=(HttpRequest&& other);
    ~HttpRequest();
};

struct HttpResponse {
    long status = 0;
    Headers headers;
    std::string body;  // empty when the answer went to response_file
    std::uint64_t body_bytes = 0;
    std::string effective_url;

    // The first value of a header, by its lower-case name.
    std::optional<std::string> header(const std::string& lower_name) const;
};

// TLS and name-resolution settings of a client.
struct HttpClientOptions {
    std::optional<std::filesystem::path> extra_ca_file;  // trusted besides the system roots
    std::vector<std::string> resolve;                    // "host:port:address" entries
    std::string user_agent = "velorn/0.3.9";
    std::size_t max_connections_per_host = 6;
    // Off only for a target the user named on the local network (a shared site with its own
    // self-signed certificate): the server's certificate and name are then not checked.
    bool verify_tls = true;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Starts the request; the answer arrives on the pending value, completed on the client's strand
    // (callbacks given to on_ready run there and must not block). Callable from any thread.
    virtual ctx::Pending<Result<HttpResponse>> send(HttpRequest request) = 0;
    // Runs the request on the calling thread and returns its answer: for a thread that would only wait
    // anyway (never a runtime worker or the GTK thread), without the hand-offs to the runtime and back.
    // Its connections are pooled apart from send()'s.
    virtual Result<HttpResponse> perform(HttpRequest request);
    // A streamed exchange (body_pipe.hpp's send_piped): only a client that drives its transfers itself
    // can; the others refuse it ("invalid_request"), finishing `pipe` with the refusal.
    virtual ctx::Pending<Result<HttpResponse>> send_streamed(HttpRequest request, std::shared_ptr<BodyPipe> pipe,
                                                             bool pipe_body);
};

// The libcurl client (multi interface, driven on the core runtime). Destroying it ends the requests
// still running with "cancelled"; destroy it before the runtime it runs on stops. Fails with "tls_ca"
// when the extra CA file cannot be read.
Result<std::unique_ptr<HttpClient>> make_http_client(HttpClientOptions options);

}  // namespace velorn::core::net
