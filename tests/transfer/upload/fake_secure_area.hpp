#pragma once
// A Secure Area double for the encryption of staged uploads.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <utility>

#include "app/src/transfer/upload/secure_area_seam.hpp"

namespace velorn::test {

using app::transfer::upload::MasterKey;
using app::transfer::upload::SecureArea;
using app::transfer::upload::SecureFileEnc;

// "Encrypts" by copying and appending 16 bytes; can lock itself while it works.
class FakeSecureArea final : public SecureArea {
public:
    explicit FakeSecureArea(std::filesystem::path dir) : m_dir(std::move(dir)) {}
    Result<MasterKey> master_key() override {
        if (m_locked) return fail(Error::message("locked"));
        return MasterKey(std::array<std::uint8_t, 32>{});
    }
    std::uint64_t key_generation() override { return m_generation; }
    Result<> key_if_current(std::uint64_t g) override {
        if (auto hook = std::exchange(on_key_check, nullptr)) hook();
        if (m_locked || g != m_generation) return fail(Error::message("locked"));
        return {};
    }
    Result<std::array<std::uint8_t, 16>> parse_oid(std::string_view oid) override {
        if (oid.size() != 22) return fail(Error::message("oid geçersiz"));
        return std::array<std::uint8_t, 16>{};
    }
    Result<std::filesystem::path> secure_dir(std::string_view name) override {
        std::filesystem::create_directories(m_dir);
        return m_dir / (std::string(name) + "-0123456789abcdef");
    }
    Result<SecureFileEnc> encrypt_file(const MasterKey&, const std::filesystem::path& source,
                                       const std::filesystem::path& target, std::string_view,
                                       const std::array<std::uint8_t, 16>&) override {
        if (swap_for_pipe) {
            std::filesystem::remove(source);
            if (::mkfifo(source.c_str(), 0600) != 0) return fail(Error::message("mkfifo"));
            return fail("io", "not a regular file");
        }
        std::ifstream in(source, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(target, std::ios::binary) << data << std::string(16, 't');
        if (lock_while_encrypting) {
            m_locked = true;
            ++m_generation;
        }
        return SecureFileEnc{"wk", "em", "AAAAAAAAAAAAAAAAAAAAAA", data.size() + 16};
    }
    void wipe_file(const std::filesystem::path& path) override { std::filesystem::remove(path); }

    bool lock_while_encrypting = false;
    bool swap_for_pipe = false;  // the source becomes a pipe and the encryption fails
    std::function<void()> on_key_check;  // runs once, at the first key check after encrypting

private:
    std::filesystem::path m_dir;
    std::atomic<bool> m_locked{false};
    std::atomic<std::uint64_t> m_generation{1};
};

}  // namespace velorn::test
