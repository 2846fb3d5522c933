#pragma once
// The byte form of the KVM input channel: records, frames, the hello and the link frame header.
// Pure data transformation; errors are the codec's short texts, carried as the error code:
// "short header", "too large", "short len", "short payload", "short", "screens", "exits", "utf8",
// "chunk", "grants", "hello".

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/kvm/input/input_msg.hpp"

namespace velorn::core::kvm::input {

inline constexpr std::size_t k_frame_header_size = 8;
inline constexpr std::size_t k_frame_max_size = 16'448;
// Frames are filled up to this size; one larger message travels alone.
inline constexpr std::size_t k_frame_fill_size = 16'384;

// Link frame values of the input channel.
inline constexpr std::uint8_t k_channel_control = 0;  // a JSON control message of the relay
inline constexpr std::uint8_t k_channel_input = 1;
inline constexpr std::uint8_t k_channel_clip = 2;
inline constexpr std::uint8_t k_codec_plain = 0;
inline constexpr std::uint8_t k_codec_noise = 2;  // hello, handshake message or encrypted frame

// Appends one record (code, length, payload); cuts lists, texts and data to their limits.
void input_ev_encode(const InputMsg& msg, std::vector<std::uint8_t>& out);
// The number of bytes input_ev_encode appends.
std::size_t input_ev_encoded_size(const InputMsg& msg);

struct DecodedFrame {
    std::uint64_t header = 0;  // the 8 header bytes as read little-endian: seq low, ms high
    std::vector<InputMsg> messages;
    std::uint32_t seq() const { return static_cast<std::uint32_t>(header); }
    std::uint32_t ms() const { return static_cast<std::uint32_t>(header >> 32); }
};
// One frame; on an error nothing decoded survives.
Result<DecodedFrame> kvm_frame_decode(std::span<const std::uint8_t> bytes);

// A frame: seq, ms, then the records.
std::vector<std::uint8_t> kvm_frame_encode(std::uint32_t seq, std::uint32_t ms, std::span<const InputMsg> msgs);
// Splits messages, in order, into the groups that fill one frame each (at most 16,384 bytes with the
// header unless a single message is larger). No messages give no groups.
std::vector<std::vector<InputMsg>> kvm_frame_batches(std::span<const InputMsg> msgs);

std::vector<std::uint8_t> kvm_hello_encode(const InputHello& hello);
// The version is returned as read; the caller checks it.
Result<InputHello> kvm_hello_decode(std::span<const std::uint8_t> bytes);

// channel, codec, body.
std::vector<std::uint8_t> kvm_frame_header(std::uint8_t channel, std::uint8_t codec, std::span<const std::uint8_t> body);

}  // namespace velorn::core::kvm::input
