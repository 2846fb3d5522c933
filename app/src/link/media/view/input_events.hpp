#pragma once
// The viewer's keyboard and pointer events (`InputEv`) as the page sends them, read from their JSON
// forms ({"t": "key", "usage": 4, "down": true} or ["key", 4, true]), and turned into messages of the
// input channel.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "core/src/kvm/input/input_msg.hpp"

namespace velorn::app::link::media::view {

namespace ev {
struct Key { std::uint16_t usage = 0; bool down = false; bool repeat = false; };
struct Abs { std::uint8_t screen = 0; std::uint16_t x = 0, y = 0; };
struct Rel { std::int32_t dx = 0, dy = 0; };
struct Button { std::uint8_t button = 0; bool down = false; };
struct Wheel { std::int32_t dx = 0, dy = 0; };
struct Mods { std::uint8_t mods = 0, locks = 0; };
struct Enter { std::uint8_t mods = 0, locks = 0; };
struct Leave {};
struct ReleaseAll {};
struct Win { float x = 0, y = 0; };
struct Out {};
struct Blur {};
}  // namespace ev

using InputEv = std::variant<ev::Key, ev::Abs, ev::Rel, ev::Button, ev::Wheel, ev::Mods, ev::Enter, ev::Leave,
                             ev::ReleaseAll, ev::Win, ev::Out, ev::Blur>;

inline constexpr std::size_t k_max_input_events = 4096;

// One event; the error is the reading error's text.
std::expected<InputEv, std::string> input_ev_json_read(const nlohmann::json& value);
// The whole list or the first element's error.
std::expected<std::vector<InputEv>, std::string> input_events_from_json(const nlohmann::json& value);

// Where the events leave the pointer: inside (an Enter), outside (a Leave or Out), or unchanged.
enum class PointerMove { None, Inside, Outside };

struct ConvertedInput {
    std::vector<core::kvm::input::InputMsg> messages;
    PointerMove pointer = PointerMove::None;
};

// The forwarding's table: keys 1..231, buttons 1..5, relative motion clamped to +-100,000 and cut
// into 16-bit steps, wheel clamped to +-12,000, Leave and Out as ReleaseAll then Leave, Blur as
// ReleaseAll, Win dropped.
ConvertedInput input_events_convert(const std::vector<InputEv>& events);

}  // namespace velorn::app::link::media::view
