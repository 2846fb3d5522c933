#pragma once
// The Noise SymmetricState: chaining key, handshake hash and the handshake's CipherState.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/link/noise/blake2s.hpp"
#include "core/src/link/noise/cipher_state.hpp"
#include "core/src/link/noise/keys.hpp"

namespace velorn::core::link::noise {

class SymmetricState {
public:
    // InitializeSymmetric: the protocol name, zero-padded or hashed when longer than 32 bytes.
    static Result<SymmetricState> initialize(std::string_view protocol_name);

    Result<void> mix_key(std::span<const std::uint8_t> input_key_material);
    Result<void> mix_hash(std::span<const std::uint8_t> data);
    // Encrypts with the handshake hash as associated data and mixes the ciphertext into it.
    Result<void> encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out);
    // Errors of the cipher ("bad_frame", "decrypt_failed") come back as they are.
    Result<std::vector<std::uint8_t>> decrypt_and_hash(std::span<const std::uint8_t> ciphertext);
    // The two transport ciphers: the first for initiator to responder, the second for the way back.
    Result<std::pair<CipherState, CipherState>> split() const;

    // Wipes the chaining key and the cipher key; the handshake hash stays readable.
    void forget_keys();

    bool has_key() const { return m_cipher.has_key(); }
    const Hash& handshake_hash() const { return m_hash; }

private:
    SymmetricState() = default;

    CipherState m_cipher;
    SecretKey m_chaining_key;
    Hash m_hash{};
};

}  // namespace velorn::core::link::noise
