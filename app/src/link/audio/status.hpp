#pragma once
// The audio status the front end sees: the reply of `link_audio_get`/`link_audio_set` (settings and
// status, compact text) and the payload of the `link:audio` event (the status as a JSON value).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/src/link/audio/settings.hpp"
#include "core/src/link/caps_registry/cap.hpp"

namespace velorn::app::link::audio {

enum class ShareState : std::uint8_t { Connecting = 0, Live = 1, Gated = 2, Failed = 3, Stopped = 4 };
const char* share_state_word(ShareState s);

struct AudioPeer {
    std::int64_t device_id = 0;
    std::string name;
    ShareState state = ShareState::Connecting;
    std::optional<core::link::caps_registry::Cap> cap;
    std::optional<std::string> route;
    float volume = 1.0f;
};

struct AudioSharingTo {
    std::int64_t device_id = 0;
    std::string name;
    std::optional<std::string> route;
    bool sending = false;
};

struct AudioStatus {
    bool listen = false;
    AudioMode mode = AudioMode::Mix;
    std::optional<std::int64_t> focus;
    std::vector<AudioPeer> peers;
    std::optional<AudioSharingTo> sharing_to;
    bool ducked = false;
    std::optional<core::link::caps_registry::Cap> duck_error;
    std::vector<std::int64_t> view;  // ascending
};

// {"settings": {...}, "status": {...}} without blanks; volumes as their shortest decimal.
std::string audio_status_to_json(const AudioSettings& settings, const AudioStatus& status);
// The event payload: a finite volume as the 32-bit value widened to a double, else null.
nlohmann::ordered_json audio_status_value(const AudioStatus& status);

}  // namespace velorn::app::link::audio
