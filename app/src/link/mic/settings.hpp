#pragma once
// The link microphone settings ("link_mic.json"): whether the microphone is sent, and to which devices.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::app::link::mic {

inline constexpr const char* k_mic_settings_file = "link_mic.json";

struct MicSettings {
    bool enabled = false;
    // In follow mode an empty list means every ready peer; in mix mode it selects nothing.
    std::vector<std::int64_t> targets;
    bool operator==(const MicSettings&) const = default;
};

// The request of `link_mic_set`: the settings and whether to end the serving of a peer's microphone.
struct MicSetReq {
    MicSettings settings;
    bool stop_serving = false;
};

// Errors have the code "invalid_args". Both keys are optional; `array_form` also takes [enabled, targets].
Result<MicSettings> mic_settings_from_value(const nlohmann::json& v, bool array_form);
// The request: an object; "stopServing" a boolean (false when absent), the rest read as settings.
Result<MicSetReq> mic_set_req_from_value(const nlohmann::json& v);

// The file's text: two-space indentation, `enabled` then `targets`, one id a line, no final line break.
std::string mic_settings_serialise(const MicSettings& s);
// Any failure (missing, unreadable, a wrong type, a repeated key, text after the value) gives the
// defaults; the file is left as it is.
MicSettings mic_settings_load_file(const std::filesystem::path& folder);
// Creates the folder, then writes through the atomic writer; the caller ignores a failure.
Result<> mic_settings_save(const std::filesystem::path& folder, const MicSettings& s);

}  // namespace velorn::app::link::mic
