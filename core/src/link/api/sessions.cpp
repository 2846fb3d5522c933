#include "core/src/link/api/sessions.hpp"

#include <fmt/format.h>

#include "core/src/base/log.hpp"
#include "core/src/link/api/request.hpp"

namespace velorn::core::link::api {
namespace {

constexpr log::Target k_log{"core::link::api"};
constexpr std::string_view k_sessions = "/api/link/sessions";

std::string session_path(std::string_view id, std::string_view tail = {}) {
    return fmt::format("{}/{}{}", k_sessions, id, tail);
}

// A 2xx reply that does not read as its record.
template <class T>
LinkApiResult<T> unexpected_reply(const Error& e) {
    k_log.warn("link api: beklenmeyen yanıt: {}", e.detail);
    return link_fail("server_error", 200);
}

template <class T, class Reader>
LinkApiResult<T> read_reply(const LinkApiResult<nlohmann::json>& reply, Reader reader) {
    if (!reply) return std::unexpected(reply.error());
    auto record = reader(*reply);
    if (!record) return unexpected_reply<T>(record.error());
    return std::move(*record);
}

LinkApiResult<void> drop_body(const LinkApiResult<nlohmann::json>& reply) {
    if (!reply) return std::unexpected(reply.error());
    return {};
}

}  // namespace

LinkApiTask<SessionCreated> link_api_create_session(const LinkApiClient& client, std::int64_t peer_device_id) {
    auto reply = co_await link_api_request(client, "POST", std::string(k_sessions), create_body(peer_device_id));
    co_return read_reply<SessionCreated>(reply, read_session_created);
}

LinkApiTask<SessionInfo> link_api_get_session(const LinkApiClient& client, std::string session_id) {
    if (auto ok = check_session_id(session_id); !ok) co_return std::unexpected(ok.error());
    auto reply = co_await link_api_request(client, "GET", session_path(session_id), std::nullopt);
    co_return read_reply<SessionInfo>(reply, read_session_info);
}

LinkApiTask<void> link_api_end_session(const LinkApiClient& client, std::string session_id, std::string reason) {
    if (auto ok = check_session_id(session_id); !ok) co_return std::unexpected(ok.error());
    co_return drop_body(co_await link_api_request(client, "DELETE", session_path(session_id), reason_body(reason)));
}

LinkApiTask<void> link_api_reject_session(const LinkApiClient& client, std::string session_id, std::string reason) {
    if (auto ok = check_session_id(session_id); !ok) co_return std::unexpected(ok.error());
    co_return drop_body(
        co_await link_api_request(client, "POST", session_path(session_id, "/reject"), reason_body(reason)));
}

LinkApiTask<void> link_api_reject_stopped_accept(const LinkApiClient& client, std::string session_id) {
    if (auto ok = check_session_id(session_id); !ok) co_return std::unexpected(ok.error());
    co_return drop_body(co_await link_api_request(client, "POST", session_path(session_id, "/reject"),
                                                  reason_body("rate_limited"), 1));
}

LinkApiTask<SessionAccepted> link_api_accept_session(const LinkApiClient& client, std::string session_id) {
    if (auto ok = check_session_id(session_id); !ok) co_return std::unexpected(ok.error());
    auto reply = co_await link_api_request(client, "POST", session_path(session_id, "/accept"),
                                           nlohmann::ordered_json::object());
    co_return read_reply<SessionAccepted>(reply, read_session_accepted);
}

LinkApiTask<TicketResp> link_api_ticket(const LinkApiClient& client, std::string session_id) {
    if (auto ok = check_session_id(session_id); !ok) co_return std::unexpected(ok.error());
    auto reply = co_await link_api_request(client, "POST", session_path(session_id, "/ticket"), std::nullopt);
    co_return read_reply<TicketResp>(reply, read_ticket_resp);
}

LinkApiTask<void> link_api_report_usage(const LinkApiClient& client, std::string session_id, UsageReport report) {
    if (auto ok = check_session_id(session_id); !ok) co_return std::unexpected(ok.error());
    co_return drop_body(
        co_await link_api_request(client, "POST", session_path(session_id, "/stats"), usage_body(report)));
}

LinkApiTask<void> link_api_request_channel(const LinkApiClient& client, std::string session_id,
                                           grants::GrantFeature feature, std::optional<std::uint16_t> port) {
    if (auto ok = check_session_id(session_id); !ok) co_return std::unexpected(ok.error());
    co_return drop_body(co_await link_api_request(client, "POST", session_path(session_id, "/channels"),
                                                  channel_body(feature, port)));
}

LinkApiTask<std::optional<std::string>> link_api_renew_session(const LinkApiClient& client, std::string session_id) {
    if (auto ok = check_session_id(session_id); !ok) co_return std::unexpected(ok.error());
    auto reply = co_await link_api_request(client, "POST", session_path(session_id, "/renew"),
                                           nlohmann::ordered_json::object());
    if (!reply) co_return std::unexpected(reply.error());
    std::optional<std::string> expires_at;
    if (reply->is_object())
        if (auto it = reply->find("expiresAt"); it != reply->end() && it->is_string()) expires_at = it->get<std::string>();
    co_return expires_at;
}

}  // namespace velorn::core::link::api
