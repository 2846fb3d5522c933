#include "core/src/secure/area/device_record.hpp"

#include "core/src/base/utf8.hpp"
#include "core/src/fs/wipe_file.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/text_codec.hpp"
#include "core/src/secure/area/texts.hpp"
#include "core/src/secure/area/wrapping.hpp"

namespace velorn::core::secure::area {

namespace {
constexpr std::string_view k_not_moved =
    "Cihaz anahtarı eski anahtar deposundan (KWallet/Keychain) henüz taşınamadı; depo kilitliyse kilidini "
    "açıp yeniden dene";
constexpr std::string_view k_unreadable = "Cihaz anahtarı okunamadı (anahtar deposu yanıt vermiyor olabilir): ";
}

std::string device_record_value(const DeviceRecord& record) {
    // One allocation of the whole text: a buffer grown to take the id would leave the key's text behind.
    std::string secret = b64_encode(record.secret.view());
    if (!record.mk_id) return secret;
    const std::string id = b64_encode(record.mk_id->view());
    std::string value;
    value.reserve(secret.size() + 1 + id.size());
    value.append(secret).append(".").append(id);
    wipe_string(secret);
    return value;
}

std::optional<DeviceRecord> parse_device_record_value(std::string_view value) {
    const auto text = trim_unicode_space(value);
    const auto dot = text.find('.');
    auto secret = b64_decode(text.substr(0, dot));
    if (!secret || secret->size() != 32) return std::nullopt;
    DeviceRecord record{Key32(secret->view()), std::nullopt};
    if (dot != std::string_view::npos) {
        auto id = b64_decode(text.substr(dot + 1));
        if (!id || id->size() != 32) return std::nullopt;
        record.mk_id = Key32(id->view());
    }
    return record;
}

Result<DeviceKeyDescriptor> DeviceKeyStore::slot(std::int64_t device_id, std::chrono::seconds wait) const {
    if (m_options.data_dir.empty()) return refuse(text::no_data_dir);
    auto desc = secret_store::secure_device_key_locator(m_options.data_dir, device_id);
    if (!m_options.entries || !m_options.moved || !m_options.moved(desc, wait)) return refuse(k_not_moved);
    return desc;
}

Result<std::optional<DeviceRecord>> DeviceKeyStore::read(std::int64_t device_id, std::chrono::seconds wait) const {
    const auto desc = VL_TRY(slot(device_id, wait));
    auto value = m_options.entries->get(desc.key);
    if (!value) {
        Error e = value.error();
        e.user_text = std::string(k_unreadable) + e.text();
        return fail(std::move(e));
    }
    if (!*value) return std::optional<DeviceRecord>();
    return parse_device_record_value((*value)->view());
}

std::optional<DeviceRecord> DeviceKeyStore::load(std::int64_t device_id) const {
    auto found = read(device_id, std::chrono::seconds(2));
    return found ? std::move(*found) : std::nullopt;
}

Result<std::string> DeviceKeyStore::store(std::int64_t device_id, const DeviceRecord& record) const {
    const secret_store::SecretText value(device_record_value(record));
    const auto desc = VL_TRY(slot(device_id, std::chrono::seconds(8)));
    VL_TRY(m_options.entries->set(desc.key, value));
    return std::string("file");
}

Result<DeviceRecord> DeviceKeyStore::get_or_create(std::int64_t device_id) const {
    // Only a read that found no value makes a new key: one that failed may hide the key in use.
    if (auto found = VL_TRY(read(device_id, std::chrono::seconds(8)))) return std::move(*found);
    DeviceRecord record{random_key32(), std::nullopt};
    VL_TRY(store(device_id, record));
    return record;
}

void DeviceKeyStore::refresh_mk_id(std::int64_t device_id, const Key32& master) const {
    auto record = load(device_id);
    if (!record) return;
    Key32 id = master_key_id(master);
    if (record->mk_id && *record->mk_id == id) return;
    record->mk_id = std::move(id);
    (void)store(device_id, *record);
}

Result<> DeviceKeyStore::forget(std::int64_t device_id) const {
    if (m_options.data_dir.empty()) return {};
    const auto desc = secret_store::secure_device_key_locator(m_options.data_dir, device_id);
    Result<> removed;
    if (m_options.entries) removed = m_options.entries->remove(desc.key);
    if (desc.legacy_file) (void)core::fs::wipe_and_unlink(*desc.legacy_file);  // the key in the clear
    if (m_options.deleted) {
        m_options.deleted(desc);
    } else if (m_options.moved) {
        (void)m_options.moved(desc, std::chrono::seconds(0));
    }
    return removed;
}

}  // namespace velorn::core::secure::area
