#pragma once
// The agent's requests to the service: the saved connection (without secrets) and, only after the
// job was approved, its credentials. They block until the answer is in: call them from a
// blocking-pool thread. Errors are texts the job reports; none of them holds a field of the answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/agent/jobs/connection_record.hpp"
#include "core/src/base/error.hpp"
#include "core/src/sync/server_client.hpp"

namespace velorn::app::agent::jobs {

// A path segment with every byte outside the unreserved set percent-encoded.
std::string path_segment(std::string_view text);

Result<ConnectionRecord> agent_fetch_connection(const core::sync::SyncClient& client,
                                                std::optional<std::int64_t> connection_id);

// `device_registered`: this computer holds a sync device id and a non-empty device key; without them
// nothing is sent.
Result<ConnectionRecord> agent_fetch_job_credentials(const core::sync::SyncClient& client, bool device_registered,
                                                     const std::string& job_id);

}  // namespace velorn::app::agent::jobs
