// Reading and writing the values that travel beside stored files: encMeta, wrapped file keys, key
// envelopes and kdf records.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/secure/area/enc_meta.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/text_codec.hpp"

namespace velorn::core::secure::area {
namespace {

const Id16 k_oid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const Id16 k_vid = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
const std::array<std::uint8_t, 8> k_prefix = {1, 1, 2, 3, 5, 8, 13, 21};

std::string b64_of(std::string_view s) { return b64_encode(as_bytes(s)); }

TEST(SecureEncMeta, RawAndBase64ReadAlike) {
    const std::string text = build_enc_meta(k_oid, k_vid, k_prefix, 42, "image/png");
    auto raw = secure_read_enc_meta(text);
    auto enc = secure_read_enc_meta(" " + b64_of(text) + "\n");
    ASSERT_TRUE(raw && enc);
    EXPECT_EQ(raw->file_key_aad, enc->file_key_aad);
    EXPECT_EQ(raw->content_type, "image/png");
    EXPECT_EQ(raw->chunk, k_chunk_size);
    EXPECT_EQ(raw->oid, k_oid);
    EXPECT_EQ(raw->content_aad.size(), 39u);
    EXPECT_EQ(raw->file_key_aad.size(), 72u);
    // Leading blanks of raw JSON are part of the digested bytes.
    auto blank = secure_read_enc_meta("  " + text);
    ASSERT_TRUE(blank);
    EXPECT_NE(blank->content_aad, raw->content_aad);
}

TEST(SecureEncMeta, RefusalsInOrder) {
    const std::string oid = b64url_encode(k_oid);
    const std::string vid = b64url_encode(k_vid);
    auto rec = [&](std::string extra) {
        return R"({"alg":"AES-256-GCM","nonce":"AQECAwUIDRU=","chunk":1048576,"v":2,"oid":")" + oid +
               R"(","vid":")" + vid + "\"" + extra + "}";
    };
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string good_b64 = b64_of(rec(""));
    const std::vector<Case> cases = {
        {good_b64.substr(0, good_b64.find('=')), "encMeta bozuk"},
        {"[1,2]", "encMeta bozuk"},
        {b64_of("[1,2]"), "desteklenmeyen şifreleme sürümü"},
        {R"({"alg":"aes-256-gcm"})", "desteklenmeyen şifreleme sürümü"},
        {R"({"alg":"AES-256-GCM","v":3,"nonce":"AQECAwUIDRU=","chunk":1})", "desteklenmeyen şifreleme sürümü"},
        {R"({"alg":"AES-256-GCM","nonce":"AQECAwUIDRU=","chunk":1})", "desteklenmeyen şifreleme sürümü"},
        {R"({"alg":"AES-256-GCM","v":1,"chunk":1})", "encMeta.nonce yok"},
        {R"({"alg":"AES-256-GCM","v":1,"nonce":"AQECAwUIDRU","chunk":1})", "encMeta.nonce bozuk"},
        {R"({"alg":"AES-256-GCM","v":1,"nonce":"AAAAAAAAAAAAAAAA","chunk":1})", "encMeta.nonce 8 bayt olmalı"},
        {R"({"alg":"AES-256-GCM","v":9,"nonce":"AAAAAAAAAAAAAAAA","chunk":1})", "encMeta.nonce 8 bayt olmalı"},
        {R"({"alg":"AES-256-GCM","v":1,"nonce":"AQECAwUIDRU=","chunk":1048576.0})", "encMeta.chunk yok"},
        {R"({"alg":"AES-256-GCM","v":1,"nonce":"AQECAwUIDRU=","chunk":-1})", "encMeta.chunk yok"},
        {R"({"alg":"AES-256-GCM","v":2,"nonce":"AQECAwUIDRU=","chunk":1})", "encMeta.oid yok"},
        {R"({"alg":"AES-256-GCM","v":2,"nonce":"AQECAwUIDRU=","chunk":1,"oid":"abc"})", "oid geçersiz"},
        {R"({"alg":"AES-256-GCM","v":2,"nonce":"AQECAwUIDRU=","chunk":1,"oid":")" + oid + "\"}", "encMeta.vid yok"},
        {R"({"alg":"AES-256-GCM","v":2,"nonce":"AQECAwUIDRU=","chunk":1,"oid":")" + oid + R"(","vid":"x"})",
         "encMeta.vid geçersiz"},
    };
    for (const auto& c : cases) {
        auto r = secure_read_enc_meta(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
    auto v1 = secure_read_enc_meta(R"({"alg":"AES-256-GCM","v":1,"nonce":"AQECAwUIDRU=","chunk":4096,"ct":5})");
    ASSERT_TRUE(v1);
    EXPECT_TRUE(v1->content_aad.empty());
    EXPECT_FALSE(v1->oid);
    EXPECT_EQ(v1->content_type, "application/octet-stream");
}

TEST(SecureEncMeta, ContentTypeIsCleaned) {
    EXPECT_EQ(clean_content_type("text/pl\x01" "ain\xc3\xa7"), "text/plain");
    EXPECT_EQ(clean_content_type("\xc3\xa7\n"), "application/octet-stream");
    EXPECT_EQ(clean_content_type(std::string(300, 'a')).size(), 200u);
    EXPECT_EQ(clean_content_type(R"(a"b\c)"), R"(a"b\c)");
    const std::string text = build_enc_meta(k_oid, k_vid, k_prefix, 1, R"(a"b\c)");
    EXPECT_EQ(secure_read_enc_meta(text)->content_type, R"(a"b\c)");
}

TEST(SecureFileKey, BoundToRecordAndObject) {
    const Key32 master = random_key32();
    const Key32 file_key = random_key32();
    const std::string text = build_enc_meta(k_oid, k_vid, k_prefix, 1, "");
    auto meta = secure_read_enc_meta(text);
    ASSERT_TRUE(meta);
    const std::string wrapped = *wrap_file_key(master, file_key, meta->file_key_aad);
    EXPECT_EQ(wrapped.size(), 80u);
    const std::string oid = b64url_encode(k_oid);
    auto opened = secure_open_file_key(master, wrapped, *meta, oid);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, file_key);

    auto other_meta = secure_read_enc_meta(build_enc_meta(k_oid, k_oid, k_prefix, 1, ""));
    struct Case {
        const EncMeta* meta;
        std::optional<std::string> oid;
        std::string wrapped;
        const Key32* key;
        std::string error;
    };
    const Key32 other_master = random_key32();
    const std::vector<Case> cases = {
        {&*meta, std::nullopt, wrapped, &master, "oid_missing"},
        {&*meta, "", wrapped, &master, "oid_missing"},
        {&*meta, "xyz", wrapped, &master, "oid geçersiz"},
        {&*meta, b64url_encode(k_vid), wrapped, &master, "oid_mismatch_local"},
        {&*meta, oid, "not base64!", &master, "bozuk zarf"},
        {&*other_meta, oid, wrapped, &master, "dosya anahtarı çözülemedi (başka bir kasaya ya da öğeye ait olabilir)"},
        {&*meta, oid, wrapped, &other_master, "dosya anahtarı çözülemedi (başka bir kasaya ya da öğeye ait olabilir)"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> given;
        if (c.oid) given = *c.oid;
        auto r = secure_open_file_key(*c.key, c.wrapped, *c.meta, given);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().text(), c.error);
    }
}

TEST(SecureEnvelope, OpensAndRefuses) {
    const Key32 wrapping = random_key32();
    const Key32 key = random_key32();
    const std::string env = *seal_key_envelope(wrapping, key);
    EXPECT_EQ(*open_key_envelope(wrapping, " " + env + "\n"), key);
    EXPECT_EQ(open_key_envelope(random_key32(), env).error().text(), "çözülemedi");
    EXPECT_EQ(open_key_envelope(wrapping, "AAAA").error().text(), "bozuk zarf");
    EXPECT_EQ(open_key_envelope(wrapping, "A").error().text(), "bozuk zarf");
    std::string tampered = env;
    tampered[40] = tampered[40] == 'A' ? 'B' : 'A';
    EXPECT_EQ(open_key_envelope(wrapping, tampered).error().text(), "çözülemedi");
    const auto short_key = *secure_seal(wrapping, std::vector<std::uint8_t>(31, 1), {});
    EXPECT_EQ(open_key_envelope(wrapping, b64_encode(short_key)).error().text(), "anahtar boyu geçersiz");
}

TEST(SecureKdf, RefusalsBeforeDerivation) {
    auto rec = [](nlohmann::json params, std::string salt = "AAAAAAAAAAAAAAAAAAAAAA==") {
        return nlohmann::json{{"alg", "argon2id"}, {"salt", salt}, {"params", params}};
    };
    const nlohmann::json ok = {{"m", 65536}, {"t", 3}, {"p", 1}};
    struct Case {
        nlohmann::json record;
        std::string error;
    };
    const std::string range = "anahtar türetme parametreleri kabul edilen aralıkta değil";
    const std::vector<Case> cases = {
        {nlohmann::json::array(), "desteklenmeyen anahtar türetme"},
        {{{"alg", "Argon2id"}}, "desteklenmeyen anahtar türetme"},
        {{{"alg", "argon2id"}}, "kdf.salt yok"},
        {{{"alg", "argon2id"}, {"salt", "AAA"}}, "kdf.salt bozuk"},
        {{{"alg", "argon2id"}, {"salt", "AAAA"}}, "kdf.params yok"},
        {rec(5), "kdf.params.m yok"},
        {rec({{"m", "65536"}, {"t", 3}, {"p", 1}}), "kdf.params.m yok"},
        {rec({{"m", 65536}, {"p", 1}}), "kdf.params.t yok"},
        {rec({{"m", 65536}, {"t", 3}, {"p", -1}}), "kdf.params.p yok"},
        {rec({{"m", 65535}, {"t", 3}, {"p", 1}}), range},
        {rec({{"m", 262145}, {"t", 3}, {"p", 1}}), range},
        {rec({{"m", 65536}, {"t", 2}, {"p", 1}}), range},
        {rec({{"m", 65536}, {"t", 7}, {"p", 1}}), range},
        {rec({{"m", 65536}, {"t", 3}, {"p", 0}}), range},
        {rec({{"m", 65536}, {"t", 3}, {"p", 5}}), range},
        {rec(ok, "AAAAAAAAAAA="), "geçersiz kdf parametreleri"},
    };
    const std::string pw = "password";
    for (const auto& c : cases) {
        auto r = parse_kdf(c.record, as_bytes(pw));
        ASSERT_FALSE(r) << c.record.dump();
        EXPECT_EQ(r.error().text(), c.error) << c.record.dump();
    }
}

}  // namespace
}  // namespace velorn::core::secure::area
