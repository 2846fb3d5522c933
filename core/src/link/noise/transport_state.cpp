#include "core/src/link/noise/transport_state.hpp"

#include <utility>

namespace velorn::core::link::noise {

TransportState::TransportState(Role role, CipherState send, CipherState receive, const Hash& handshake_hash)
    : m_role(role),
      m_send(std::move(send)),
      m_receive(std::move(receive)),
      m_handshake_hash(handshake_hash) {}

Result<std::vector<std::uint8_t>> TransportState::encrypt(std::span<const std::uint8_t> plaintext) {
    return m_send.encrypt_with_ad({}, plaintext);
}

Result<std::vector<std::uint8_t>> TransportState::decrypt(std::span<const std::uint8_t> message) {
    return m_receive.decrypt_with_ad({}, message);
}

Result<std::size_t> TransportState::encrypt_into(std::span<const std::uint8_t> plaintext,
                                                 std::span<std::uint8_t> out) {
    return m_send.encrypt_with_ad({}, plaintext, out);
}

Result<std::size_t> TransportState::decrypt_into(std::span<const std::uint8_t> message,
                                                 std::span<std::uint8_t> out) {
    return m_receive.decrypt_with_ad({}, message, out);
}

}  // namespace velorn::core::link::noise
