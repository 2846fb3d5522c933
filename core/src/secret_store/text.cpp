#include "core/src/secret_store/text.hpp"

#include <openssl/crypto.h>

#include "core/src/secret_store/bytes.hpp"

namespace velorn::core::secret_store {

void wipe_memory(void* p, std::size_t n) noexcept {
    if (p && n) OPENSSL_cleanse(p, n);
}

void wipe_string(std::string& s) noexcept {
    s.resize(s.capacity());
    wipe_memory(s.data(), s.size());
    s.clear();
}

void wipe_bytes(std::vector<std::uint8_t>& b) noexcept {
    wipe_memory(b.data(), b.size());
    b.clear();
}

SecretText& SecretText::operator=(const SecretText& other) {
    if (this != &other) {
        wipe_string(m_value);
        m_value = other.m_value;
    }
    return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        wipe_string(m_value);
        m_value = std::move(other.m_value);
        wipe_string(other.m_value);
    }
    return *this;
}

void SecretText::assign(std::string_view text) {
    wipe_string(m_value);
    m_value.assign(text);
}

std::string bearer_value(std::string_view token) {
    std::string value;
    value.reserve(7 + token.size());
    value.append("Bearer ").append(token);
    return value;
}

}  // namespace velorn::core::secret_store
