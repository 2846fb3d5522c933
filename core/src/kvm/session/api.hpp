#pragma once
// The KVM API of the service: one request step shared with the grants sync (credentials, the
// process-wide rate limit, replies to JSON or a short error code), and the small checks around it.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // before Boost 1.74 coroutine headers
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/grants/api_context.hpp"
#include "core/src/kvm/session/api_codes.hpp"

namespace velorn::core::kvm::session {

// Base URL, HTTP client with the bearer token, X-Sync-Device and X-Sync-Key, and this device's id.
using KvmApiClient = grants::ApiContext;

// The client of the signed-in context; "not_ready" without a token, a sync registration or an API
// base on the service's host.
Result<KvmApiClient> kvm_api_client();

// One request: the reply's JSON (null when empty or not JSON) for 2xx, else an error code.
boost::asio::awaitable<Result<nlohmann::json>> kvm_api_request(const KvmApiClient& client, std::string method,
                                                               std::string path,
                                                               std::optional<nlohmann::json> body);

// A GET whose answer is read only up to `max_answer_bytes`: a longer one fails with "too_large", unparsed.
boost::asio::awaitable<Result<nlohmann::json>> kvm_api_get_bounded(const KvmApiClient& client, std::string path,
                                                                   std::uint64_t max_answer_bytes);
// GET /api/kvm/devices: the elements of the reply's array; "server_error" for any other value.
boost::asio::awaitable<Result<std::vector<nlohmann::json>>> kvm_api_list_devices(const KvmApiClient& client);
// PUT /api/kvm/devices/self/layout with {"version", "layout"}: the reply's value.
boost::asio::awaitable<Result<nlohmann::json>> kvm_api_put_layout(const KvmApiClient& client, std::int64_t version,
                                                                  nlohmann::ordered_json layout);
// DELETE /api/kvm/sessions/{id} with {"reason"}; a reason that is no plain code is sent as "error".
boost::asio::awaitable<Result<>> kvm_api_end_session(const KvmApiClient& client, std::string session_id,
                                                     std::string reason);
// POST /api/kvm/sessions/{id}/reject with {"reason"}: "busy", "no_emergency" or "timeout", else "denied".
boost::asio::awaitable<Result<>> kvm_api_reject_session(const KvmApiClient& client, std::string session_id,
                                                        std::string reason);

// The relay address ("" without one) and ticket of a session reply; "no_ticket" without a string ticket.
struct RelayTicket {
    std::string relay_url;
    std::string ticket;
};
Result<RelayTicket> kvm_on_ticket(const nlohmann::json& session_reply);

// Merges `extra` into this device's registration record (caps merged member by member, "screens"
// and "publicKey" of `extra` ignored, other members replaced).
void kvm_self_device_json(nlohmann::ordered_json& record, const nlohmann::ordered_json& extra);

struct DeviceAddr {
    std::string ip;
    std::uint16_t port = 0;
    bool operator==(const DeviceAddr&) const = default;
};
// A device record's local LAN addresses ({"ip", "port"} with port 1024..65535), at most 8.
std::vector<DeviceAddr> device_addr_json(const nlohmann::json& value, bool allow_loopback);

}  // namespace velorn::core::kvm::session
