#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fake/fixed_user_key_store.hpp"
#include "platform/linux/keys/fallback_user_key_store.hpp"
#include "platform/linux/keys/sealed_secret_protect.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

UserKey key_of(std::uint8_t fill) {
    UserKey key;
    for (auto& b : key.bytes()) b = fill;
    return key;
}

TEST(SealedSecretProtect, RoundTrips) {
    Bytes large(64 * 1024);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes cases[] = {{}, {0}, bytes_of("parola: çğıöşü ✓"), large};
    FixedUserKeyStore keys;
    SealedSecretProtect protect(keys);
    for (const auto& plain : cases) {
        SCOPED_TRACE(plain.size());
        auto sealed = protect.protect(plain);
        ASSERT_TRUE(sealed) << sealed.error().text();
        EXPECT_EQ(sealed->size(), plain.size() + k_sealed_overhead);
        EXPECT_EQ((*sealed)[0], k_sealed_version);
        auto opened = protect.unprotect(*sealed);
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_EQ(*opened, plain);
    }
}

TEST(SealedSecretProtect, SealingTwiceGivesDifferentBytes) {
    FixedKeySecretProtect protect;
    const Bytes plain = bytes_of("same secret");
    auto a = protect.protect(plain);
    auto b = protect.protect(plain);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b) << "a repeated nonce";
    const Bytes body_a(a->begin() + 13, a->end() - 16);
    EXPECT_NE(body_a, plain) << "not encrypted";
}

TEST(SealedSecretProtect, RefusesAnyAlteredByte) {
    const Bytes plain = bytes_of("token-1234567890");
    auto sealed = seal_with_key(key_of(1), plain);
    ASSERT_TRUE(sealed);
    for (std::size_t i = 0; i < sealed->size(); ++i) {
        Bytes altered = *sealed;
        altered[i] ^= 0x01;
        auto opened = open_with_key(key_of(1), altered);
        ASSERT_FALSE(opened) << "byte " << i << " was altered unnoticed";
        // The version byte is checked first; every other byte fails authentication.
        EXPECT_EQ(opened.error().code, i == 0 ? "sealed_version" : "sealed_rejected") << "byte " << i;
    }
}

TEST(SealedSecretProtect, RefusesTruncatedAndExtendedData) {
    auto sealed = seal_with_key(key_of(1), bytes_of("secret"));
    ASSERT_TRUE(sealed);
    for (std::size_t len = 0; len < k_sealed_overhead; ++len) {
        auto opened = open_with_key(key_of(1), std::span(sealed->data(), len));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().code, "sealed_malformed") << len;
    }
    for (std::size_t len = k_sealed_overhead; len < sealed->size(); ++len) {
        auto opened = open_with_key(key_of(1), std::span(sealed->data(), len));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().code, "sealed_rejected") << len;
    }
    Bytes longer = *sealed;
    longer.push_back(0);
    auto opened = open_with_key(key_of(1), longer);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "sealed_rejected");
}

TEST(SealedSecretProtect, RefusesAnotherKey) {
    auto sealed = seal_with_key(key_of(1), bytes_of("secret"));
    ASSERT_TRUE(sealed);
    auto opened = open_with_key(key_of(2), *sealed);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "sealed_rejected");
}

TEST(SealedSecretProtect, FailsWhileTheKeyCannotBeHadThenRecovers) {
    FixedUserKeyStore keys;
    keys.fail_with(Error{"key_file_unsafe", "user key: mode 0644", {}, 0});
    SealedSecretProtect protect(keys);
    auto sealed = protect.protect(bytes_of("secret"));
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().code, "key_file_unsafe");
    keys.fail_with(std::nullopt);
    sealed = protect.protect(bytes_of("secret"));
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_EQ(protect.unprotect(*sealed), bytes_of("secret"));
}

TEST(SealedSecretProtect, OpensAcrossRunsWithTheKeyFile) {
    test::TempDir temp;
    const auto file = temp.path() / "config" / "user.key";
    FixedUserKeyStore keyring;
    keyring.fail_with(Error{"unavailable", "keyring: none", {}, 0});

    Bytes sealed;
    {
        FallbackUserKeyStore keys(keyring, file);
        SealedSecretProtect protect(keys);
        auto s = protect.protect(bytes_of("kept secret"));
        ASSERT_TRUE(s) << s.error().text();
        sealed = *s;
    }
    FallbackUserKeyStore keys(keyring, file);
    SealedSecretProtect protect(keys);
    auto opened = protect.unprotect(sealed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, bytes_of("kept secret"));
}

TEST(SealedSecretProtect, OpensWhatTheKeyringSealedOnceTheKeyringAnswers) {
    test::TempDir temp;
    FixedUserKeyStore keyring(key_of(7));
    auto by_keyring = seal_with_key(key_of(7), bytes_of("keyring secret"));
    ASSERT_TRUE(by_keyring);
    // Started before the Secret Service was on the bus: the key file stands in.
    keyring.fail_with(Error{"unavailable", "keyring: no Secret Service on the session bus", {}, 0});
    FallbackUserKeyStore keys(keyring, temp.path() / "config" / "user.key");
    SealedSecretProtect protect(keys);
    EXPECT_FALSE(protect.unprotect(*by_keyring));
    auto by_file = protect.protect(bytes_of("file secret"));
    ASSERT_TRUE(by_file) << by_file.error().text();

    keyring.fail_with(std::nullopt);
    auto opened = protect.unprotect(*by_keyring);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, bytes_of("keyring secret"));
    EXPECT_EQ(protect.unprotect(*by_file), bytes_of("file secret"));
}

}  // namespace
}  // namespace velorn::platform
