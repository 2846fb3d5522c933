#pragma once
// The LAN bulk line's session side over the sessions connecting runs: a session on a host candidate
// pair tells its addresses, keys and id; a bulk line that came up becomes the session's bulk line;
// a failed or closed bulk channel lets it go. And the opener: once such a session is ready, the
// device with the smaller id opens the bulk channel when both sides can carry a bulk line.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <functional>
#include <memory>
#include <vector>

#include "core/src/link/bulk/bulk_line.hpp"
#include "core/src/link/connect/live/rtc_session.hpp"

namespace velorn::core::link::connect {

// The registries to look a device's session up in (the application: the one process-wide registry).
using RegistriesOf = std::function<std::vector<std::shared_ptr<SessionRegistry>>()>;

// `test_host`: loopback pairs count as LAN (tests on one machine only).
std::shared_ptr<bulk::BulkLineHost> bulk_line_host(RegistriesOf registries, bool test_host = false);

// After the Noise stage: the smaller id opens the bulk channel on a host pair when both announced a
// bulk line; does nothing otherwise.
void link_bulk_request(const std::shared_ptr<RtcSession>& session);

}  // namespace velorn::core::link::connect
