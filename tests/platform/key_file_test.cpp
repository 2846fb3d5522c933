#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fake/fixed_user_key_store.hpp"
#include "platform/linux/keys/fallback_user_key_store.hpp"
#include "platform/linux/keys/key_file_user_key_store.hpp"
#include "platform/linux/keys/sealed_secret_protect.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& p, const std::string& bytes, fs::perms mode) {
    std::ofstream(p, std::ios::binary) << bytes;
    fs::permissions(p, mode);
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

class KeyFile : public ::testing::Test {
protected:
    TempDir temp;
    fs::path file = temp.path() / "config" / "com.velorn.omnidesk" / "user.key";
};

TEST_F(KeyFile, CreatedPrivateAndReused) {
    auto first = KeyFileUserKeyStore(file).load_or_create();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(fs::file_size(file), UserKey::k_size);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"user.key"}) << "a temporary file was left behind";

    auto again = KeyFileUserKeyStore(file).load_or_create();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *first);
    EXPECT_NE(*first, UserKey()) << "a key of zeros";
}

struct Refusal {
    const char* name;
    std::string content;
    fs::perms mode;
    const char* code;
};

TEST_F(KeyFile, RefusedWhenOpenToOthersOrOfTheWrongSize) {
    const std::string key32(32, 'k');
    const Refusal cases[] = {
        {"readable by all", key32, fs::perms(0644), "key_file_unsafe"},
        {"readable by the group", key32, fs::perms(0640), "key_file_unsafe"},
        {"writable by others", key32, fs::perms(0602), "key_file_unsafe"},
        {"empty", "", fs::perms(0600), "key_file_invalid"},
        {"short", std::string(31, 'k'), fs::perms(0600), "key_file_invalid"},
        {"long", std::string(33, 'k'), fs::perms(0600), "key_file_invalid"},
    };
    fs::create_directories(file.parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(file, c.content, c.mode);
        auto key = KeyFileUserKeyStore(file).load_or_create();
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().code, c.code);
        EXPECT_NE(key.error().text().find(file.string()), std::string::npos) << key.error().text();
        EXPECT_EQ(read_bytes(file), c.content) << "a refused key file must stay as it was";
    }
}

TEST_F(KeyFile, RefusesSymbolicLinksAndFolders) {
    fs::create_directories(file.parent_path());
    const fs::path real = temp.path() / "elsewhere.key";
    write_bytes(real, std::string(32, 'k'), fs::perms(0600));
    fs::create_symlink(real, file);
    auto key = KeyFileUserKeyStore(file).load_or_create();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code, "key_file_unsafe");

    fs::remove(file);
    fs::create_directory(file);
    key = KeyFileUserKeyStore(file).load_or_create();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code, "key_file_unsafe");
}

TEST_F(KeyFile, RefusesAFileOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
    fs::create_directories(file.parent_path());
    write_bytes(file, std::string(32, 'k'), fs::perms(0600));
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    auto key = KeyFileUserKeyStore(file).load_or_create();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code, "key_file_unsafe");
}

Error no_keyring() { return Error{"unavailable", "keyring: no Secret Service", {}, 0}; }

TEST_F(KeyFile, UsedWhenNoKeyringAnswers) {
    FixedUserKeyStore keyring;
    keyring.fail_with(no_keyring());
    FallbackUserKeyStore store(keyring, file);
    auto key = store.load_or_create();
    ASSERT_TRUE(key) << key.error().text();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(store.load_or_create(), key);
    EXPECT_NE(*key, *FixedUserKeyStore().load_or_create());
}

TEST_F(KeyFile, NotMadeWhenTheKeyringAnswers) {
    FixedUserKeyStore keyring;
    auto key = FallbackUserKeyStore(keyring, file).load_or_create();
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(*key, *keyring.load_or_create());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(KeyFile, TheKeyringsKeyIsUsedWhenItAppearsAndTheFilesIsEarlier) {
    FixedUserKeyStore keyring(*UserKey::generate());
    keyring.fail_with(no_keyring());
    auto before = FallbackUserKeyStore(keyring, file).load_or_create();
    ASSERT_TRUE(before);
    keyring.fail_with(std::nullopt);
    FallbackUserKeyStore store(keyring, file);
    auto after = store.load_or_create();
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(*after, *keyring.load_or_create());
    EXPECT_EQ(store.earlier_keys(), std::vector<UserKey>{*before}) << "secrets sealed under the file's key would be lost";
    // Retired, the file's key is overwritten before its name goes (a second link shows what the disk keeps).
    const fs::path kept = temp.path() / "kept";
    ASSERT_EQ(::link(file.c_str(), kept.c_str()), 0);
    ASSERT_TRUE(store.retire_earlier_keys({*before}));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_bytes(kept), std::string(UserKey::k_size, '\0'));
}

TEST_F(KeyFile, AnExistingKeyFileStandsInForAKeyringThatFails) {
    FixedUserKeyStore keyring(*UserKey::generate());
    keyring.fail_with(no_keyring());
    auto made = FallbackUserKeyStore(keyring, file).load_or_create();
    ASSERT_TRUE(made);
    for (const char* code : {"keyring_locked", "keyring_refused", "keyring_key_invalid"}) {
        keyring.fail_with(Error{code, "keyring: test", {}, 0});
        FallbackUserKeyStore store(keyring, file);
        auto key = store.load_or_create();
        ASSERT_TRUE(key) << code;
        EXPECT_EQ(*key, *made) << code;
        ASSERT_TRUE(store.retire_earlier_keys({*made})) << code;
        EXPECT_TRUE(fs::exists(file)) << code << ": the key in use is never retired";
    }
}

TEST_F(KeyFile, AKeyringThatIsThereButFailsIsReportedNotReplaced) {
    for (const char* code : {"keyring_key_invalid", "keyring_locked", "keyring_refused"}) {
        FixedUserKeyStore keyring;
        keyring.fail_with(Error{code, "keyring: test", {}, 0});
        auto key = FallbackUserKeyStore(keyring, file).load_or_create();
        ASSERT_FALSE(key) << code;
        EXPECT_EQ(key.error().code, code);
        EXPECT_FALSE(fs::exists(file)) << code;
    }
}

TEST_F(KeyFile, SecretsSealedUnderEitherKeyStillOpen) {
    // A run with the keyring, one without any Secret Service, then the keyring again.
    FixedUserKeyStore keyring(*UserKey::generate());
    const std::vector<std::uint8_t> token = {'t', 'o', 'k'};
    std::vector<std::uint8_t> under_keyring, under_file;
    {
        FallbackUserKeyStore keys(keyring, file);
        under_keyring = *SealedSecretProtect(keys).protect(token);
        EXPECT_FALSE(fs::exists(file));
    }
    keyring.fail_with(no_keyring());
    {
        FallbackUserKeyStore keys(keyring, file);
        SealedSecretProtect protect(keys);
        under_file = *protect.protect(token);
        ASSERT_TRUE(fs::exists(file));
        EXPECT_FALSE(protect.unprotect(under_keyring)) << "the keyring's key cannot be had in this run";
    }
    keyring.fail_with(std::nullopt);
    FallbackUserKeyStore keys(keyring, file);
    SealedSecretProtect protect(keys);
    for (const auto* sealed : {&under_keyring, &under_file}) {
        auto opened = protect.unprotect(*sealed);
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_EQ(*opened, token);
    }
    // Anything else is still refused.
    auto other = *seal_with_key(*UserKey::generate(), token);
    EXPECT_EQ(protect.unprotect(other).error().code, "sealed_rejected");
}

}  // namespace
}  // namespace velorn::platform
