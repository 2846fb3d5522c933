#include "core/src/link/caps_registry/nudge.hpp"

#include <algorithm>

namespace velorn::core::link::caps_registry {

bool nudge_reason_ok(std::string_view code) {
    return !code.empty() && code.size() <= 64 && std::all_of(code.begin(), code.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

boost::asio::awaitable<std::expected<void, std::string>> caps_nudge_request(CapsApiResult<CapsApiClient> client,
                                                                           std::string feature,
                                                                           std::string reason_code,
                                                                           std::int64_t device_id) {
    if (!nudge_reason_ok(reason_code)) co_return std::unexpected(std::string("bad_request"));
    if (!client) co_return std::unexpected(client.error().code);
    nlohmann::ordered_json body;
    body["feature"] = std::move(feature);
    body["reasonCode"] = std::move(reason_code);
    auto call = caps_api_call(*client, "POST", "/api/link/devices/" + std::to_string(device_id) + "/nudge",
                              std::move(body));
    auto reply = co_await std::move(call);
    if (!reply) co_return std::unexpected(reply.error().code);
    co_return std::expected<void, std::string>{};
}

}  // namespace velorn::core::link::caps_registry
