#pragma once
// Where a program's UI server answers, who serves it, and one HTTP exchange with it. Nothing is sent
// to a server the application has not identified: after connecting and before the request leaves,
// the process behind the socket (the listener's holder for TCP, SO_PEERCRED for a Unix socket) must
// be this user's and, while the application holds the program's UI process, a process of that
// process's group; else it must run the program (its image in the install folder, on the image's
// mount or below a process of the image) ("ui_endpoint_owner").
// Blocking: run on the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/src/programs/installed/installed.hpp"
#include "core/src/base/error.hpp"
#include "platform/include/program_group.hpp"

namespace velorn::app::programs::ui {

struct UiTarget {
    std::optional<std::uint16_t> port;          // TCP on 127.0.0.1
    std::optional<std::filesystem::path> unix;  // or a Unix-domain socket
    std::optional<std::string> token;           // bearer of every proxied request (TCP only)
    std::filesystem::path install_folder;       // canonical
    std::filesystem::path image;                // the verified start executable, canonical
    std::optional<platform::ProgramGroup> group;  // of the UI process the application started
    bool operator==(const UiTarget&) const = default;
};

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct UiExchange {
    std::string method = "GET";
    std::string target = "/";  // path and query
    HeaderPairs headers;       // sent as given ("host" included)
    std::string_view body;     // the caller's, sent without a copy
    // Or a body read as it is sent: up to n bytes into the buffer, 0 at the end, none on failure.
    std::function<std::optional<std::size_t>(char*, std::size_t)> body_source;
    std::optional<std::uint64_t> body_size;  // of body_source, when announced (else sent chunked)
    std::uint64_t body_limit = UINT64_MAX;   // body_source past it ends the exchange ("ui_body_too_large")
    std::uint64_t limit = 4096;  // largest answer body
    std::chrono::milliseconds timeout{3000};
    // Set once the server passed its check and the request goes out to it.
    bool* reached = nullptr;
};

struct UiAnswer {
    long status = 0;
    HeaderPairs headers;  // names lower-case, in arrival order
    std::string body;
};

// Errors: "ui_unreachable", "ui_endpoint_owner", "ui_timeout", "ui_too_large", "ui_body_too_large",
// "ui_error: {}".
Result<UiAnswer> ui_http_exchange(const UiTarget& target, const UiExchange& request);

// An answer taken as it arrives: its head once (after any interim answers), then its body piece by
// piece. Either returning false stops the exchange ("ui_stopped").
struct UiStreamSink {
    std::function<bool(long status, HeaderPairs headers)> head;
    std::function<bool(std::string_view piece)> body;
};
// As ui_http_exchange, the answer handed to `sink` instead of kept; `request.timeout` bounds the
// connection and any stretch without bytes (the body has no overall limit). Errors as ui_http_exchange,
// and "ui_stopped".
Result<> ui_http_stream(const UiTarget& target, const UiExchange& request, UiStreamSink& sink);

// Whether process `pid` may serve the program: this user's and, with `group`, a process of it; else
// running the program from one of `folders` or as `image` (programs::installed::process_runs_program).
bool ui_server_process_ok(std::uint32_t pid, const std::vector<std::filesystem::path>& folders,
                          const std::filesystem::path& image, const std::optional<platform::ProgramGroup>& group);

// The probe's verdict on an answer: {"token": the token}, or {"proof": HMAC-SHA256 of the challenge
// keyed by the token, URL-safe base64 without padding}; compared in constant time.
bool ui_probe_answer_ok(std::string_view body, const std::string& token, const std::string& challenge);
// HMAC-SHA256(key = token, message = challenge), URL-safe base64 without padding.
std::string ui_probe_proof(const std::string& token, const std::string& challenge);

// Checks that the program's UI server answers as its endpoint declares. `token`: the program's token
// for a handshake endpoint. Errors: the port-file errors, "ui_bad_endpoint", "ui_no_runtime",
// "unsupported" (a pipe), "ui_handshake", and those of ui_http_exchange.
Result<UiTarget> ui_probe(const programs::installed::UiSpec& spec, const std::optional<std::filesystem::path>& run_dir,
                          const std::optional<std::string>& token, const std::filesystem::path& install_folder,
                          const std::filesystem::path& image, const std::optional<platform::ProgramGroup>& group);

}  // namespace velorn::app::programs::ui
