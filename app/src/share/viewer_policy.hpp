#pragma once
// What a shared site may load in its viewer window. The site comes from another device's network and
// must not reach this computer's own services: every fetch stays with the view's gateway (its
// origin, a loopback address of this computer), as the policy says and as the network road holds
// (the engine's connections of the window go to the closed proxy, the gateway alone direct).

#include <string>

namespace velorn::app::share {

// The content policy of a viewer window whose gateway is `origin` ("http://127.0.0.1:PORT"): the
// site's scripts, styles, pictures, media, fonts, frames and workers from that origin (with inline
// script and style, data: and blob:), connections (fetch, XHR, WebSocket, EventSource, beacons) only
// to it, forms only to it, no plug-ins.
std::string share_viewer_policy(const std::string& origin);

}  // namespace velorn::app::share
