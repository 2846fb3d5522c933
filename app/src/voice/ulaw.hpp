#pragma once
// G.711 µ-law on a 16-bit scale: one float sample in -1..1 to one byte and back.

#include <array>
#include <cstdint>

namespace velorn::app::voice {

// Clamped to -1..1 first; a value that is not a number encodes as zero.
std::uint8_t voice_ulaw_encode(float sample);

// Samples in -1..1 for every byte, built once per connection.
using VoiceUlawTable = std::array<float, 256>;
VoiceUlawTable voice_ulaw_decode_table();

}  // namespace velorn::app::voice
