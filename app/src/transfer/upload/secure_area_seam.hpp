#pragma once
// SEAM: what the encryption of a staged upload needs of the Secure Area. The Secure Area implements
// it; until then nothing does, and tests use a double. Every call may come from any thread;
// encrypt_file and wipe_file block and run on the blocking pool.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::app::transfer::upload {

// A copy of the master key, overwritten with zeros when dropped.
class MasterKey {
public:
    explicit MasterKey(const std::array<std::uint8_t, 32>& bytes) : m_bytes(bytes) {}
    MasterKey(const MasterKey&) = delete;
    MasterKey& operator=(const MasterKey&) = delete;
    MasterKey(MasterKey&& o) noexcept : m_bytes(o.m_bytes) { o.wipe(); }
    ~MasterKey() { wipe(); }
    const std::array<std::uint8_t, 32>& bytes() const { return m_bytes; }

private:
    void wipe() {
        volatile std::uint8_t* p = m_bytes.data();
        for (std::size_t i = 0; i < m_bytes.size(); ++i) p[i] = 0;
    }
    std::array<std::uint8_t, 32> m_bytes;
};

struct SecureFileEnc {
    std::string wrapped_key;  // standard base64
    std::string enc_meta;     // standard base64 of the encMeta text
    std::string oid;          // URL-safe base64, 22 characters
    std::uint64_t size = 0;   // the encrypted file's length
};

class SecureArea {
public:
    virtual ~SecureArea() = default;
    // "locked" while no key is held.
    virtual Result<MasterKey> master_key() = 0;
    // Changes whenever the held key is wiped.
    virtual std::uint64_t key_generation() = 0;
    // "locked" unless the generation is still `generation` and a key is held.
    virtual Result<> key_if_current(std::uint64_t generation) = 0;
    // "oid geçersiz" / "oid 16 bayt olmalı".
    virtual Result<std::array<std::uint8_t, 16>> parse_oid(std::string_view oid) = 0;
    // A fresh work path "<cache>/secure/<name>-<16 hex>" (not created).
    virtual Result<std::filesystem::path> secure_dir(std::string_view name) = 0;
    virtual Result<SecureFileEnc> encrypt_file(const MasterKey& key, const std::filesystem::path& source,
                                               const std::filesystem::path& target, std::string_view content_type,
                                               const std::array<std::uint8_t, 16>& oid) = 0;
    // Zeros over the file's length, then deletes it; failures ignored.
    virtual void wipe_file(const std::filesystem::path& path) = 0;
};

}  // namespace velorn::app::transfer::upload
