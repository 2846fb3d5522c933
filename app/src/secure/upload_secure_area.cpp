#include "app/src/secure/upload_secure_area.hpp"

#include "core/src/secure/area/command_helpers.hpp"
#include "core/src/secure/area/file_crypt.hpp"
#include "core/src/secure/area/primitives.hpp"

namespace velorn::app::secure {

namespace cs = core::secure::area;

Result<upload::MasterKey> UploadSecureArea::master_key() {
    const auto key = VL_TRY(m_state->master_key());
    return upload::MasterKey(key.array());
}

std::uint64_t UploadSecureArea::key_generation() { return m_state->generation(); }

Result<> UploadSecureArea::key_if_current(std::uint64_t generation) { return m_state->key_if_current(generation); }

Result<std::array<std::uint8_t, 16>> UploadSecureArea::parse_oid(std::string_view oid) { return cs::parse_oid(oid); }

Result<std::filesystem::path> UploadSecureArea::secure_dir(std::string_view name) {
    return cs::secure_temp_path(m_cache_dir, name);
}

Result<upload::SecureFileEnc> UploadSecureArea::encrypt_file(const upload::MasterKey& key,
                                                              const std::filesystem::path& source,
                                                              const std::filesystem::path& target,
                                                              std::string_view content_type,
                                                              const std::array<std::uint8_t, 16>& oid) {
    const cs::Key32 master(cs::ByteView(key.bytes()));
    auto enc = VL_TRY(cs::secure_encrypt_file(master, source, target, content_type, oid));
    return upload::SecureFileEnc{std::move(enc.wrapped_key), std::move(enc.enc_meta), std::move(enc.oid), enc.size};
}

void UploadSecureArea::wipe_file(const std::filesystem::path& path) { cs::wipe_file(path); }

}  // namespace velorn::app::secure
