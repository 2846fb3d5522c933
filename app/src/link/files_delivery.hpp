#pragma once
// Incoming file offers in the application: each one waits for this user (its transfer record says it
// needs a start, and `link_transfer_start` accepts it); accepted files land in the download folder
// under safe free names.

#include "core/src/link/chan/files/files_channel.hpp"

namespace velorn::app::link {

// The delivery handler: the offer stays waiting for the user's start; nothing is written before it.
void files_deliver(const core::link::chan::files::FileOffer& offer);
// Installs `files_deliver` (offers that came earlier are delivered now).
void files_delivery_install();

}  // namespace velorn::app::link
