#pragma once
// A change of a program's app data, forwarded to the running program as the bridge event
// "app_data_changed". The program is the one whose id is the change's client id, else the one the
// service names that client id as its sign-in client (looked up at most once an hour per program and
// account; the lookups are forgotten when the account changes or signs out). Blocking.

#include <optional>
#include <string>
#include <utility>

#include "app/src/programs/remote/client.hpp"

namespace velorn::app::programs::remote {

// (client id, {"key","version","deleted"}) of a usable event.
std::optional<std::pair<std::string, OJson>> app_data_event_read(const OJson& ev);

// True when the program received the event; "forbidden" or the event builder's code.
Coded<bool> remote_app_data_changed(lib::App& app, const std::string& window_label, const OJson& ev);

}  // namespace velorn::app::programs::remote
