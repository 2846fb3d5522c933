#pragma once
// The HTTP client every feature that talks to the service (or to a download host) uses.
// Requests run on the core runtime; bodies can stream from and to files so no transfer is held
// whole in memory.
//
// Transport failures (no answer at all) are errors with these codes:
//   "net:timeout"  the request ran out of its time limit
//   "net:connect"  the connection could not be opened (refused, DNS, TLS handshake)
//   "net:other"    anything else, with the library's description as the detail
//   "cancelled"    the caller cancelled (progress callback returned false, or cancel token)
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
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/ctx/pending.hpp"

namespace velorn::core::net {

// Header names are compared case-insensitively; stored lower-case.
using Headers = std::multimap<std::string, std::string>;

struct Progress {
    std::uint64_t sent = 0;
    std::uint64_t sent_total = 0;      // 0 when unknown
    std::uint64_t received = 0;
    std::uint64_t received_total = 0;  // 0 when unknown
};

// Shared between a request and whoever may cancel it.
using CancelToken = std::shared_ptr<std::atomic<bool>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;

    // Body: in memory, or a byte range of a file.
    std::string body;
    std::optional<std::filesystem::path> body_file;
    std::uint64_t body_file_offset = 0;
    std::optional<std::uint64_t> body_file_length;  // to the end when none

    // Answer body: in memory (capped), or appended to a file (for resumable downloads).
    std::optional<std::filesystem::path> response_file;
    std::uint64_t max_body_in_memory = 64 * 1024 * 1024;  // larger answers fail with "too_large"

    std::chrono::milliseconds timeout{60'000};          // whole request; 0 = none
    std::chrono::milliseconds connect_timeout{15'000};
    // Fails with "net:timeout" when fewer than low_speed_bytes arrive per low_speed_window.
    std::uint64_t low_speed_bytes = 1;
    std::chrono::seconds low_speed_window{60};

    // Redirects are followed only when set, and only to the same host (scheme, host and port).
    bool follow_same_host_redirects = false;

    // Called from the transfer thread; keep it short.
    std::function<void(const Progress&)> on_progress;
    CancelToken cancel;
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
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Starts the request; the answer arrives on the pending value. Callable from any thread.
    virtual ctx::Pending<Result<HttpResponse>> send(HttpRequest request) = 0;
};

// The libcurl client (multi interface, driven on the core runtime). Destroying it ends the requests
// still running with "cancelled".
Result<std::unique_ptr<HttpClient>> make_http_client(HttpClientOptions options);

}  // namespace velorn::core::net
