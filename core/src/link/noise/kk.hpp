#pragma once
// The handshake of links: Noise_KK_25519_ChaChaPoly_BLAKE2s, both static keys known beforehand.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/link/noise/handshake_state.hpp"
#include "core/src/link/noise/keys.hpp"

namespace velorn::core::link::noise {

inline constexpr std::string_view k_noise_kk = "Noise_KK_25519_ChaChaPoly_BLAKE2s";

// Holds the keys and the prologue; builds the handshake state of either role.
class KkBuilder {
public:
    KkBuilder(SecretKey local_static, const PublicKey& remote_static, std::vector<std::uint8_t> prologue);

    Result<HandshakeState> build(Role role) const;
    Result<HandshakeState> initiator() const { return build(Role::initiator); }
    Result<HandshakeState> responder() const { return build(Role::responder); }

private:
    SecretKey m_local_static;
    PublicKey m_remote_static;
    std::vector<std::uint8_t> m_prologue;
};

// Fails with "noise_params" when the protocol name is not accepted, with "noise" and a text when a
// key is not 32 bytes. Touches no other state.
Result<KkBuilder> noise_kk_build(std::span<const std::uint8_t> local_static_private,
                                 std::span<const std::uint8_t> remote_static_public,
                                 std::span<const std::uint8_t> prologue);

}  // namespace velorn::core::link::noise
