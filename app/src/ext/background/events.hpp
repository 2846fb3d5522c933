#pragma once
// Application events into background scripts: the broadcast of ext_event to every host whose
// manifest lists the event (with the permission it needs), and one event to one extension's host.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::ext {

// Largest payload an event carries, as compact JSON.
inline constexpr std::size_t k_bg_event_payload_max = 1024 * 1024;

// Queues the event for the extension's host when it has one; drops it otherwise. Checks nothing else:
// the caller decides whether the extension may have it. Never with the extension state's lock held.
void ext_bg_emit(lib::App& app, const std::string& ext_id, const std::string& name,
                 const nlohmann::ordered_json& payload);

// The body of ext_event, called from window `label`: with `ext_id`, "data.changed" for that extension
// (from the main window or its own window only); without, one of the seven application events to every
// host that lists it. Everything else is ignored. A payload past its bound is refused ("too_large").
Result<void> ext_event_run(lib::App& app, std::string_view label, const std::string& name,
                           const nlohmann::ordered_json& payload, const std::optional<std::string>& ext_id);

}  // namespace velorn::app::ext
