#pragma once
// The `vlprog` scheme: every request of a program's view ("prog-" + the id with ':' for '.') is mapped
// to a path of that program's UI server, relayed with filtered headers and answered with the
// server's reply under a content policy of the application's own.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/programs/ui/ui_endpoint.hpp"
#include "shell/include/scheme.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::programs::ui {

inline constexpr std::uint64_t k_proxy_request_limit = 52'428'800;    // 50 MiB
inline constexpr std::uint64_t k_proxy_response_limit = 134'217'728;  // 128 MiB
// Until the answer's head, and for any stretch of the body without bytes (or without the view reading).
inline constexpr std::chrono::seconds k_proxy_time_limit{120};
// Requests of one view that may wait behind its six in flight; past them a request is answered 429
// "rate_limited" at once.
inline constexpr std::size_t k_proxy_view_waiting_limit = 256;

std::string program_view_label(std::string id);
std::optional<std::string> program_id_from_label(std::string_view label);
// The view's origin: "vlprog://" + the program id.
std::string program_view_origin(const std::string& id);

// The path and query to ask of the UI server, or none (refused).
std::optional<std::string> vlprog_upstream_path(std::string_view host, std::string_view path_query,
                                                const std::string& id);
bool is_login_api_path(std::string_view path);
bool is_remote_api_path(std::string_view path);

HeaderPairs ui_proxy_request_headers(const HeaderPairs& in, const std::string& host_value,
                                     const std::optional<std::string>& token, const std::string& origin_value);
HeaderPairs ui_proxy_response_headers(const HeaderPairs& in, const std::string& origin, const std::string& host_value);
std::string program_view_policy(const std::string& origin);

shell::SchemeResponse ui_error_reply(int status, std::string text);

// Compact JSON with the security headers of the APIs the vlprog origin serves.
shell::SchemeResponse ui_json_reply(int status, const nlohmann::ordered_json& value);

// At most `cap` bytes of a streamed request body (stops early at its end or on a read failure).
std::string scheme_body_read(shell::SchemeBodyReader& reader, std::size_t cap);

// One request of a view, answered once through `responder`, the body streamed as it arrives (what waits
// for the view is bounded by the shell's stream room). Blocking: run on the blocking pool.
void vlprog_request(lib::App& app, const shell::SchemeRequest& request, shell::SchemeResponder& responder);

// The scheme's handler: each request runs on the blocking pool and answers once; six of a view at a
// time, up to k_proxy_view_waiting_limit others in turn.
shell::SchemeHandler vlprog_handler(std::weak_ptr<lib::App> app);

}  // namespace velorn::app::programs::ui
