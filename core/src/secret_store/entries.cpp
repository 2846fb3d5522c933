#include "core/src/secret_store/entries.hpp"

namespace velorn::core::secret_store {

Result<std::optional<SecretText>> MemorySecretEntries::get(std::string_view entry) {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(entry);
    if (it == m_entries.end()) return std::optional<SecretText>();
    return std::optional<SecretText>(it->second);
}

Result<> MemorySecretEntries::set(std::string_view entry, const SecretText& value) {
    std::lock_guard lock(m_mutex);
    m_entries.insert_or_assign(std::string(entry), value);
    return {};
}

Result<> MemorySecretEntries::remove(std::string_view entry) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_entries.find(entry); it != m_entries.end()) m_entries.erase(it);
    return {};
}

}  // namespace velorn::core::secret_store
