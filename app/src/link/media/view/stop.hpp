#pragma once
// The one orderly end of a view: out of the view table, its state taken, the peer's held keys
// released, its channels closed, its work stopped, "stopped" announced. Runs once; later calls return.

#include <optional>
#include <string>

#include "app/src/link/media/view/session.hpp"

namespace velorn::app::link::media::view {

void view_stop(ViewSession& session, const std::optional<std::string>& reason);

}  // namespace velorn::app::link::media::view
