#include "core/src/link/noise/symmetric_state.hpp"

#include <algorithm>

namespace velorn::core::link::noise {

Result<SymmetricState> SymmetricState::initialize(std::string_view protocol_name) {
    SymmetricState state;
    const auto name =
        std::span(reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size());
    if (name.size() <= k_hash_len) {
        std::copy(name.begin(), name.end(), state.m_hash.begin());
    } else {
        state.m_hash = VL_TRY(blake2s({name}));
    }
    state.m_chaining_key = SecretKey(state.m_hash);
    return state;
}

Result<void> SymmetricState::mix_key(std::span<const std::uint8_t> input_key_material) {
    auto [chaining_key, key] = VL_TRY(hkdf2(m_chaining_key, input_key_material));
    m_chaining_key = std::move(chaining_key);
    m_cipher.initialize_key(std::move(key));
    return {};
}

Result<void> SymmetricState::mix_hash(std::span<const std::uint8_t> data) {
    m_hash = VL_TRY(blake2s({m_hash, data}));
    return {};
}

Result<void> SymmetricState::encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                              std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    out.resize(start + plaintext.size() + (m_cipher.has_key() ? k_tag_len : 0));
    const auto dest = std::span<std::uint8_t>(out).subspan(start);
    const std::size_t len = VL_TRY(m_cipher.encrypt_with_ad(m_hash, plaintext, dest));
    out.resize(start + len);
    return mix_hash(std::span<const std::uint8_t>(out).subspan(start));
}

Result<std::vector<std::uint8_t>> SymmetricState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext) {
    std::vector<std::uint8_t> plaintext = VL_TRY(m_cipher.decrypt_with_ad(m_hash, ciphertext));
    VL_TRY(mix_hash(ciphertext));
    return plaintext;
}

void SymmetricState::forget_keys() {
    m_chaining_key = SecretKey();
    m_cipher = CipherState();
}

Result<std::pair<CipherState, CipherState>> SymmetricState::split() const {
    auto [first, second] = VL_TRY(hkdf2(m_chaining_key, {}));
    return std::pair<CipherState, CipherState>(CipherState(std::move(first)), CipherState(std::move(second)));
}

}  // namespace velorn::core::link::noise
