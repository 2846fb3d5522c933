#pragma once
// Telling the service about the grants this device gave: one PUT /api/link/grants/{deviceId} per row,
// a version conflict resolved once, the answer applied to the store.

#include "core/src/grants/api_context.hpp"
#include "core/src/grants/server_grants.hpp"

namespace velorn::core::grants {

// {"features", "granteeKeyFingerprint", "version", "params"?}
std::string put_row_body(const ServerGrantRow& row);
boost::asio::awaitable<Result<>> grants_put_row(const ApiContext& ctx, const ServerGrantRow& row);
// Handles the rows in order; stops at "server_unavailable". Never fails its caller.
boost::asio::awaitable<void> grants_server_push(ApiContext ctx, std::vector<ServerGrantRow> rows);
// Pushes the peer's grant when it is unpublished; started detached after a change.
boost::asio::awaitable<void> grants_publish_task(std::int64_t device_id);
void grants_publish(std::int64_t device_id);

}  // namespace velorn::core::grants
