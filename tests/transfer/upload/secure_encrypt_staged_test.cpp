// secure_encrypt_staged over a Secure Area double: the staged entry is swapped for the encrypted
// work file, or restored when the area was locked meanwhile.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "app/src/secure/area/file_commands.hpp"
#include "app/src/transfer/upload/secure_encrypt_staged.hpp"
#include "tests/support/pipe_wait.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/transfer/upload/fake_secure_area.hpp"

namespace velorn::app::transfer::upload {
namespace {

namespace fs = std::filesystem;
using test::FakeSecureArea;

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
        e.generation = state.generation();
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

// A sign-out while the encryption runs: neither the entry nor a copy comes back after the clean-up.
TEST_F(EncryptStaged, SignOutMeanwhileLeavesNothing) {
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked);
        SetUp();
        secure.lock_while_encrypting = locked;
        secure.on_key_check = [&] {
            state.drop_all();
            secure::area::secure_temp_sweep(tmp.path(), {}, secure::area::TempSweep::SignOut);
        };
        auto r = secure_encrypt_staged(secure, state, "u1", "", "AAAAAAAAAAAAAAAAAAAAAA").join();
        ASSERT_TRUE(r && !*r);
        EXPECT_FALSE(state.take_staged("u1"));
        EXPECT_FALSE(fs::exists(tmp / "secure/up-0123456789abcdef"));
        EXPECT_FALSE(fs::exists(plain));
    }
}

TEST_F(EncryptStaged, RefusalsBeforeAnythingChanges) {
    EXPECT_EQ(secure_encrypt_staged(secure, state, "nope", "", "AAAAAAAAAAAAAAAAAAAAAA").join()->error().text(),
              "yükleme bulunamadı");
    EXPECT_EQ(secure_encrypt_staged(secure, state, "u1", "", "short").join()->error().text(), "oid geçersiz");
    EXPECT_TRUE(state.take_staged("u1"));
}

}  // namespace
}  // namespace velorn::app::transfer::upload
