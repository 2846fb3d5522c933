#include "platform/fake/fixed_user_key_store.hpp"

namespace velorn::platform {
namespace {

UserKey fixed_key() {
    UserKey key;
    for (std::size_t i = 0; i < UserKey::k_size; ++i) key.bytes()[i] = static_cast<std::uint8_t>(0xA0 + i);
    return key;
}

}  // namespace

FixedUserKeyStore::FixedUserKeyStore() : m_key(fixed_key()) {}

Result<UserKey> FixedUserKeyStore::load_or_create() {
    std::lock_guard lock(m_mutex);
    if (m_error) return std::unexpected(*m_error);
    return m_key;
}

Result<std::optional<UserKey>> FixedUserKeyStore::find() {
    std::lock_guard lock(m_mutex);
    if (m_error) return std::unexpected(*m_error);
    return std::optional<UserKey>(m_key);
}

void FixedUserKeyStore::fail_with(std::optional<Error> error) {
    std::lock_guard lock(m_mutex);
    m_error = std::move(error);
}

}  // namespace velorn::platform
