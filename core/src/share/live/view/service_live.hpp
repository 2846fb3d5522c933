#pragma once
// The viewing side over the WebRTC adapter: the service the front-end commands reach.

#include <memory>

#include "core/src/link/rtc/engine.hpp"
#include "core/src/share/view_service.hpp"

namespace velorn::core::share {

// `engine` outlives the service.
std::shared_ptr<ViewService> p2p_live_view_service(link::rtc::Engine& engine, ViewHooks hooks);

}  // namespace velorn::core::share
