#include "core/src/link/noise/explicit_nonce_transport.hpp"

#include <utility>

namespace velorn::core::link::noise {

ExplicitNonceTransport::ExplicitNonceTransport(Role role, CipherState send, CipherState receive,
                                               const Hash& handshake_hash)
    : m_role(role),
      m_send(std::move(send)),
      m_receive(std::move(receive)),
      m_handshake_hash(handshake_hash) {}

Result<std::size_t> ExplicitNonceTransport::encrypt_into(std::uint64_t nonce,
                                                         std::span<const std::uint8_t> plaintext,
                                                         std::span<std::uint8_t> out) const {
    return m_send.encrypt_at(nonce, {}, plaintext, out);
}

Result<std::size_t> ExplicitNonceTransport::encrypt_parts_into(std::uint64_t nonce,
                                                               std::span<const std::uint8_t> head,
                                                               std::span<const std::uint8_t> body,
                                                               std::span<std::uint8_t> out) const {
    return m_send.encrypt_parts_at(nonce, head, body, out);
}

Result<std::size_t> ExplicitNonceTransport::decrypt_into(std::uint64_t nonce,
                                                         std::span<const std::uint8_t> message,
                                                         std::span<std::uint8_t> out) const {
    return m_receive.decrypt_at(nonce, {}, message, out);
}

Result<std::size_t> ExplicitNonceTransport::decrypt_parts_into(std::uint64_t nonce,
                                                               std::span<const std::uint8_t> message,
                                                               std::span<std::uint8_t> head,
                                                               std::span<std::uint8_t> body) const {
    return m_receive.decrypt_parts_at(nonce, {}, message, head, body);
}

Result<std::vector<std::uint8_t>> ExplicitNonceTransport::encrypt(
    std::uint64_t nonce, std::span<const std::uint8_t> plaintext) const {
    std::vector<std::uint8_t> out(plaintext.size() + k_tag_len);
    out.resize(VL_TRY(encrypt_into(nonce, plaintext, out)));
    return out;
}

Result<std::vector<std::uint8_t>> ExplicitNonceTransport::decrypt(
    std::uint64_t nonce, std::span<const std::uint8_t> message) const {
    std::vector<std::uint8_t> out(message.size());
    out.resize(VL_TRY(decrypt_into(nonce, message, out)));
    return out;
}

}  // namespace velorn::core::link::noise
