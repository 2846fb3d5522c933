// The signed package record: signatures made here with libsodium, checked against hostile records.

#include <gtest/gtest.h>
#include <sodium.h>

#include "app/src/programs/installed/signed_record.hpp"

namespace velorn::test {
namespace signed_record_test {

using namespace app::programs::installed;

std::string b64(const unsigned char* p, std::size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

struct Keys {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    Keys() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
    }
    SigningKey key() const {
        SigningKey k{};
        std::copy(std::begin(pk), std::end(pk), k.begin());
        return k;
    }
    std::array<unsigned char, 64> raw_sign(const std::string& text) const {
        std::array<unsigned char, 64> sig{};
        crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
        return sig;
    }
    std::string sign(const std::string& text) const {
        auto s = raw_sign(text);
        return b64(s.data(), s.size());
    }
};

std::string record(const std::string& changes = "") {
    std::string r = R"({"kind":"program-package","id":"dev.tool","version":"1.2.0","platform":"linux-appimage",)"
                    R"("fileName":"Tool-1.2.0.AppImage","size":1048576,"sha256":")" +
                    std::string(64, 'A') + R"(","compat":{"x":1})";
    return r + changes + "}";
}

Result<PackageRecord> check(const Keys& k, const std::string& text, const std::string& sig) {
    return program_signed_record_check(text, sig, k.key(), "dev.tool", "1.2.0", "linux-appimage");
}

std::string error_of(const Result<PackageRecord>& r) { return r ? std::string("ok") : r.error().text(); }

TEST(SignedRecord, AcceptsTheSignedRecordAndKeepsRaw) {
    Keys k;
    const auto text = record(R"(,"minOsVersion":null)");
    auto r = check(k, text, " \n" + k.sign(text) + "\n");
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(r->size, 1048576u);
    EXPECT_FALSE(r->minOsVersion);
    EXPECT_EQ(r->raw["compat"]["x"], 1);
    EXPECT_EQ(r->raw.begin().key(), "kind");
}

TEST(SignedRecord, HostileSignaturesAndKeys) {
    Keys k;
    const auto text = record();
    const auto good = k.raw_sign(text);
    auto sig_b64 = b64(good.data(), good.size());

    // S + L: the same signature with a non-canonical scalar.
    static const unsigned char k_order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                              0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0x10};
    auto noncanon = good;
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        const unsigned v = noncanon[32 + i] + k_order[i] + carry;
        noncanon[32 + i] = static_cast<unsigned char>(v);
        carry = v >> 8;
    }
    std::string changed = text;
    changed[changed.find("1048576")] = '2';
    std::string url_safe = sig_b64;
    for (auto& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    const bool had_url_chars = url_safe != sig_b64;

    struct Case {
        std::string name, text, sig, error;
    };
    std::vector<Case> cases = {
        {"one byte changed", changed, sig_b64, "Paket imzası geçersiz; kurulmadı"},
        {"blank added", text + " ", sig_b64, "Paket imzası geçersiz; kurulmadı"},
        {"non-canonical S", text, b64(noncanon.data(), 64), "Paket imzası geçersiz; kurulmadı"},
        {"no padding", text, sig_b64.substr(0, sig_b64.size() - 2), "imza base64 değil"},
        {"63 bytes", text, b64(good.data(), 63), "imza 64 bayt değil"},
        {"not JSON, bad signature", "not json", sig_b64, "Paket imzası geçersiz; kurulmadı"},
    };
    if (had_url_chars) cases.push_back({"url-safe alphabet", text, url_safe, "imza base64 değil"});
    for (const auto& c : cases) EXPECT_EQ(error_of(check(k, c.text, c.sig)), c.error) << c.name;

    // A small-order public key with a signature crafted for it never verifies.
    SigningKey small{};
    small[0] = 1;
    std::array<unsigned char, 64> zero_sig{};
    zero_sig[0] = 1;
    EXPECT_EQ(error_of(program_signed_record_check(text, b64(zero_sig.data(), 64), small, "dev.tool", "1.2.0",
                                                   "linux-appimage")),
              "Paket imzası geçersiz; kurulmadı");
}

TEST(SignedRecord, SignedButRefusedRecords) {
    Keys k;
    auto with = [](const std::string& key, const std::string& value) {
        auto r = record();
        const auto at = r.find("\"" + key + "\":");
        const auto start = at + key.size() + 3;
        const auto end = r.find_first_of(",}", r[start] == '"' ? r.find('"', start + 1) : start);
        return r.substr(0, start) + value + r.substr(end);
    };
    struct Case {
        std::string text, error;
    };
    const std::vector<Case> cases = {
        {with("kind", "\"extension\""), "paket kaydı türü yanlış"},
        {with("id", "\"dev.other\""), "paket kaydı istenen programla uyuşmuyor"},
        {with("version", "\"1.2.0-B\""), "paket kaydı istenen programla uyuşmuyor"},
        {with("platform", "\"linux-deb\""), "paket kaydı istenen programla uyuşmuyor"},
        {with("size", "0"), "paket boyutu geçersiz"},
        {with("size", "2147483649"), "paket boyutu geçersiz"},
        {with("size", "2147483648"), "ok"},
        {with("size", "-1"), "paket kaydı çözülemedi"},
        {with("size", "1.5"), "paket kaydı çözülemedi"},
        {with("sha256", "\"" + std::string(63, 'a') + "\""), "paket özeti geçersiz"},
        {with("sha256", "\"" + std::string(63, 'a') + "g\""), "paket özeti geçersiz"},
        {with("fileName", "\"../x.AppImage\""), "paket dosya adı geçersiz"},
        {with("fileName", "\"a/b.appimage\""), "paket dosya adı geçersiz"},
        {with("fileName", "\".appimage\""), "paket dosya adı geçersiz"},
        {with("fileName", "\"tool.exe\""), "paket dosya adı geçersiz"},
        {with("fileName", "\"to\\tol.appimage\""), "paket dosya adı geçersiz"},
        {with("fileName", "\"" + std::string(192, 'x') + ".appimage\""), "paket dosya adı geçersiz"},
        {record(R"(,"kind":"program-package")"), "paket kaydı çözülemedi"},
        {record(R"(,"unknown":{"deep":[1]})"), "ok"},
        {record() + "x", "paket kaydı çözülemedi"},
    };
    for (const auto& c : cases) {
        auto got = error_of(check(k, c.text, k.sign(c.text)));
        EXPECT_TRUE(got.starts_with(c.error)) << c.text << " -> " << got;
    }
    // The platform must be known, even when it was asked for.
    auto caps = with("platform", "\"Windows-MSI\"");
    EXPECT_EQ(error_of(program_signed_record_check(caps, k.sign(caps), k.key(), "dev.tool", "1.2.0", "Windows-MSI")),
              "bilinmeyen platform");
}

TEST(SignedRecord, PackageFileNames) {
    struct Case {
        std::string name, platform;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"Setup.MSI", "windows-msi", true},      {"setup.exe", "windows-msi", false},
        {".msi", "windows-msi", false},          {"msi", "windows-msi", false},
        {"..\\setup.msi", "windows-msi", false}, {"C:setup.msi", "windows-msi", false},
        {"a\tb.msi", "windows-msi", false},      {std::string(197, 'a') + ".msi", "windows-msi", false},
        {std::string(196, 'a') + ".msi", "windows-msi", true},
        {"tool-1.2.pkg.tar.zst", "linux-pacman", true}, {"x.appimage", "linux-AppImage", false},
        {"a\xc2\x85.deb", "linux-deb", false},
    };
    for (const auto& c : cases) EXPECT_EQ(program_package_file_name_ok(c.name, c.platform), c.ok) << c.name;
}

}  // namespace signed_record_test
}  // namespace velorn::test
