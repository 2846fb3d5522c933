#pragma once
// The service requests of sync-file handles: the file URL, the PUT that stores content, the one-byte
// probe of a name, the move, and the table that turns a refused answer into an error. Blocking: the
// callers run on the blocking pool.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/src/ext/mod/state.hpp"
#include "app/src/ext/sync_files/error.hpp"
#include "core/src/net/http.hpp"
#include "core/src/secret_store/text.hpp"

namespace velorn::app::ext::sync_files {

struct Credentials {
    std::string api;  // without trailing "/"
    core::secret_store::SecretText token;
    std::uint64_t user_generation = 0;  // the signed-in user the token belongs to
};

// Where the requests go and how long they may take (the whole request and its idle time).
struct SyncNet {
    core::net::HttpClient& client;
    std::chrono::milliseconds timeout{600'000};
};

// API base and token of the signed-in session, or not_signed_in.
SyncResult<Credentials> sync_api_credentials(ExtState& state);

// {api}/api/storage/sync/{deviceId}/file?path=…[&baseVersionId=…]; `error` when the base is no URL.
SyncResult<std::string> sync_file_url(const std::string& api, std::int64_t device_id, const std::string& path,
                                      std::optional<std::int64_t> base_version = std::nullopt);

struct PutStored {
    std::optional<std::int64_t> node_id;
    std::int64_t version_id = 0;
};
struct PutRefused {
    long status = 0;
    std::string body;
};
using PutOutcome = std::variant<PutStored, PutRefused, SyncError>;

struct PutRequest {
    std::int64_t device_id = 0;
    std::string path;
    std::optional<std::int64_t> base_version;
    std::string content_type;
    const std::string* content = nullptr;  // sent as it is
};

// A 2xx answer that is no JSON object fails with bad_response (nothing is known of what was stored).
PutOutcome sync_file_put(const SyncNet& net, const Credentials& cred, const PutRequest& put);

enum class Probe { Free, Taken };
// GET with "Range: bytes=0-0": 2xx or 409 taken, 404 free, other statuses through sync_handle_error
// with `fallback`.
SyncResult<Probe> sync_name_probe(const SyncNet& net, const Credentials& cred, std::int64_t device_id,
                                  const std::string& path, const char* fallback);

// POST /api/storage/sync/{deviceId}/move {from, to}: the answer, or network.
SyncResult<core::net::HttpResponse> sync_file_move(const SyncNet& net, const Credentials& cred,
                                                   std::int64_t device_id, const std::string& from,
                                                   const std::string& to);

// The body's `error` text when it is a JSON object holding one.
std::optional<std::string> sync_handle_error_code(const std::string& body);
SyncError sync_handle_error(long status, const std::string& body, const std::string& fallback);

// A transport failure as the extension sees it: too_large for a body past its bound, else network.
SyncError sync_transport_error(const Error& e);

inline constexpr const char* k_msg_bad_response = "Sunucu yanıtı anlaşılamadı";

}  // namespace velorn::app::ext::sync_files
