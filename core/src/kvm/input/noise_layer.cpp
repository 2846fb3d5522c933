// A thin layer over the link's Noise: KK with the session's binding as prologue.

#include "core/src/kvm/input/noise_layer.hpp"

#include <fmt/format.h>

#include "core/src/link/noise/kk.hpp"

namespace velorn::core::kvm::input {

namespace noise = link::noise;

std::string kvm_binding_text(std::string_view session_id, std::int64_t a, std::int64_t b) {
    return fmt::format("vkvm/1|{}|{}|{}", session_id, a, b);
}

namespace {

Result<HandshakeState> kvm_noise_build(noise::Role role, std::span<const std::uint8_t> local_private,
                                       std::span<const std::uint8_t> remote_public,
                                       std::span<const std::uint8_t> prologue) {
    const noise::KkBuilder builder = VL_TRY(noise::noise_kk_build(local_private, remote_public, prologue));
    return builder.build(role);
}

}  // namespace

Result<HandshakeState> kvm_noise_initiator(std::span<const std::uint8_t> local_private,
                                           std::span<const std::uint8_t> remote_public,
                                           std::span<const std::uint8_t> prologue) {
    return kvm_noise_build(noise::Role::initiator, local_private, remote_public, prologue);
}

Result<HandshakeState> kvm_noise_responder(std::span<const std::uint8_t> local_private,
                                           std::span<const std::uint8_t> remote_public,
                                           std::span<const std::uint8_t> prologue) {
    return kvm_noise_build(noise::Role::responder, local_private, remote_public, prologue);
}

Result<HandshakeState> kvm_noise_start(noise::Role role, std::span<const std::uint8_t> key_block,
                                       std::span<const std::uint8_t> prologue) {
    if (key_block.size() != k_kvm_key_block) return fail("noise", "key block is not 64 bytes");
    return kvm_noise_build(role, key_block.first(32), key_block.subspan(32), prologue);
}

Result<std::vector<std::uint8_t>> kvm_noise_write(HandshakeState& state, std::span<const std::uint8_t> payload) {
    return state.write_message(payload);
}

Result<std::vector<std::uint8_t>> kvm_noise_read(HandshakeState& state, std::span<const std::uint8_t> message) {
    auto payload = state.read_message(message);
    if (!payload) return fail("handshake_failed");
    return payload;
}

Result<TransportState> kvm_noise_finish(HandshakeState& state) { return state.into_transport(); }

Result<std::vector<std::uint8_t>> kvm_noise_encrypt(TransportState& state, std::span<const std::uint8_t> frame) {
    return state.encrypt(frame);
}

Result<std::vector<std::uint8_t>> kvm_noise_decrypt(TransportState& state, std::span<const std::uint8_t> message) {
    return state.decrypt(message);
}

}  // namespace velorn::core::kvm::input
