#pragma once
// The microphone status record: the `link:mic` payload and, with the settings, the commands' reply.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/src/link/audio/status.hpp"
#include "app/src/link/mic/settings.hpp"
#include "core/src/link/caps_registry/cap.hpp"

namespace velorn::app::link::mic {

using audio::ShareState;

struct MicTarget {
    std::int64_t device_id = 0;
    std::string name;
    ShareState state = ShareState::Connecting;
    std::optional<core::link::caps_registry::Cap> cap;
    std::optional<std::string> via;
};

struct MicServing {
    std::int64_t device_id = 0;
    std::string name;
    std::optional<std::string> via;
    bool live = false;
};

struct MicStatus {
    bool enabled = false;
    bool follow = false;
    std::optional<std::int64_t> focus;
    std::vector<MicTarget> targets;
    std::optional<MicServing> serving;
    std::optional<core::link::caps_registry::Cap> capture_error;
    std::vector<std::int64_t> view;  // ascending
};

nlohmann::ordered_json mic_settings_value(const MicSettings& s);
// {enabled, mode, focus, targets, serving, captureError, view}; absent parts are null.
nlohmann::ordered_json mic_status_value(const MicStatus& status);
// The commands' reply {settings, status} as compact text.
std::string mic_status_to_json(const MicSettings& settings, const MicStatus& status);

}  // namespace velorn::app::link::mic
