#pragma once
// The program-facing remote API under "/.well-known/velorn-remote" of a program's own view:
// GET /devices, POST /call (a method of the same program on another device, carried by the service)
// and POST /enable (remote commands for the calling program on this device, after the user agreed).
// The caller is always the program whose view asked. Blocking: run on the blocking pool.

#include <string>

#include "app/src/programs/remote/client.hpp"
#include "shell/include/scheme.hpp"

namespace velorn::app::programs::remote {

shell::SchemeResponse remote_error_reply(int status, const std::string& code);

// The body as a JSON object, or the error reply (415 json_required, 413 too_large, 400 bad_request).
std::expected<OJson, shell::SchemeResponse> remote_json_body_check(const std::optional<std::string>& content_type,
                                                                  std::string_view body);
struct RemoteCallRequest {
    std::string method;
    std::int64_t deviceId = 0;
    OJson params;
};
std::expected<RemoteCallRequest, shell::SchemeResponse> remote_call_request_check(
    const std::string& caller, const std::optional<std::string>& content_type, std::string_view body);
// The service's answer to a forwarded call, as the program's reply.
shell::SchemeResponse remote_call_answer_reply(long status, const OJson& body);

// `path`: the request's path and query as the view's address maps them.
shell::SchemeResponse program_remote_api(lib::App& app, const shell::SchemeRequest& request, std::string_view path,
                                         const std::string& program_id);

}  // namespace velorn::app::programs::remote
