// secure_encrypt_staged over a Secure Area double: the staged entry is swapped for the encrypted
// work file, or restored when the area was locked meanwhile.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "app/src/upload/secure_encrypt_staged.hpp"
#include "tests/support/pipe_wait.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::app::upload {
namespace {

namespace fs = std::filesystem;

// "Encrypts" by copying and appending 16 bytes; can lock itself while it works.
class FakeSecureArea final : public SecureArea {
public:
    explicit FakeSecureArea(fs::path dir) : m_dir(std::move(dir)) {}
    Result<MasterKey> master_key() override {
        if (m_locked) return fail(Error::message("locked"));
        return MasterKey(std::array<std::uint8_t, 32>{});
    }
    std::uint64_t key_generation() override { return m_generation; }
    Result<> key_if_current(std::uint64_t g) override {
        if (m_locked || g != m_generation) return fail(Error::message("locked"));
        return {};
    }
    Result<std::array<std::uint8_t, 16>> parse_oid(std::string_view oid) override {
        if (oid.size() != 22) return fail(Error::message("oid geçersiz"));
        return std::array<std::uint8_t, 16>{};
    }
    Result<fs::path> secure_dir(std::string_view name) override {
        fs::create_directories(m_dir);
        return m_dir / (std::string(name) + "-0123456789abcdef");
    }
    Result<SecureFileEnc> encrypt_file(const MasterKey&, const fs::path& source, const fs::path& target,
                                       std::string_view, const std::array<std::uint8_t, 16>&) override {
        if (swap_for_pipe) {
            fs::remove(source);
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
    void wipe_file(const fs::path& path) override { fs::remove(path); }

    bool lock_while_encrypting = false;
    bool swap_for_pipe = false;  // the source becomes a pipe and the encryption fails

private:
    fs::path m_dir;
    std::atomic<bool> m_locked{false};
    std::atomic<std::uint64_t> m_generation{1};
};

class EncryptStaged : public testing::Test {
protected:
    void SetUp() override {
        plain = tmp / "uploads/u1";
        fs::create_directories(plain.parent_path());
        std::ofstream(plain) << "plain bytes";
        StagedUpload e;
        e.path = plain;
        e.fd = ::open(plain.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        e.size = 11;
        state.put_staged("u1", std::move(e));
    }
    test::TempDir tmp;
    fs::path plain;
    UploadState state;
    FakeSecureArea secure{tmp / "secure"};
};

TEST_F(EncryptStaged, StagedEntryBecomesTheEncryptedFile) {
    auto r = secure_encrypt_staged(secure, state, "u1", "", "AAAAAAAAAAAAAAAAAAAAAA").join();
    ASSERT_TRUE(r && *r) << (r && !*r ? r->error().text() : "");
    EXPECT_EQ((**r).dump(), R"({"wrappedKey":"wk","encMeta":"em","size":27,"oid":"AAAAAAAAAAAAAAAAAAAAAA"})");
    EXPECT_FALSE(fs::exists(plain));
    auto entry = state.take_staged("u1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->path, tmp / "secure/up-0123456789abcdef");
    EXPECT_EQ(entry->size, 27u);
    EXPECT_FALSE(entry->keep);
}

TEST_F(EncryptStaged, LockedMeanwhileRestoresThePlainEntry) {
    secure.lock_while_encrypting = true;
    auto r = secure_encrypt_staged(secure, state, "u1", "", "AAAAAAAAAAAAAAAAAAAAAA").join();
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().text(), "locked");
    EXPECT_TRUE(fs::exists(plain));
    EXPECT_FALSE(fs::exists(tmp / "secure/up-0123456789abcdef"));
    auto entry = state.take_staged("u1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->path, plain);
    EXPECT_EQ(entry->size, 11u);
}

// A kept file that became a pipe meanwhile is not opened again: the entry goes.
TEST_F(EncryptStaged, APipeInAKeptFilesPlaceIsNotReopened) {
    const fs::path mine = tmp / "mine.txt";
    std::ofstream(mine) << "mine";
    StagedUpload e;
    e.path = mine;
    e.fd = ::open(mine.c_str(), O_RDONLY | O_CLOEXEC);
    e.size = 4;
    e.keep = true;
    state.put_staged("u2", std::move(e));
    secure.swap_for_pipe = true;
    std::string error;
    EXPECT_TRUE(test::ends_without_a_writer(mine, [&] {
        auto r = secure_encrypt_staged(secure, state, "u2", "", "AAAAAAAAAAAAAAAAAAAAAA").join();
        if (r && !*r) error = r->error().text();
    }));
    EXPECT_EQ(error, "io: not a regular file");
    EXPECT_FALSE(state.take_staged("u2"));
}

TEST_F(EncryptStaged, RefusalsBeforeAnythingChanges) {
    EXPECT_EQ(secure_encrypt_staged(secure, state, "nope", "", "AAAAAAAAAAAAAAAAAAAAAA").join()->error().text(),
              "yükleme bulunamadı");
    EXPECT_EQ(secure_encrypt_staged(secure, state, "u1", "", "short").join()->error().text(), "oid geçersiz");
    EXPECT_TRUE(state.take_staged("u1"));
}

}  // namespace
}  // namespace velorn::app::upload
