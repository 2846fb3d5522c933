#pragma once
// The sharing side of this application: the service that holds its shares, built on first use with
// the application's events and confirmation dialog.

#include <chrono>
#include <memory>

#include "core/src/share/host_service.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::share {

// How long the sharing user is asked about a new viewer: shorter than the viewer's own 20 s wait
// for a connection, so a refusal by silence still leaves the viewer its time-out message.
inline constexpr std::chrono::seconds k_admission_timeout{15};

// The service of `app`; null when this build has no WebRTC engine.
std::shared_ptr<core::share::HostService> share_host_service(lib::App& app);

// The user signs out: every share of theirs ends with its viewers, and every view they opened ends.
// Builds no service that was not there.
void share_end_session(lib::App& app);

}  // namespace velorn::app::share
