#include "platform/linux/fallback_user_key_store.hpp"

#include "core/src/base/log.hpp"

namespace velorn::platform {
namespace {

inline constexpr log::Target k_log{"platform::secret_protect"};

}  // namespace

Result<UserKey> FallbackUserKeyStore::load_or_create() {
    std::lock_guard lock(m_mutex);
    if (m_file.exists()) return m_file.load_or_create();
    auto key = m_keyring.load_or_create();
    if (key || key.error().code != "unavailable") return key;
    if (!m_warned) {
        m_warned = true;
        k_log.warn("secret protect: Secret Service yok ({}); kullanıcı anahtarı dosyada tutuluyor: {}",
                   key.error().text(), m_file.file().string());
    }
    return m_file.load_or_create();
}

Result<std::optional<UserKey>> FallbackUserKeyStore::find() {
    std::lock_guard lock(m_mutex);
    if (m_file.exists()) return m_file.find();
    return m_keyring.find();
}

std::vector<UserKey> FallbackUserKeyStore::earlier_keys() {
    std::lock_guard lock(m_mutex);
    // The key in use is the file's when it exists, else the keyring's: the other one is the earlier.
    auto other = m_file.exists() ? m_keyring.find() : m_file.find();
    if (!other || !*other) return {};
    return {std::move(**other)};
}

}  // namespace velorn::platform
