#pragma once
// The request a listening device sends when it opens an audio channel (the open request's label):
// {"v": 1, "mode": "mix"|"follow", "gate": bool, "view": bool}, or the array [v, mode, gate, view?].
// The refusals and the gate records on that channel.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/link/audio/settings.hpp"
#include "core/src/link/caps_registry/cap.hpp"

namespace velorn::app::link::audio {

struct OpenParams {
    std::uint32_t v = 1;
    AudioMode mode = AudioMode::Mix;
    bool gate = true;
    bool view = false;
    bool operator==(const OpenParams&) const = default;
};

// None when the text does not read (a repeated or missing required key, a wrong type, an unknown
// mode, text after the value); the serving side then takes gate on, view off.
std::optional<OpenParams> open_params_read(std::string_view text);
std::string open_params_write(const OpenParams& p);

// Record kinds on the audio channel: the serving side's state notice, the listener's gate byte.
inline constexpr std::uint8_t k_record_state = 0xB0;
inline constexpr std::uint8_t k_record_gate = 0xB1;

// The state notice {"state", "cap", "detail"} as compact JSON.
struct StateRec {
    std::string state;  // "live", "failed", or another word
    std::optional<core::link::caps_registry::Cap> cap;
    std::vector<std::pair<std::string, std::string>> detail;
};
std::string state_rec_write(const StateRec& r);
// The peer's words (the state and each detail, "route", "via", ...) reach the page's status: read, each
// keeps at most `k_state_text_bytes`, cut on a character boundary.
inline constexpr std::size_t k_state_text_bytes = 256;
std::optional<StateRec> state_rec_read(std::string_view text);

}  // namespace velorn::app::link::audio
