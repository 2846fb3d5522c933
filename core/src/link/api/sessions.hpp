#pragma once
// The service calls about one link session. Each checks its session id first (nothing is sent or
// counted for a bad one), sends through link_api_request and reads its typed reply; a 2xx reply of
// the wrong shape is logged and fails with "server_error", status 200.
//
// The client must outlive the call (the coroutines borrow it).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "core/src/link/api/client.hpp"
#include "core/src/link/api/records.hpp"

namespace velorn::core::link::api {

template <class T>
using LinkApiTask = boost::asio::awaitable<LinkApiResult<T>>;

// POST /api/link/sessions {peerDeviceId}
LinkApiTask<SessionCreated> link_api_create_session(const LinkApiClient& client, std::int64_t peer_device_id);
// GET /api/link/sessions/{id}
LinkApiTask<SessionInfo> link_api_get_session(const LinkApiClient& client, std::string session_id);
// DELETE /api/link/sessions/{id} {reason}
LinkApiTask<void> link_api_end_session(const LinkApiClient& client, std::string session_id, std::string reason);
// POST /api/link/sessions/{id}/reject {reason}
LinkApiTask<void> link_api_reject_session(const LinkApiClient& client, std::string session_id, std::string reason);
// The same for an accept the write budget stopped: it may take one place beyond the budget, so the
// connecting peer hears "rate_limited" at once instead of waiting out its acceptance time.
LinkApiTask<void> link_api_reject_stopped_accept(const LinkApiClient& client, std::string session_id);
// POST /api/link/sessions/{id}/accept {}
LinkApiTask<SessionAccepted> link_api_accept_session(const LinkApiClient& client, std::string session_id);
// POST /api/link/sessions/{id}/ticket
LinkApiTask<TicketResp> link_api_ticket(const LinkApiClient& client, std::string session_id);
// POST /api/link/sessions/{id}/stats {path, bytesUp, bytesDown, secs[, channel]}
LinkApiTask<void> link_api_report_usage(const LinkApiClient& client, std::string session_id, UsageReport report);
// POST /api/link/sessions/{id}/channels {kind[, port]}
LinkApiTask<void> link_api_request_channel(const LinkApiClient& client, std::string session_id,
                                           grants::GrantFeature feature, std::optional<std::uint16_t> port);
// POST /api/link/sessions/{id}/renew {}: the new `expiresAt` when the reply carries one as text.
LinkApiTask<std::optional<std::string>> link_api_renew_session(const LinkApiClient& client, std::string session_id);

}  // namespace velorn::core::link::api
