#pragma once
// The messages of the KVM input channel (also spoken by the remote view's input): keyboard, pointer
// and wheel events, pointer hand-over, screen lists, probes, clipboard transfers and grants. Their
// byte form is in codec.hpp; all integers are little-endian on the wire.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velorn::core::kvm::input {

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Point&) const = default;
};

// Relative pointer motion.
struct Rel {
    std::int16_t dx = 0, dy = 0;
    bool operator==(const Rel&) const = default;
};
// Absolute position on the peer's screen of that index (0-65,535 on each axis for the remote view).
struct Abs {
    std::uint8_t screen = 0;
    std::uint16_t x = 0, y = 0;
    bool operator==(const Abs&) const = default;
};
// 1 left, 2 right, 3 middle, 4 and 5 the extra buttons.
struct Button {
    std::uint8_t button = 0;
    bool down = false;
    bool operator==(const Button&) const = default;
};
struct Wheel {
    std::int16_t dx = 0, dy = 0;
    bool operator==(const Wheel&) const = default;
};
inline constexpr std::uint8_t k_key_down = 0x01;
inline constexpr std::uint8_t k_key_repeat = 0x02;
// A USB HID usage (page 7 is the keyboard) with the flags above.
struct Key {
    std::uint8_t page = 7;
    std::uint16_t usage = 0;
    std::uint8_t flags = 0;
    bool operator==(const Key&) const = default;
};
struct Mods {
    std::uint8_t mods = 0, locks = 0;
    bool operator==(const Mods&) const = default;
};
// Sides: 0 left, 1 right, 2 top, 3 bottom, 255 none. pos is the place along the edge, 0-65,535.
inline constexpr std::uint8_t k_side_none = 255;
struct Enter {
    std::uint8_t side = k_side_none;
    std::uint16_t pos = 0;
    std::uint8_t mods = 0, locks = 0;
    std::optional<Point> point;  // the entry point in the receiver's desktop pixels
    bool operator==(const Enter&) const = default;
};
struct Leave {
    std::uint8_t side = k_side_none;
    std::uint16_t pos = 0;
    std::optional<Point> point;
    bool operator==(const Leave&) const = default;
};
// Release every held key and button; the reason is the sender's (0 view, 1 emergency, 2 hand-over).
struct ReleaseAll {
    std::uint8_t reason = 0;
    bool operator==(const ReleaseAll&) const = default;
};
struct Ping {
    std::uint32_t value = 0;
    bool operator==(const Ping&) const = default;
};
struct InputState {
    std::uint8_t state = 0;
    std::uint16_t extra = 0;
    bool operator==(const InputState&) const = default;
};
// One screen, 11 bytes on the wire; scale in percent.
struct ScreenRec {
    std::uint8_t id = 0;
    std::uint16_t w = 0, h = 0;
    std::int16_t x = 0, y = 0;
    std::uint16_t scale = 100;
    bool operator==(const ScreenRec&) const = default;
};
inline constexpr std::size_t k_max_screens = 16;
struct Screens {
    std::vector<ScreenRec> screens;
    bool operator==(const Screens&) const = default;
};
struct End {
    std::uint8_t code = 0;
    bool operator==(const End&) const = default;
};
inline constexpr std::size_t k_max_text_bytes = 255;
struct TextMsg {
    std::string text;  // valid UTF-8
    bool operator==(const TextMsg&) const = default;
};
struct ClipOffer {
    std::uint32_t id = 0, total = 0;
    std::uint8_t kind = 1;
    std::array<std::uint8_t, 8> digest{};  // the first 8 bytes of the data's SHA-256
    bool operator==(const ClipOffer&) const = default;
};
inline constexpr std::size_t k_max_chunk_bytes = 12'288;
struct ClipChunk {
    std::uint32_t id = 0, offset = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const ClipChunk&) const = default;
};
struct ClipResult {
    std::uint32_t id = 0;
    bool accepted = false;
    bool operator==(const ClipResult&) const = default;
};
// Where the pointer leaves the receiving device: the side of the monitor (x, y, w, h) and the
// half-open pixel range [start, end) along that side. 25 bytes on the wire.
struct ExitRec {
    std::uint8_t side = 0;
    std::int32_t x = 0, y = 0, w = 0, h = 0, start = 0, end = 0;
    bool operator==(const ExitRec&) const = default;
};
inline constexpr std::size_t k_max_exits = 64;
inline constexpr std::size_t k_exit_rec_size = 25;
struct Exits {
    std::vector<ExitRec> exits;
    bool operator==(const Exits&) const = default;
};
inline constexpr std::size_t k_max_grants_bytes = 4'096;
struct Grants {
    std::vector<std::uint8_t> bytes;  // the grants message, opaque here
    bool operator==(const Grants&) const = default;
};
// A kind this side does not know; its payload was skipped.
struct Unknown {
    std::uint8_t code = 0;
    bool operator==(const Unknown&) const = default;
};

using InputMsg = std::variant<Rel, Abs, Button, Wheel, Key, Mods, Enter, Leave, ReleaseAll, Ping, InputState,
                              Screens, End, TextMsg, ClipOffer, ClipChunk, ClipResult, Exits, Grants, Unknown>;

// Kind codes. Codes 0x40-0x4F are wide: their records carry a 16-bit length.
namespace kind {
inline constexpr std::uint8_t rel = 1, abs = 2, button = 3, wheel = 4, key = 5, mods = 6, enter = 7, leave = 8,
                              release_all = 9, ping = 10, input_state = 11, screens = 12, end = 13, text = 14,
                              clip_offer = 64, clip_chunk = 65, clip_result = 66, exits = 67, grants = 68;
}  // namespace kind

std::uint8_t input_msg_code(const InputMsg& msg);

// The hello that opens a channel: protocol version 1, flags (bit 1 controllable, bit 0 clipboard).
inline constexpr std::uint8_t k_protocol_version = 1;
inline constexpr std::uint8_t k_hello_clipboard = 0x01;
inline constexpr std::uint8_t k_hello_controllable = 0x02;
struct InputHello {
    std::uint8_t version = k_protocol_version;
    std::uint8_t flags = 0;
    std::vector<ScreenRec> screens;
    bool operator==(const InputHello&) const = default;
};

}  // namespace velorn::core::kvm::input
