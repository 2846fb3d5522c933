#include "platform/linux/keys/fallback_user_key_store.hpp"

#include <algorithm>

#include "core/src/base/log.hpp"

namespace velorn::platform {
namespace {

inline constexpr log::Target k_log{"platform::secret_protect"};

}  // namespace

Result<UserKey> FallbackUserKeyStore::load_or_create() {
    std::lock_guard lock(m_mutex);
    auto key = m_keyring.load_or_create();
    if (key) {
        m_in_use = Source::Keyring;
        return key;
    }
    const bool file_exists = m_file.exists();
    if (!file_exists && key.error().code != "unavailable") return key;
    if (!m_warned) {
        m_warned = true;
        k_log.warn("secret protect: anahtarlık yanıt vermiyor ({}); kullanıcı anahtarı dosyada tutuluyor: {}",
                   key.error().text(), m_file.file().string());
    }
    auto from_file = m_file.load_or_create();
    if (from_file) m_in_use = Source::File;
    return from_file;
}

Result<std::optional<UserKey>> FallbackUserKeyStore::find() {
    std::lock_guard lock(m_mutex);
    auto key = m_keyring.find();
    if (key && *key) return key;
    if (m_file.exists()) return m_file.find();
    return key;
}

std::vector<UserKey> FallbackUserKeyStore::earlier_keys() {
    std::lock_guard lock(m_mutex);
    // The key in use is the keyring's when it answered, else the file's: the other one is the earlier.
    const bool file_in_use = m_in_use == Source::File || (m_in_use == Source::Unknown && m_file.exists());
    auto other = file_in_use ? m_keyring.find() : m_file.find();
    if (!other || !*other) return {};
    return {std::move(**other)};
}

bool FallbackUserKeyStore::stands_in() {
    std::lock_guard lock(m_mutex);
    return m_in_use == Source::File;
}

Result<> FallbackUserKeyStore::retire_earlier_keys(const std::vector<UserKey>& expected) {
    std::lock_guard lock(m_mutex);
    if (m_in_use != Source::Keyring) return {};
    auto held = VL_TRY(m_file.find());
    if (!held) return {};
    if (std::find(expected.begin(), expected.end(), *held) == expected.end())
        return fail("key_file_changed", "user key: " + m_file.file().string() + " holds a key made since");
    VL_TRY(m_file.remove());
    k_log.info("secret protect: anahtar dosyası kaldırıldı, sırlar anahtarlıktaki anahtarla korunuyor: {}",
               m_file.file().string());
    return {};
}

}  // namespace velorn::platform
