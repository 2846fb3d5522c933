#pragma once
// An extension's request to the service's extension API ("/api/ext/v1/x/<path>"), made with the
// extension's own access token (asked of "/api/ext/v1/token" with the session token and kept 13
// minutes). Blocking: call it from the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/src/ext/bridge/error.hpp"
#include "app/src/ext/mod/state.hpp"
#include "core/src/net/http.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::ext {

inline constexpr std::chrono::seconds k_ext_token_life{780};

struct ExtServerBody {
    enum class Kind { None, Json, Bytes };
    Kind kind = Kind::None;
    nlohmann::ordered_json json;
    std::string bytes;
    std::string content_type;
};

struct ExtServerReply {
    std::uint16_t status = 0;
    std::string content_type;  // empty unless visible ASCII and tabs only
    std::string body;
};

struct ExtServerCall {
    std::string ext_id;
    std::string method;
    std::string path;
    ExtServerBody body;
    bool background = false;
    std::optional<std::int64_t> device_id;
};

// The cached token while fresh, else a new one from the service.
BridgeResult<core::secret_store::SecretText> ext_access_token(ExtState& state, core::net::HttpClient& client,
                                                             const std::string& ext_id,
                                                             std::optional<std::int64_t> device_id, bool force);

// Asks the user about a 428 "confirmation_required" answer: (confirmation id, the answer's body).
using ExtConfirmAsk = std::function<BridgeResult<void>(const std::string&, const nlohmann::ordered_json&)>;

// Asks the user about a 428 "notify_limit_reached" answer: (limit, options, tr, en).
using ExtNotifyLimitAsk =
    std::function<BridgeResult<void>(std::uint32_t, const std::vector<std::uint32_t>&,
                                     const std::optional<nlohmann::ordered_json>&, const std::optional<nlohmann::ordered_json>&)>;

// One call: the path checked before anything is sent, a new token once after "ext_token_expired",
// the user asked once when the service wants a confirmation and once when the extension's
// notification limit is reached (without the asker such an answer is returned as it is).
BridgeResult<ExtServerReply> ext_server_call(ExtState& state, core::net::HttpClient& client, const ExtServerCall& call,
                                             const ExtConfirmAsk& confirm = {},
                                             const ExtNotifyLimitAsk& notify_limit = {});

// The confirmation asker of a running application (ext_server_confirm).
ExtConfirmAsk ext_confirm_asker(lib::App& app, ExtState& state, core::net::HttpClient& client, const std::string& ext_id);
// The notification limit asker of a running application (ext_notify_limit_ask).
ExtNotifyLimitAsk ext_notify_limit_asker(lib::App& app, ExtState& state, core::net::HttpClient& client,
                                         const std::string& ext_id);

// An answer as an extension sees it: {status, body} (JSON) or {status, bodyBase64, contentType}, or
// the service's error as a bridge error.
BridgeResult<nlohmann::ordered_json> server_reply_to_result(const ExtServerReply& reply, bool raw);

}  // namespace velorn::app::ext
