#pragma once
// The link's received video tracks into the remote view: the hook the application installs in the
// core (core/src/link/media_rx). A track of a device with a running view gets that view's receiver.

#include <memory>

#include "core/src/link/media_rx/remote_video.hpp"

namespace velorn::app::link::media::view {

std::shared_ptr<core::link::media_rx::RemoteVideoHook> view_track_hook();

}  // namespace velorn::app::link::media::view
