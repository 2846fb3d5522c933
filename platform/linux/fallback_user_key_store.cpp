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
        k_log.warn("secret protect: anahtarlık yanıt vermiyor ({}); kullanıcı anahtarı dosyada tutuluyor: {}",
                   key.error().text(), m_file.file().string());
    }
    return m_file.load_or_create();
}

}  // namespace velorn::platform
