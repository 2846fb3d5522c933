#pragma once
// The link audio settings ("link_audio.json"): whether to listen to linked peers' sound, the routing
// mode, and per-device source preferences; the request record of `link_audio_set`.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::app::link::audio {

inline constexpr const char* k_settings_file = "link_audio.json";

// Mix: every received stream is heard. Follow: only the focused device and the viewed ones.
enum class AudioMode : std::uint8_t { Mix = 0, Follow = 1 };

struct SourcePref {
    std::int64_t device_id = 0;
    bool enabled = true;
    float volume = 1.0f;
    bool operator==(const SourcePref&) const = default;
};

struct AudioSettings {
    bool listen = false;
    AudioMode mode = AudioMode::Mix;
    std::vector<SourcePref> sources;  // the first entry of a device counts
    bool operator==(const AudioSettings&) const = default;
};

struct AudioSetReq {
    AudioSettings settings;
    bool stop_share = false;
};

// "mix" or "follow" (any value other than follow writes "mix").
const char* audio_mode_text(AudioMode m);
// The first preference of the device; none without one.
std::optional<SourcePref> audio_source_pref(const AudioSettings& s, std::int64_t device_id);

// Reading errors have the code "invalid_args" and a detail naming the key and what was wrong.
// The file form also takes the array [listen, mode, sources] and a source as [deviceId, enabled, volume].
Result<AudioSettings> audio_settings_from_value(const nlohmann::json& v, bool array_form);
// The request: an object; "stopShare" a boolean (false when absent), the rest read as settings.
Result<AudioSetReq> audio_set_req_from_value(const nlohmann::json& v);

// The file's text: two-space indentation, keys in order, no final line break.
std::string audio_settings_serialise(const AudioSettings& s);
// Any failure (missing, unreadable, a reading rule broken, a repeated key, text after the value) gives
// the defaults; the file is left as it is.
AudioSettings audio_settings_load_file(const std::filesystem::path& folder);
// Through the atomic writer; the caller ignores a failure (the settings in memory stay in force).
Result<> audio_settings_save(const std::filesystem::path& folder, const AudioSettings& s);

// A 32-bit volume as the shortest decimal that reads back the same, ".0" after a whole number;
// "null" when it is not finite.
std::string audio_volume_text(float v);

}  // namespace velorn::app::link::audio
