#pragma once
// End-to-end protection of the input channel through the relay: Noise_KK_25519_ChaChaPoly_BLAKE2s
// between the two devices, the hellos carried as the two handshake payloads, then one transport
// message per frame. The controlling device is the initiator.
//
// Errors: "handshake_failed" (a handshake message that cannot be read: wrong keys or binding,
// altered, out of turn), "too_large" (a frame of 65,520 bytes or more), "bad_frame" (a transport
// message under 16 or over 65,535 bytes), "decrypt_failed" (one that does not decrypt, also after a
// lost message: nonces are never skipped), "noise" with a text (keys, turn order, finishing early).
// Handshake and transport states belong to one channel's owner; not for concurrent use.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/link/noise/handshake_state.hpp"
#include "core/src/link/noise/transport_state.hpp"

namespace velorn::core::kvm::input {

using link::noise::HandshakeState;
using link::noise::TransportState;

// The binding text of one session, the handshake's prologue: "vkvm/1|" session id "|" a "|" b.
std::string kvm_binding_text(std::string_view session_id, std::int64_t a, std::int64_t b);

// Keys as one 64-byte block: this device's private key, then the peer's pinned public key.
inline constexpr std::size_t k_kvm_key_block = 64;

Result<HandshakeState> kvm_noise_initiator(std::span<const std::uint8_t> local_private,
                                           std::span<const std::uint8_t> remote_public,
                                           std::span<const std::uint8_t> prologue);
Result<HandshakeState> kvm_noise_responder(std::span<const std::uint8_t> local_private,
                                           std::span<const std::uint8_t> remote_public,
                                           std::span<const std::uint8_t> prologue);
// Same, from the 64-byte block (anything else fails with "noise").
Result<HandshakeState> kvm_noise_start(link::noise::Role role, std::span<const std::uint8_t> key_block,
                                       std::span<const std::uint8_t> prologue);

// The next handshake message carrying `payload` (a hello).
Result<std::vector<std::uint8_t>> kvm_noise_write(HandshakeState& state, std::span<const std::uint8_t> payload);
// The payload of the next handshake message, or "handshake_failed".
Result<std::vector<std::uint8_t>> kvm_noise_read(HandshakeState& state, std::span<const std::uint8_t> message);
// The transport state of a finished handshake.
Result<TransportState> kvm_noise_finish(HandshakeState& state);

Result<std::vector<std::uint8_t>> kvm_noise_encrypt(TransportState& state, std::span<const std::uint8_t> frame);
Result<std::vector<std::uint8_t>> kvm_noise_decrypt(TransportState& state, std::span<const std::uint8_t> message);

}  // namespace velorn::core::kvm::input
