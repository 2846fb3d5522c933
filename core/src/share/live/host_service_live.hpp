#pragma once
// The sharing side over the WebRTC adapter: the service the front-end commands reach.

#include <memory>

#include "core/src/link/rtc/engine.hpp"
#include "core/src/share/host_service.hpp"

namespace velorn::core::share {

// `engine` outlives the service.
std::shared_ptr<HostService> p2p_live_host_service(link::rtc::Engine& engine, HostHooks hooks);

}  // namespace velorn::core::share
