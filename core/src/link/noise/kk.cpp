#include "core/src/link/noise/kk.hpp"

#include <string>
#include <utility>

#include "core/src/link/noise/handshake_pattern.hpp"

namespace velorn::core::link::noise {

KkBuilder::KkBuilder(SecretKey local_static, const PublicKey& remote_static,
                     std::vector<std::uint8_t> prologue)
    : m_local_static(std::move(local_static)),
      m_remote_static(remote_static),
      m_prologue(std::move(prologue)) {}

Result<HandshakeState> KkBuilder::build(Role role) const {
    return HandshakeState::create(HandshakeOptions{
        .protocol_name = std::string(k_noise_kk),
        .role = role,
        .prologue = m_prologue,
        .local_static = m_local_static,
        .remote_static = m_remote_static,
        .local_ephemeral = std::nullopt,
    });
}

Result<KkBuilder> noise_kk_build(std::span<const std::uint8_t> local_static_private,
                                 std::span<const std::uint8_t> remote_static_public,
                                 std::span<const std::uint8_t> prologue) {
    VL_TRY(parse_protocol_name(k_noise_kk));
    SecretKey local = VL_TRY(SecretKey::from(local_static_private, "local static private key"));
    const PublicKey remote = VL_TRY(public_key_from(remote_static_public, "remote static public key"));
    return KkBuilder(std::move(local), remote, std::vector<std::uint8_t>(prologue.begin(), prologue.end()));
}

}  // namespace velorn::core::link::noise
