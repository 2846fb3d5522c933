// Every derived value pinned against the vector file, which an independent implementation wrote
// (tests/secure/area/vectors/make_vectors.py).

#include <gtest/gtest.h>

#include "core/src/secure/area/enc_meta.hpp"
#include "core/src/secure/area/file_crypt.hpp"
#include "core/src/secure/area/names.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/text_codec.hpp"
#include "core/src/secure/area/wrapping.hpp"
#include "core/src/secure/vault/argon2id.hpp"
#include "tests/secure/area/secure_test_util.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::secure::area {
namespace {

using test::secure::hex;
using test::secure::key_hex;
using test::secure::unhex;
using test::secure::vectors;

TEST(SecureVectors, KeyDerivations) {
    const auto& v = vectors();
    const Key32 master = key_hex(v["master"]);
    EXPECT_EQ(hex(master_key_id(master).view()), v["mk_id"]);
    EXPECT_EQ(hex(hkdf_sha256(master.view(), label::names).view()), v["names_key"]);
    // RFC 5869 test case 3 (no salt, no info), first 32 bytes of its output.
    const std::vector<std::uint8_t> ikm(22, 0x0b);
    EXPECT_EQ(hex(hkdf_sha256(ikm, "").view()), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
}

TEST(SecureVectors, VerifyCodeOfAbc) {
    const std::string abc = "abc";
    EXPECT_EQ(format_verify_code(secure_derive({as_bytes(abc)})), "500 253 700 074");
}

TEST(SecureVectors, X25519Rfc7748) {
    const Key32 alice = key_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    EXPECT_EQ(hex(x25519_public(alice).view()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(SecureVectors, EnvelopesOpen) {
    const auto& v = vectors();
    const Key32 master = key_hex(v["master"]);
    auto recovered = open_key_envelope(recovery_wrapping_key(key_hex(v["recovery"])), v["recovery_wrap"].get<std::string>());
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_EQ(*recovered, master);

    const Key32 device = key_hex(v["device_secret"]);
    EXPECT_EQ(b64_encode(x25519_public(device).view()), v["device_public"]);
    auto granted = open_device_wrap(device, v["device_wrap"].get<std::string>());
    ASSERT_TRUE(granted) << granted.error().text();
    EXPECT_EQ(*granted, master);
    EXPECT_EQ(fingerprint_code(x25519_public(device)), v["fingerprint"]);
    EXPECT_EQ(grant_verify_code(x25519_public(device), master_key_id(master)), v["verify_code"]);
}

TEST(SecureVectors, Argon2idAndPasswordWrap) {
    const auto& v = vectors();
    const std::string password = v["password"];
    const std::string salt = "velorn-salt-0001";
    for (std::uint32_t lanes : {1u, 2u}) {
        auto key = vault::argon2id_derive(password, as_bytes(salt), {65536, 3, lanes});
        ASSERT_TRUE(key) << key.error().text();
        EXPECT_EQ(hex(key->span()), v[lanes == 1 ? "argon2id_p1" : "argon2id_p2"]);
    }
    auto key = parse_kdf(v["kdf"], as_bytes(password));
    ASSERT_TRUE(key) << key.error().text();
    auto master = open_key_envelope(*key, v["password_wrap"].get<std::string>());
    ASSERT_TRUE(master);
    EXPECT_EQ(*master, key_hex(v["master"]));
}

TEST(SecureVectors, EncMetaIsByteIdentical) {
    const auto& v = vectors();
    const auto oid = parse_oid(v["oid"].get<std::string>());
    const auto vid = parse_oid(v["vid"].get<std::string>());
    ASSERT_TRUE(oid && vid);
    std::array<std::uint8_t, 8> prefix{};
    const auto p = unhex(v["nonce_prefix"]);
    std::copy(p.begin(), p.end(), prefix.begin());
    EXPECT_EQ(build_enc_meta(*oid, *vid, prefix, 10000, "text/plain"), v["enc_meta_text"]);
}

TEST(SecureVectors, StoredFileDecrypts) {
    const auto& v = vectors();
    test::TempDir dir;
    const auto input = dir.path() / "stored";
    test::secure::write_bytes(input, unhex(v["stored_file"]));
    SecretBytes plain;
    auto n = decrypt_file_to_memory(key_hex(v["master"]), v["wrapped_file_key"].get<std::string>(),
                                     v["enc_meta_4k"].get<std::string>(), v["oid"].get<std::string>(), input, plain);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 10000u);
    EXPECT_EQ(hex(secure_derive({plain.view()})), v["plain_sha256"]);
}

TEST(SecureVectors, NameDecrypts) {
    const auto& v = vectors();
    auto names = decrypt_names(key_hex(v["master"]), {{v["name_sealed"].get<std::string>(), "file", v["oid"].get<std::string>()}});
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], v["name"].get<std::string>());
}

}  // namespace
}  // namespace velorn::core::secure::area
