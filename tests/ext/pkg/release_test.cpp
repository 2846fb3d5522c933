#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/src/ext/manifest.hpp"
#include "tests/ext/pkg/package_fixture.hpp"

namespace velorn::test_ext_pkg {
namespace {

using core::ext::Signed;
using core::ext::verify_signed_record;

OJson good_release() {
    return OJson::parse(R"({"id":"acme.notes-plus","version":"1.2.3",
        "sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","size":0,
        "trust":"community","permissions":["camera"],"netHosts":["api.example.com"],
        "minAppVersion":null,"issuedAt":"2026-12-18T05:00:00Z","extra":{"kept":true}})");
}

TEST(SignedRecord, GoodRecordVerifiesWhateverTheMemberOrderAndSpacing) {
    const TestSigner signer;
    const Signed s = signer.sign(good_release());
    auto r = verify_signed_record(s, signer.trusted());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->id, "acme.notes-plus");
    EXPECT_EQ(r->trust, "community");
    EXPECT_FALSE(r->min_app_version);

    // The same record re-ordered and pretty-printed, the signature framed in white space.
    OJson reordered = OJson::object();
    const OJson g = good_release();
    for (auto it = g.rbegin(); it != g.rend(); ++it) reordered[it.key()] = it.value();
    Signed t{OJson::parse(reordered.dump(4)), " \n" + s.signature + "\r\n ", s.key_id};
    EXPECT_TRUE(verify_signed_record(t, signer.trusted()));
}

struct HostileRecord {
    std::string what;
    std::function<void(Signed&, const TestSigner&)> change;
    std::string error;
};

TEST(SignedRecord, HostileEnvelopesAreRefusedWithTheirText) {
    const TestSigner signer;
    const TestSigner other(9);
    auto resign = [](Signed& s, const TestSigner& k) { s.signature = k.sign(s.release).signature; };
    const std::vector<HostileRecord> cases = {
        {"key id in other case", [](Signed& s, const TestSigner&) { s.key_id = "0123456789ABCDEF"; },
         "bilinmeyen imza anahtarı (0123456789ABCDEF)"},
        {"url-safe alphabet",
         [](Signed& s, const TestSigner&) {
             s.signature = core::secret_store::b64_encode(std::vector<std::uint8_t>(64, 0xFB));
             for (char& c : s.signature) c = c == '+' ? '-' : c == '/' ? '_' : c;
         },
         "imza base64 değil"},
        {"padding left off",
         [](Signed& s, const TestSigner&) { s.signature.erase(s.signature.find('=')); }, "imza base64 değil"},
        {"spare bits set",
         [](Signed& s, const TestSigner&) {
             // "==" ends the 64 bytes: the character before it carries 4 spare bits.
             const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
             char& c = s.signature[s.signature.size() - 3];
             c = alphabet[alphabet.find(c) ^ 1];
         },
         "imza base64 değil"},
        {"63 bytes",
         [](Signed& s, const TestSigner&) {
             s.signature = core::secret_store::b64_encode(std::vector<std::uint8_t>(63, 1));
         },
         "imza 64 bayt değil"},
        {"65 bytes",
         [](Signed& s, const TestSigner&) {
             s.signature = core::secret_store::b64_encode(std::vector<std::uint8_t>(65, 1));
         },
         "imza 64 bayt değil"},
        {"fraction in the record",
         [&](Signed& s, const TestSigner& k) {
             s.release["size"] = 1.5;
             resign(s, k);
         },
         "kanonik JSON: tam sayı olmayan sayı 1.5"},
        {"member changed after signing", [](Signed& s, const TestSigner&) { s.release["trust"] = "verified"; },
         "sunucu imzası geçersiz"},
        {"extra member after signing", [](Signed& s, const TestSigner&) { s.release["more"] = 1; },
         "sunucu imzası geçersiz"},
        {"signed by another key", [&](Signed& s, const TestSigner&) { resign(s, other); }, "sunucu imzası geçersiz"},
        {"missing field",
         [&](Signed& s, const TestSigner& k) {
             s.release.erase("issuedAt");
             resign(s, k);
         },
         "yayın kaydı: missing field `issuedAt`"},
        {"negative size",
         [&](Signed& s, const TestSigner& k) {
             s.release["size"] = -1;
             resign(s, k);
         },
         "yayın kaydı: invalid value: integer `-1`, expected u64"},
        {"null permissions",
         [&](Signed& s, const TestSigner& k) {
             s.release["permissions"] = nullptr;
             resign(s, k);
         },
         "yayın kaydı: invalid type: null, expected a sequence"},
        {"bad id",
         [&](Signed& s, const TestSigner& k) {
             s.release["id"] = "Acme.notes";
             resign(s, k);
         },
         "yayın kaydı: id/sürüm geçersiz"},
        {"bad version",
         [&](Signed& s, const TestSigner& k) {
             s.release["version"] = "1.02.3";
             resign(s, k);
         },
         "yayın kaydı: id/sürüm geçersiz"},
        {"trust case",
         [&](Signed& s, const TestSigner& k) {
             s.release["trust"] = "Verified";
             resign(s, k);
         },
         "yayın kaydı: trust geçersiz"},
        {"short digest",
         [&](Signed& s, const TestSigner& k) {
             s.release["sha256"] = std::string(63, 'a');
             resign(s, k);
         },
         "yayın kaydı: sha256 geçersiz"},
        {"non-hex digest",
         [&](Signed& s, const TestSigner& k) {
             s.release["sha256"] = std::string(63, 'a') + "g";
             resign(s, k);
         },
         "yayın kaydı: sha256 geçersiz"},
    };
    for (const auto& c : cases) {
        Signed s = signer.sign(good_release());
        c.change(s, signer);
        auto r = verify_signed_record(s, signer.trusted());
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().text(), c.error) << c.what;
    }
}

TEST(SignedRecord, UpperCaseDigestAndPositionalFormRead) {
    const TestSigner signer;
    OJson r = good_release();
    r["sha256"] = std::string(64, 'A');
    EXPECT_TRUE(verify_signed_record(signer.sign(r), signer.trusted()));

    const OJson positional = OJson::parse(
        R"(["a.bc","1.0.0","00","5","verified",[],[],null,"t"])");
    auto bad = core::ext::release_from_json(positional);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid type: string \"5\", expected u64");
    auto short_form = core::ext::release_from_json(OJson::parse(R"(["a.bc","1.0.0","00",5,"verified"])"));
    ASSERT_FALSE(short_form);
    EXPECT_EQ(short_form.error().text(), "invalid length 5, expected struct Release with 9 elements");
}

TEST(SignedRecord, StoredEnvelopeRoundTripsAndRefusesRepeatedKeys) {
    const TestSigner signer;
    const Signed s = signer.sign(good_release());
    const std::string text = core::ext::signed_to_text(s);
    EXPECT_TRUE(text.starts_with(R"({"release":{"id":"acme.notes-plus")")) << text;
    auto back = core::ext::signed_from_text(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->release, s.release);
    EXPECT_EQ(core::ext::signed_to_text(*back), text);
    EXPECT_FALSE(core::ext::signed_from_text(R"({"release":{},"signature":"a","keyId":"x","keyId":"y"})"));
}

TEST(SigningKey, ParseTable) {
    const TestSigner signer;
    struct Case {
        std::string key;
        std::string error;  // empty: accepted
    };
    std::vector<std::uint8_t> small_order(32, 0);  // the identity's encoding: not a usable key
    small_order[0] = 1;
    const std::vector<Case> cases = {
        {signer.public_b64(), ""},
        {"  " + signer.public_b64() + "\n", ""},
        {signer.public_b64().substr(0, 43), "imza anahtarı base64 değil"},
        {"%%%%", "imza anahtarı base64 değil"},
        {core::secret_store::b64_encode(std::vector<std::uint8_t>(31, 3)), "imza anahtarı 32 bayt değil"},
        {"", "imza anahtarı 32 bayt değil"},
        {core::secret_store::b64_encode(small_order), "imza anahtarı: geçerli bir Ed25519 noktası değil"},
    };
    for (const auto& c : cases) {
        auto k = core::ext::parse_signing_key("0123456789abcdef", c.key);
        if (c.error.empty()) {
            EXPECT_TRUE(k) << c.key;
        } else {
            ASSERT_FALSE(k) << c.key;
            EXPECT_EQ(k.error().text(), c.error) << c.key;
        }
    }
}

TEST(SigningKey, TrustedKeyComesFromTheEnvironmentOrNothing) {
    const TestSigner signer;
    ::unsetenv("VELORN_EXT_SIGNING_KEY_ID");
    ::unsetenv("VELORN_EXT_SIGNING_KEY");
    EXPECT_FALSE(core::ext::trusted_signing_key());
    ::setenv("VELORN_EXT_SIGNING_KEY_ID", "0123456789abcdef", 1);
    ::setenv("VELORN_EXT_SIGNING_KEY", signer.public_b64().c_str(), 1);
    auto k = core::ext::trusted_signing_key();
    ASSERT_TRUE(k);
    EXPECT_EQ(k->public_key, signer.pk);
    ::unsetenv("VELORN_EXT_SIGNING_KEY_ID");
    ::unsetenv("VELORN_EXT_SIGNING_KEY");
}

TEST(VersionAtLeast, Table) {
    struct Case {
        std::string version, minimum;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"0.3.9", "0.3.9", true},   {"0.3.9-beta", "0.3.9", true}, {"0.3.9+b7", "0.3.8", true},
        {"0.3.9", "0.4.0", false},  {"0.3.9", "1.0", false},       {"x", "0.0.0", false},
        {"10.0.0", "9.99.99", true}, {"0.3.9", "0.3.10", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::ext::version_at_least(c.version, c.minimum), c.ok) << c.version << " " << c.minimum;
}

TEST(ManifestAgainstRecord, Table) {
    auto manifest_with = [](const OJson& patch) {
        OJson m = test_manifest();
        m.merge_patch(patch);
        return *core::ext::manifest_load(m.dump());
    };
    const OJson net_perm = OJson::parse(
        R"({"permissions":[{"reason":{"tr":"Gerekli"},"net":["api.example.com","cdn.example.com"]}]})");
    struct Case {
        std::string what;
        OJson manifest_patch;
        OJson record_patch;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"agrees", net_perm, OJson::parse(R"({"permissions":["net"],"netHosts":["API.example.com","cdn.example.com","cdn.example.com"]})"), ""},
        {"other version", OJson::object(), OJson::parse(R"({"version":"1.2.4"})"),
         "manifest kimliği/sürümü imzalı kayıtla uyuşmuyor"},
        {"permission listed twice", net_perm,
         OJson::parse(R"({"permissions":["net","net"],"netHosts":["api.example.com","cdn.example.com"]})"),
         "manifest izinleri imzalı kayıtla uyuşmuyor"},
        {"permission missing", net_perm, OJson::parse(R"({"netHosts":["api.example.com"]})"),
         "manifest izinleri imzalı kayıtla uyuşmuyor"},
        {"host missing", net_perm, OJson::parse(R"({"permissions":["net"],"netHosts":["api.example.com"]})"),
         "manifest net alan adları imzalı kayıtla uyuşmuyor"},
        {"record min without manifest", OJson::object(), OJson::parse(R"({"minAppVersion":"0.0.1"})"),
         "minAppVersion imzalı kayıtla uyuşmuyor"},
        {"0.0.0 against none", OJson::parse(R"({"minAppVersion":"0.0.0"})"), OJson::object(), ""},
        {"none against 0.0.0", OJson::object(), OJson::parse(R"({"minAppVersion":"0.0.0"})"), ""},
        {"newer app needed", OJson::parse(R"({"minAppVersion":"0.4.0"})"), OJson::parse(R"({"minAppVersion":"0.4.0"})"),
         "bu uzantı uygulamanın 0.4.0 ya da üstünü istiyor"},
    };
    for (const auto& c : cases) {
        OJson rec = release_for("", test_manifest());
        rec.merge_patch(c.record_patch);
        auto r = core::ext::manifest_matches_record(manifest_with(c.manifest_patch), release_record(rec), "0.3.9-beta");
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.what << ": " << r.error().text();
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().text(), c.error) << c.what;
        }
    }
}

}  // namespace
}  // namespace velorn::test_ext_pkg
