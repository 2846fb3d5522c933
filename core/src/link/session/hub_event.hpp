#pragma once
// The link events the service pushes through its hub, read from the {event, payload} the front end
// hands in: one typed record per event name, or the error text "unknown_event: ..." /
// "bad_payload: ...". Pure functions; no state.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/src/grants/feature.hpp"
#include "core/src/link/session/hub_events.hpp"

namespace velorn::core::link::session {

struct HubSessionRequest {
    std::string session_id;
    std::int64_t from_device_id = 0;
    std::string from_name;
    std::string from_platform;
    std::optional<std::string> from_created_at;
    std::string from_key_fingerprint;
    std::optional<std::string> from_key_changed_at;
    std::optional<std::string> from_key_registered_at;
    std::string expires_at;
};
struct HubSessionAccepted {
    std::string session_id;
};
struct HubSessionEnded {
    std::string session_id;
    std::string reason;
};
struct HubSignal {
    std::string session_id;
    std::int64_t from_device_id = 0;
    nlohmann::json payload;  // as received, null included
};
struct HubCapsNudge {
    std::int64_t from_device_id = 0;
    std::string feature;
    std::string reason_code;
};
struct HubUnattended {};
struct HubSignalFailed {
    std::string session_id;  // empty when the payload lacks it
    std::string error;       // at most 200 characters
};

using HubEvent = std::variant<HubSessionRequest, HubSessionAccepted, HubSessionEnded, HubSignal,
                              HubChannelRequest, HubCapsNudge, HubUnattended, HubSignalFailed>;

// Names match exactly. Records read from an object (unknown members ignored, null optional members
// absent) or from an array in field order.
std::variant<HubEvent, std::string> hub_event_parse(const HubIn& message);

// "not_member", "peer_offline", "too_large", "rate_limited", "ended" when the text is exactly one of
// them, else "error".
std::string_view hub_signal_failure_code(std::string_view text);

}  // namespace velorn::core::link::session
