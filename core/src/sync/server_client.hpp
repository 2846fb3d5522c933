#pragma once
// The client of the sync service: its credentials, the rule that keeps them away from any host but
// the service's own, and the requests the engine sends. Requests run on the calling thread until the
// answer is in: call them from the sync thread or a blocking-pool thread, never from a runtime worker.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/net/http.hpp"
#include "core/src/net/service_host.hpp"
#include "core/src/secret_store/text.hpp"

namespace velorn::core::sync {

inline constexpr std::chrono::seconds k_sync_request_timeout{600};

// How much of an answer is held in memory (an answer past it fails "too_large"): what a valid answer of
// each kind can be, with a wide margin. Blocks have their own length; the change feed its page's.
inline constexpr std::uint64_t k_any_answer_max = 64 * 1024 * 1024;    // the HTTP client's own bound
inline constexpr std::uint64_t k_small_answer_max = 1024 * 1024;       // a status, a device, its settings
inline constexpr std::uint64_t k_list_answer_max = 8 * 1024 * 1024;    // devices, roots, mirrors, rules
inline constexpr std::uint64_t k_version_list_max = 32 * 1024 * 1024;  // a node's versions with their blocks
// An answer about the items of a request (results per change, the names of missing blocks) repeats
// them at most, escaped: a few times the request and a little more.
inline constexpr std::uint64_t answer_max_for(std::size_t request_bytes) { return 4 * request_bytes + k_small_answer_max; }

// Only the service's own hosts receive credentials (net::is_service_host).
using net::is_service_host;

// What the client is made of, read under the sync record's lock. The credentials are wiped with it.
struct ClientInputs {
    std::string api_base;  // without a trailing "/"
    secret_store::SecretText session_token;
    std::optional<std::int64_t> device_id;
    std::optional<std::string> device_key;

    ~ClientInputs() {
        if (device_key) secret_store::wipe_string(*device_key);
    }
};

class SyncClient {
public:
    SyncClient(std::shared_ptr<net::HttpClient> http, std::string base,
               std::vector<std::pair<std::string, std::string>> headers)
        : m_http(std::move(http)), m_base(std::move(base)), m_headers(std::move(headers)) {}
    // The header values hold the credentials: wiped when replaced or released.
    SyncClient(const SyncClient&) = default;
    SyncClient(SyncClient&&) noexcept = default;
    SyncClient& operator=(const SyncClient& other);
    SyncClient& operator=(SyncClient&& other) noexcept;
    ~SyncClient() { wipe_headers(); }

    const std::string& base() const { return m_base; }
    // Every request of this client ends with "cancelled" once the token is set.
    void set_cancel(net::CancelToken token) { m_cancel = std::move(token); }
    // A second token, of the operation the requests belong to: either one set ends them.
    void set_operation_cancel(net::CancelToken token) { m_operation_cancel = std::move(token); }
    // Whether either token is set.
    bool cancelled() const {
        return (m_cancel && m_cancel->load()) || (m_operation_cancel && m_operation_cancel->load());
    }

    // A request to base + `path` with the client's headers. An answer of any status is a success; a
    // request that got no answer is a `transport_failure`.
    Result<net::HttpResponse> send(net::HttpRequest request) const;
    // `max_answer`: the answer's bound in memory; for a JSON body, none: the bound for an answer about
    // the request's items (answer_max_for).
    Result<net::HttpResponse> get(std::string_view path, std::uint64_t max_answer = k_any_answer_max) const;
    Result<net::HttpResponse> post_empty(std::string_view path, std::uint64_t max_answer = k_any_answer_max) const;
    Result<net::HttpResponse> post_json(std::string_view path, const nlohmann::ordered_json& body,
                                        std::optional<std::uint64_t> max_answer = k_any_answer_max) const;
    Result<net::HttpResponse> put_json(std::string_view path, const nlohmann::ordered_json& body,
                                       std::optional<std::uint64_t> max_answer = k_any_answer_max) const;
    Result<net::HttpResponse> put_bytes(std::string_view path, std::span<const std::uint8_t> bytes) const;
    // A PUT of `bytes` (taken, not copied) as application/octet-stream; its answer is a small one.
    Result<net::HttpResponse> put_block(std::string_view path, std::string bytes) const;
    // The answer's body appended to `file` (its status decides what the caller keeps); a 2xx body
    // longer than `max_bytes` fails with "too_large" before the bytes past it are written. With
    // `file_fd` the body goes to that open file, `file` is not opened by its name.
    Result<net::HttpResponse> get_to_file(std::string_view path, const std::filesystem::path& file,
                                          std::vector<std::pair<std::string, std::string>> extra_headers = {},
                                          std::function<void(const net::Progress&)> on_progress = {},
                                          std::optional<std::uint64_t> max_bytes = std::nullopt,
                                          int file_fd = -1) const;

    // A request to base + `path` with the client's headers and time limits, for the caller to finish.
    net::HttpRequest request(std::string method, std::string_view path) const;

private:
    void wipe_headers() noexcept;

    std::shared_ptr<net::HttpClient> m_http;
    std::string m_base;
    std::vector<std::pair<std::string, std::string>> m_headers;
    net::CancelToken m_cancel;
    net::CancelToken m_operation_cancel;
};

// Builds the client: "api_not_allowed" for a base outside the service's host, "not_ready" without a
// base, an HTTP client or any credential, "token" or "key" for a header value with a control
// character. Both the bearer token and the device credentials travel when both are there.
Result<SyncClient> sync_http_client(const ClientInputs& in, std::shared_ptr<net::HttpClient> http,
                                    std::string_view domain);

}  // namespace velorn::core::sync
