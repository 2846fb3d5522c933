#pragma once
// The service's remote-access API as this device and the signed-in user: the client record, one raw
// request with its own time limit, the send that turns refusals into short codes, and the typed
// requests of remote access. Blocking: run on the blocking pool.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/base/json_int.hpp"
#include "core/src/sync/server_client.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::programs::remote {

using OJson = nlohmann::ordered_json;
// An error code of remote access ("timeout", "network", "not_found", the service's own code, ...).
template <class T>
using Coded = std::expected<T, std::string>;

struct RemoteApi {
    core::sync::SyncClient client;  // base + bearer + X-Sync-Device + X-Sync-Key
    std::int64_t device_id = 0;
};

// "not_ready" unless a registered device (id, key) is signed in (token) with a base on the service's
// host; header values with a control character are refused the same way.
Coded<RemoteApi> remote_api_client(lib::App& app);

struct RawAnswer {
    long status = 0;
    OJson body;  // null when absent or not JSON
};

// "timeout" when the limit ran out, "network" for any other transport failure.
Coded<RawAnswer> remote_api_request(const RemoteApi& api, const std::string& method, const std::string& path,
                                    const std::optional<OJson>& body, std::chrono::milliseconds limit);
// 20 s; a 2xx body, else remote_error_code.
Coded<OJson> remote_api_send(const RemoteApi& api, const std::string& method, const std::string& path,
                             const std::optional<OJson>& body = std::nullopt);

Coded<OJson> remote_devices_get(const RemoteApi& api);
Coded<OJson> remote_settings_api(const RemoteApi& api, std::int64_t device_id, const std::string& program_id, bool enabled);
Coded<OJson> remote_methods_get(const RemoteApi& api, const std::string& program_id);
Coded<OJson> remote_result_post(const RemoteApi& api, const std::string& command_id, const OJson& body);

// The body's well-formed "error" text, else by status.
std::string remote_error_code(long status, const OJson& body);
// A well-formed code: 1 to 64 of A-Z a-z 0-9 . _ : -
bool remote_code_ok(const OJson& v);
// 1 to 128 of A-Z a-z 0-9 . _ -
bool remote_program_id_check(std::string_view id);
// 1 to 64 of A-Z a-z 0-9 -
bool remote_command_id_ok(std::string_view id);

}  // namespace velorn::app::programs::remote
