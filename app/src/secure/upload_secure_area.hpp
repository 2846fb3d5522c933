#pragma once
// The Secure Area as the encryption of staged uploads sees it.

#include <filesystem>
#include <memory>

#include "app/src/upload/secure_area_seam.hpp"
#include "core/src/secure/area/secure_state.hpp"

namespace velorn::app::secure {

class UploadSecureArea final : public upload::SecureArea {
public:
    UploadSecureArea(std::shared_ptr<core::secure::area::SecureState> state, std::filesystem::path cache_dir)
        : m_state(std::move(state)), m_cache_dir(std::move(cache_dir)) {}

    Result<upload::MasterKey> master_key() override;
    std::uint64_t key_generation() override;
    Result<> key_if_current(std::uint64_t generation) override;
    Result<std::array<std::uint8_t, 16>> parse_oid(std::string_view oid) override;
    Result<std::filesystem::path> secure_dir(std::string_view name) override;
    Result<upload::SecureFileEnc> encrypt_file(const upload::MasterKey& key, const std::filesystem::path& source,
                                               const std::filesystem::path& target, std::string_view content_type,
                                               const std::array<std::uint8_t, 16>& oid) override;
    void wipe_file(const std::filesystem::path& path) override;

private:
    std::shared_ptr<core::secure::area::SecureState> m_state;
    std::filesystem::path m_cache_dir;
};

}  // namespace velorn::app::secure
