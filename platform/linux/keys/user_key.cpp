#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/include/secret_protect.hpp"

namespace velorn::platform {

UserKey::UserKey() = default;

UserKey::UserKey(std::span<const std::uint8_t, k_size> bytes) {
    std::copy(bytes.begin(), bytes.end(), m_bytes.begin());
}

UserKey::UserKey(const UserKey& other) : m_bytes(other.m_bytes) {}

UserKey::UserKey(UserKey&& other) noexcept : m_bytes(other.m_bytes) { other.wipe(); }

UserKey& UserKey::operator=(const UserKey& other) {
    m_bytes = other.m_bytes;
    return *this;
}

UserKey& UserKey::operator=(UserKey&& other) noexcept {
    if (this != &other) {
        m_bytes = other.m_bytes;
        other.wipe();
    }
    return *this;
}

UserKey::~UserKey() { wipe(); }

void UserKey::wipe() noexcept { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }

bool UserKey::operator==(const UserKey& other) const {
    return CRYPTO_memcmp(m_bytes.data(), other.m_bytes.data(), k_size) == 0;
}

Result<UserKey> UserKey::generate() {
    UserKey key;
    if (RAND_bytes(key.m_bytes.data(), static_cast<int>(k_size)) != 1)
        return fail("random_failed", "user key: the system's random source failed");
    return key;
}

}  // namespace velorn::platform
