// Password scores, the password, recovery and device wraps, and this device's key record.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/src/secret_store/entries.hpp"
#include "core/src/secure/area/device_record.hpp"
#include "core/src/secure/area/enc_meta.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/text_codec.hpp"
#include "core/src/secure/area/wrapping.hpp"
#include "tests/support/masked_secret.hpp"

namespace velorn::core::secure::area {
namespace {

TEST(SecurePassword, Scores) {
    struct Case {
        std::string password;
        int score;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"aB3!xyz", 1},                // seven characters, four classes
        {"abcdefgh", 1},               // eight, one class
        {"abcdefg1!", 2},              // lower, digit, symbol
        {"abcdEFG1", 2},               // lower, upper, digit
        {"abcdefghijkl", 2},           // twelve, one class
        {"abcdefghijklmnop", 3},       // sixteen, one class
        {"abcdEFGH1234abcd", 4},
        {"çşğüöıİŞ", 1},               // accented letters: one character each, lower and upper
        {"çşğüöı Ş", 2},               // a blank is the fourth class
        {"abcdEFG\xd9\xa1", 1},        // a digit of another script is neither digit nor other
    };
    for (const auto& c : cases) EXPECT_EQ(password_strength(c.password), c.score) << c.password;
}

TEST(SecurePassword, WrapRefusesShortAndWeak) {
    const Key32 master = random_key32();
    EXPECT_EQ(wrap_with_password(master, "aB3!xyz").error().text(), "parola en az 8 karakter olmalı");
    EXPECT_EQ(wrap_with_password(master, "abcdefgh").error().text(), "weak_password");
}

TEST(SecurePassword, WrapsDifferAndOpenWithThePassword) {
    const Key32 master = random_key32();
    const std::string pw = "abcdefg1!";
    auto a = wrap_with_password(master, pw);
    auto b = wrap_with_password(master, pw);
    ASSERT_TRUE(a && b) << (a ? b.error().text() : a.error().text());
    EXPECT_NE(a->kdf["salt"], b->kdf["salt"]);
    EXPECT_NE(a->wrapped, b->wrapped);
    EXPECT_EQ(a->wrapped.size(), 80u);
    EXPECT_EQ(a->kdf.dump(), R"({"alg":"argon2id","v":1,"salt":)" + a->kdf["salt"].dump() +
                                 R"(,"params":{"m":65536,"t":3,"p":1}})");
    for (const auto* w : {&*a, &*b}) {
        const Key32 key = *parse_kdf(nlohmann::json(w->kdf), as_bytes(pw));
        EXPECT_EQ(*open_key_envelope(key, w->wrapped), master);
    }
    const Key32 wrong = *parse_kdf(nlohmann::json(a->kdf), as_bytes(std::string("abcdefg2!")));
    EXPECT_EQ(open_key_envelope(wrong, a->wrapped).error().text(), "çözülemedi");
}

TEST(SecureRecovery, WrapsOpenWithTheirKey) {
    const Key32 master = random_key32();
    auto a = wrap_with_recovery(master);
    auto b = wrap_with_recovery(master);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->recovery_key, b->recovery_key);
    EXPECT_EQ(*open_key_envelope(recovery_wrapping_key(a->recovery_key), a->wrapped), master);
    EXPECT_FALSE(open_key_envelope(recovery_wrapping_key(b->recovery_key), a->wrapped));
}

TEST(SecureDevice, PublicKeyText) {
    const Key32 pub = x25519_public(random_key32());
    const std::string text = b64_encode(pub.view());
    EXPECT_EQ(*parse_device_public_key("  " + text + "\n"), pub);
    EXPECT_EQ(parse_device_public_key(text.substr(0, 43)).error().text(), "cihaz anahtarı bozuk");
    EXPECT_EQ(parse_device_public_key(b64_encode(std::vector<std::uint8_t>(31, 1))).error().text(),
              "cihaz anahtarı 32 bayt olmalı");
    EXPECT_EQ(parse_device_public_key(b64_encode(std::vector<std::uint8_t>(33, 1))).error().text(),
              "cihaz anahtarı 32 bayt olmalı");
    EXPECT_EQ(wrap_for_device(random_key32(), b64_encode(std::vector<std::uint8_t>(32, 0))).error().text(),
              "cihaz anahtarı geçersiz");
}

TEST(SecureDevice, WrapsOpenOnlyOnTheirDevice) {
    const Key32 master = random_key32();
    const Key32 secret = random_key32();
    const std::string pub = b64_encode(x25519_public(secret).view());
    auto a = wrap_for_device(master, pub);
    auto b = wrap_for_device(master, pub);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 124u);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*open_device_wrap(secret, *a), master);
    EXPECT_EQ(*open_device_wrap(secret, *b), master);
    EXPECT_EQ(open_device_wrap(random_key32(), *a).error().text(), "çözülemedi");
    const auto bytes = b64_decode(*a);
    EXPECT_EQ(open_device_wrap(secret, b64_encode(bytes->view().first(59))).error().text(), "bozuk cihaz zarfı");
    EXPECT_EQ(open_device_wrap(secret, "%%%").error().text(), "bozuk cihaz zarfı");
    // A wrap whose ephemeral key is a low-order point would carry a key anyone could have sealed.
    std::vector<std::uint8_t> forged(32, 0);
    const auto sealed = *secure_seal(hkdf_sha256(std::vector<std::uint8_t>(32, 0), label::device_wrap), master.view(), {});
    forged.insert(forged.end(), sealed.begin(), sealed.end());
    EXPECT_EQ(open_device_wrap(secret, b64_encode(forged)).error().text(), "çözülemedi");
}

TEST(SecureDeviceRecord, ValueForms) {
    const DeviceRecord bare{random_key32(), std::nullopt};
    const DeviceRecord bound{random_key32(), random_key32()};
    const auto a = parse_device_record_value(" " + device_record_value(bare) + "\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->secret, bare.secret);
    EXPECT_FALSE(a->mk_id);
    const auto b = parse_device_record_value(device_record_value(bound));
    ASSERT_TRUE(b && b->mk_id);
    EXPECT_EQ(*b->mk_id, *bound.mk_id);
    EXPECT_FALSE(parse_device_record_value(device_record_value(bare) + ".AAAA"));
    EXPECT_FALSE(parse_device_record_value("AAAA"));
}

// The record's text of a key bound to a master key is built without leaving a copy of the key's text
// in freed memory.
TEST(SecureDeviceRecord, TheValueLeavesNoCopyOfTheKey) {
    const DeviceRecord bound{random_key32(), random_key32()};
    std::string text = b64_encode(bound.secret.view());
    const test::MaskedSecret key(text);
    wipe_string(text);
    { const secret_store::SecretText value(device_record_value(bound)); }
    EXPECT_EQ(key.freed_copies_in_memory(), 0u);
}

TEST(SecureDeviceRecord, StoreGateAndRefresh) {
    auto entries = std::make_shared<secret_store::MemorySecretEntries>();
    bool settled = false;
    std::vector<std::chrono::seconds> waits;
    DeviceKeyStore store({.data_dir = "/data",
                          .entries = entries,
                          .moved = [&](const DeviceKeyDescriptor& d, std::chrono::seconds w) {
                              EXPECT_EQ(d.key, "secure/device--7");
                              EXPECT_EQ(d.legacy_file, std::filesystem::path("/data/secure/device--7.key"));
                              EXPECT_EQ(d.service, "com.velorn.omnidesk.secure");
                              waits.push_back(w);
                              return settled;
                          }});
    EXPECT_EQ(store.get_or_create(-7).error().text(),
              "Cihaz anahtarı eski anahtar deposundan (KWallet/Keychain) henüz taşınamadı; depo kilitliyse "
              "kilidini açıp yeniden dene");
    settled = true;
    const Key32 master = random_key32();
    store.refresh_mk_id(-7, master);  // no record: nothing is created
    EXPECT_FALSE(store.load(-7));
    auto made = store.get_or_create(-7);
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->mk_id);
    EXPECT_EQ(store.get_or_create(-7)->secret, made->secret);
    store.refresh_mk_id(-7, master);
    EXPECT_EQ(*store.load(-7)->mk_id, master_key_id(master));
    // Reads wait 2 s for the key's move out of the legacy store, writes and creation 8 s.
    EXPECT_NE(std::find(waits.begin(), waits.end(), std::chrono::seconds(8)), waits.end());
    ASSERT_TRUE(store.forget(-7));
    EXPECT_FALSE(store.load(-7));
    EXPECT_EQ(waits.back(), std::chrono::seconds(2));

    DeviceKeyStore no_data({.entries = entries, .moved = [](auto&, auto) { return true; }});
    EXPECT_EQ(no_data.store(1, *made).error().text(), "uygulama veri klasörü bulunamadı");
}

}  // namespace
}  // namespace velorn::core::secure::area
