#pragma once
// The viewing side of this application: the service that holds its views, built on first use with
// the application's events, the viewer windows and the check of who owns a view port's peer.

#include <memory>
#include <string>

#include "core/src/share/view_service.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::share {

// The service of `app`; null when this build has no WebRTC engine.
std::shared_ptr<core::share::ViewService> share_view_service(lib::App& app);

// The service of `app` when it was built already; null otherwise.
std::shared_ptr<core::share::ViewService> share_view_service_built(lib::App& app);

// Ends every view of `app`, their windows showing `reason`; builds no service.
void share_views_end(lib::App& app, const std::string& reason);

// The hooks the service runs with in `app` (tests build their own service with them).
core::share::ViewHooks share_view_hooks(lib::App& app);

// A viewer window ("p2p-...") was destroyed: the view that opened it ends, unless a newer view of
// the code took its place. GTK thread.
void share_viewer_window_destroyed(lib::App& app, const std::string& label);

// Whether the viewer window `label` may load `url`: only its own gateway's pages. GTK thread.
bool share_viewer_navigation(lib::App& app, const std::string& label, const std::string& url);

}  // namespace velorn::app::share
