#pragma once
// Hub events the link hands to other modules by name, and the channel request record one of them
// carries.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/grants/feature.hpp"

namespace velorn::core::link::session {

// A hub message as the front end hands it in: {event, payload}.
struct HubIn {
    std::string event;
    nlohmann::json payload;
};

using HubHandler = std::function<void(const HubIn& message)>;

// Registers the handler for the event name, replacing an earlier one.
void link_on_hub_event(std::string_view name, std::shared_ptr<const HubHandler> handler);
// Calls the handler registered for the message's name; answers whether there was one.
bool link_dispatch_hub_event(const HubIn& message);

// The payload of "LinkChannelRequest"; read with the other hub records (hub_event.hpp).
struct HubChannelRequest {
    std::string session_id;
    std::int64_t from_device_id = 0;
    std::optional<std::uint16_t> port;
    grants::GrantFeature kind = grants::GrantFeature::Input;
};
// "bad_payload" with the reader's message when the payload does not fit.
Result<HubChannelRequest> read_hub_channel_request(const nlohmann::json& payload);

}  // namespace velorn::core::link::session
