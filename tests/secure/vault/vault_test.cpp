#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/src/secret_store/base64.hpp"
#include "core/src/secure/vault/argon2id.hpp"
#include "core/src/secure/vault/recovery_key.hpp"
#include "core/src/secure/vault/vault_crypto.hpp"
#include "core/src/secure/vault/vault_state.hpp"

namespace velorn::core::secure::vault {
namespace {

using secret_store::SecretBytes;

// Made by vectors/make_vectors.py with the argon2 reference tool and Python's AES-GCM.
const nlohmann::json& vectors() {
    static const nlohmann::json v = [] {
        std::ifstream in(std::string(VELORN_SOURCE_DIR) + "/tests/secure/vault/vectors/vault_vectors.json");
        return nlohmann::json::parse(in);
    }();
    return v;
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// `n` copies of `c` followed by `tail` (out of line: g++ 12 warns falsely on constant string sums).
[[gnu::noinline]] std::string repeat(char c, std::size_t n, std::string_view tail = {}) {
    std::string s(n, c);
    s.append(tail);
    return s;
}

std::string hex(std::span<const std::uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

VaultEnvelope vector_envelope() { return read_vault_envelope(vectors()["vault"]["kdf"]).value(); }
std::string vector_string(const char* key) { return vectors()["vault"][key].get<std::string>(); }

TEST(VaultVectors, Argon2idMatchesTheReferenceTool) {
    for (const auto& v : vectors()["argon2id"]) {
        auto salt = secret_store::b64_decode(v["salt"].get<std::string>()).value();
        auto key = argon2id_derive(
            v["passphrase"].get<std::string>(), salt,
            {v["m"].get<std::uint32_t>(), v["t"].get<std::uint32_t>(), v["p"].get<std::uint32_t>()});
        ASSERT_TRUE(key) << key.error().text();
        EXPECT_EQ(hex(key->span()), v["key"].get<std::string>());
    }
}

TEST(VaultVectors, RecoveryKeyTextsRoundTrip) {
    for (const auto& v : vectors()["recovery"]) {
        auto bytes = from_hex(v["bytes"].get<std::string>());
        const std::string text = v["text"].get<std::string>();
        EXPECT_EQ(recovery_key_encode(std::span<const std::uint8_t, 32>(bytes.data(), 32)), text);
        EXPECT_EQ(hex(recovery_key_decode(text).value().span()), v["bytes"].get<std::string>());
    }
}

TEST(VaultVectors, AnIndependentlyMadeVaultOpensByPassphraseAndRecoveryKey) {
    const std::string plaintext = vector_string("plaintext");
    for (const std::optional<std::string>& pass :
         {std::optional<std::string>(vector_string("passphrase")), std::optional<std::string>()}) {
        VaultState vaults;
        auto text = vaults.open_envelope("notes-1", vector_envelope(), vector_string("ciphertext"), pass,
                                         vector_string("recoveryKey"));
        ASSERT_TRUE(text) << text.error().text();
        EXPECT_EQ(text->view(), plaintext);
        EXPECT_TRUE(vaults.key_present("notes-1"));
        EXPECT_EQ(vaults.open_text("notes-1", vector_string("ciphertext")).value().view(), plaintext);
    }
}

TEST(RecoveryKey, TypedFormsDecodeToTheSameBytes) {
    const std::string text = vectors()["recovery"][2]["text"].get<std::string>();
    const std::string want = vectors()["recovery"][2]["bytes"].get<std::string>();
    std::string lower, bare, spaced;
    for (char c : text) {
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (c != '-') bare.push_back(c);
        spaced.push_back(c == '-' ? ' ' : c);
    }
    for (const std::string& typed : {lower, bare, " \t" + spaced + "\n", "\u00a0" + text + "\u3000",
                                     text + "ZZZZ" /* further symbols are ignored */}) {
        auto got = recovery_key_decode(typed);
        ASSERT_TRUE(got) << typed;
        EXPECT_EQ(hex(got->span()), want) << typed;
    }
    // Look-alikes: O for 0, I and L for 1.
    EXPECT_EQ(recovery_key_decode(repeat('O', 51, "0")).value().span().size(), 32u);
    EXPECT_EQ(hex(recovery_key_decode(std::string(52, 'I')).value().span()),
              hex(recovery_key_decode(std::string(52, '1')).value().span()));
    EXPECT_EQ(hex(recovery_key_decode(std::string(52, 'l')).value().span()),
              hex(recovery_key_decode(std::string(52, '1')).value().span()));
    // The four low bits of the last symbol are dropped.
    EXPECT_EQ(hex(recovery_key_decode(repeat('0', 51, "F")).value().span()), std::string(64, '0'));
}

TEST(RecoveryKey, RefusedTexts) {
    struct Case {
        std::string text;
        std::string_view error;
    };
    const std::vector<Case> cases = {
        {"", k_err_recovery_short},
        {" - -\n", k_err_recovery_short},
        {std::string(51, '0'), k_err_recovery_short},
        {repeat('0', 51, "U"), k_err_recovery_bad_char},
        {"U", k_err_recovery_bad_char},  // a bad character wins over the length
        {repeat('0', 40, "_000000000000"), k_err_recovery_bad_char},
        {repeat('0', 51, "\u00c7"), k_err_recovery_bad_char},
        {repeat('0', 51, "\xc1\x81"), k_err_recovery_bad_char},  // an over-long "A"
    };
    for (const auto& c : cases) {
        auto got = recovery_key_decode(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().text(), c.error) << c.text;
    }
}

TEST(Argon2id, BoundsAreRefusedBeforeDeriving) {
    const std::vector<std::uint8_t> salt(16, 1), short_salt(15, 1);
    for (Argon2Params p : {Argon2Params{8191, 1, 1}, Argon2Params{1048577, 1, 1}, Argon2Params{8192, 0, 1},
                           Argon2Params{8192, 11, 1}, Argon2Params{8192, 1, 0}, Argon2Params{8192, 1, 5}}) {
        EXPECT_EQ(argon2id_derive("pw", salt, p).error().text(), k_err_bad_kdf_params);
    }
    EXPECT_EQ(argon2id_derive("pw", short_salt, {8192, 1, 1}).error().text(), k_err_bad_kdf_params);
}

// The cheapest derivation the vaults accept, for tests that create, unlock or rewrap; the product's cost
// is exercised by the reference vault above and by the bounds below.
constexpr Argon2Params k_test_kdf{8192, 1, 1};

class Vaults : public ::testing::Test {
  protected:
    VaultState vaults{k_test_kdf};
    VaultCreated created = vaults.create_envelope("notes", "parola-123", "merhaba").value();
};

TEST_F(Vaults, ACreatedVaultIsUnlockedAndReopens) {
    EXPECT_TRUE(vaults.key_present("notes"));
    EXPECT_EQ(vaults.open_text("notes", created.ciphertext).value().view(), "merhaba");
    EXPECT_EQ(created.kdf.wrapped.size(), 80u);
    EXPECT_EQ(created.kdf.recovery_wrapped.size(), 80u);
    EXPECT_EQ(created.kdf.salt.size(), 24u);
    EXPECT_EQ(created.recovery_key.view().size(), 64u);

    EXPECT_EQ(created.kdf.m, k_test_kdf.m_kib);
    EXPECT_EQ(created.kdf.t, k_test_kdf.t);

    VaultState other(k_test_kdf);
    EXPECT_EQ(
        other.open_envelope("notes", created.kdf, created.ciphertext, "parola-123", std::nullopt)->view(),
        "merhaba");
    VaultState by_recovery(k_test_kdf);
    std::string typed(created.recovery_key.view());
    for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::erase(typed, '-');
    EXPECT_EQ(
        by_recovery.open_envelope("notes", created.kdf, created.ciphertext, std::nullopt, typed)->view(),
        "merhaba");
}

TEST_F(Vaults, UnlockFailuresAndTheirTexts) {
    const std::string recovery(created.recovery_key.view());
    auto kdf = [&](auto edit) {
        VaultEnvelope e = created.kdf;
        edit(e);
        return e;
    };
    struct Case {
        std::string what;
        std::string name;
        VaultEnvelope envelope;
        std::optional<std::string> pass, rec;
        std::string_view error;
    };
    const std::vector<Case> cases = {
        {"wrong passphrase wins over a right recovery key", "notes", created.kdf, "yanlis-parola", recovery,
         k_err_wrong_passphrase},
        {"version 2 by passphrase", "notes", kdf([](auto& e) { e.v = 2; }), "parola-123", {}, k_err_version},
        {"argon2i by recovery",
         "notes",
         kdf([](auto& e) { e.alg = "argon2i"; }),
         {},
         recovery,
         k_err_version},
        {"m below this state's cost",
         "notes",
         kdf([](auto& e) { e.m = 4096; }),
         "parola-123",
         {},
         k_err_kdf_range},
        {"t above range", "notes", kdf([](auto& e) { e.t = 7; }), "parola-123", {}, k_err_kdf_range},
        {"p above range", "notes", kdf([](auto& e) { e.p = 5; }), "parola-123", {}, k_err_kdf_range},
        {"salt not base64", "notes", kdf([](auto& e) { e.salt = "###"; }), "parola-123", {}, k_err_bad_kdf},
        {"salt too short",
         "notes",
         kdf([](auto& e) { e.salt = "AAAA"; }),
         "parola-123",
         {},
         k_err_bad_kdf_params},
        {"another name by passphrase", "other", created.kdf, "parola-123", {}, k_err_wrong_passphrase},
        {"another name by recovery", "other", created.kdf, {}, recovery, k_err_wrong_recovery},
        {"wrong recovery key", "notes", created.kdf, {}, std::string(52, '7'), k_err_wrong_recovery},
        {"neither", "notes", created.kdf, {}, {}, k_err_need_secret},
        {"empty passphrase is a passphrase", "notes", created.kdf, "", recovery, k_err_wrong_passphrase},
    };
    for (const auto& c : cases) {
        VaultState fresh(k_test_kdf);
        auto got = fresh.open_envelope(c.name, c.envelope, created.ciphertext, c.pass, c.rec);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().text(), c.error) << c.what;
        EXPECT_FALSE(fresh.key_present(c.name)) << c.what;
    }
    // The product's bounds (checked before any derivation); out-of-range costs still unlock by recovery key.
    for (auto edit : std::vector<std::function<void(VaultEnvelope&)>>{
             [](auto& e) { e.m = 32768; }, [](auto& e) { e.m = 65535; }, [](auto& e) { e.m = 262145; },
             [](auto& e) { e.t = 2; }, [](auto& e) { e.t = 7; }, [](auto& e) { e.p = 0; },
             [](auto& e) { e.p = 5; }}) {
        const VaultEnvelope e = kdf(edit);
        VaultState product;
        EXPECT_EQ(product.open_envelope("notes", e, created.ciphertext, "parola-123", {}).error().text(),
                  k_err_kdf_range)
            << e.m << " " << e.t << " " << e.p;
        EXPECT_TRUE(product.open_envelope("notes", e, created.ciphertext, {}, recovery)) << e.m;
    }
}

TEST_F(Vaults, ContentOfAnotherVaultLeavesItLocked) {
    auto other = vaults.create_envelope("other", "parola-456", "x").value();
    VaultState fresh(k_test_kdf);
    auto got = fresh.open_envelope("notes", created.kdf, other.ciphertext, "parola-123", std::nullopt);
    EXPECT_EQ(got.error().text(), k_err_content);
    EXPECT_FALSE(fresh.key_present("notes"));
    EXPECT_EQ(vaults.open_text("notes", other.ciphertext).error().text(), k_err_open_failed);
}

TEST_F(Vaults, ContentThatIsNotUtf8FailsAndLeavesItLocked) {
    // The vector vault's key is known: seal bytes that are not UTF-8 under it.
    const std::vector<std::uint8_t> vault_key = [] {
        std::vector<std::uint8_t> k;
        for (int i = 100; i < 132; ++i) k.push_back(static_cast<std::uint8_t>(i));
        return k;
    }();
    const std::vector<std::uint8_t> bad = {0xff, 0xfe, 'x'};
    auto sealed = vault_aead_seal(std::span<const std::uint8_t, 32>(vault_key.data(), 32), bad,
                                  vault_aad("notes-1", VaultPurpose::Data))
                      .value();
    VaultState fresh;
    auto got =
        fresh.open_envelope("notes-1", vector_envelope(), sealed, std::nullopt, vector_string("recoveryKey"));
    EXPECT_EQ(got.error().text(), k_err_not_utf8);
    EXPECT_FALSE(fresh.key_present("notes-1"));
    EXPECT_EQ(fresh.open_text("notes-1", sealed).error().text(), k_err_locked);
}

TEST_F(Vaults, NamesAndPassphrasesAreChecked) {
    for (const std::string& name : std::vector<std::string>{"A", "a_b", "", std::string(33, 'a'), "a b"}) {
        EXPECT_EQ(vaults.create_envelope(name, "parola-123", "").error().text(), k_err_bad_name) << name;
    }
    EXPECT_TRUE(vaults.create_envelope(std::string(32, 'z'), "parola-123", ""));
    EXPECT_TRUE(vaults.create_envelope("a-0", "çğışöüçğ", ""));  // eight two-byte characters
    EXPECT_EQ(vaults.create_envelope("a-1", "1234567", "").error().text(), k_err_short_passphrase);
}

TEST_F(Vaults, SealedValuesOpenOnlyUnchangedAndUnlocked) {
    auto empty = vaults.seal_text("notes", "").value();
    EXPECT_EQ(empty.size(), 40u);
    EXPECT_EQ(vaults.open_text("notes", empty).value().view(), "");

    auto sealed = vaults.seal_text("notes", "gizli").value();
    EXPECT_EQ(vaults.open_text("notes", "!" + sealed.substr(1)).error().text(), k_err_bad_data);
    EXPECT_EQ(vaults.open_text("notes", sealed + " ").error().text(), k_err_bad_data);
    EXPECT_EQ(vaults.open_text("notes", "AAAA").error().text(), k_err_bad_data);
    std::string changed = sealed;
    changed[20] = changed[20] == 'A' ? 'B' : 'A';
    EXPECT_EQ(vaults.open_text("notes", changed).error().text(), k_err_open_failed);
    // A key sealed for a purpose does not open as data.
    EXPECT_EQ(vaults.open_text("notes", created.kdf.wrapped).error().text(), k_err_open_failed);

    vaults.forget_keys("notes");
    EXPECT_EQ(vaults.open_text("notes", "garbage").error().text(), k_err_locked);
    EXPECT_EQ(vaults.seal_text("notes", "x").error().text(), k_err_locked);
}

TEST_F(Vaults, RewrapKeepsTheKeyAndTheRecoveryKey) {
    auto sealed = vaults.seal_text("notes", "önceki").value();
    EXPECT_EQ(vaults.rewrap_key("notes", created.kdf, "kısa").error().text(), k_err_short_passphrase);
    auto rewrapped = vaults.rewrap_key("notes", created.kdf, "yeni-parola-1").value();
    EXPECT_EQ(rewrapped.recovery_wrapped, created.kdf.recovery_wrapped);
    EXPECT_NE(rewrapped.salt, created.kdf.salt);
    EXPECT_TRUE(vaults.key_present("notes"));

    VaultState a(k_test_kdf), b(k_test_kdf), c(k_test_kdf), d(k_test_kdf);
    EXPECT_TRUE(a.open_envelope("notes", rewrapped, sealed, "yeni-parola-1", {}));
    EXPECT_EQ(b.open_envelope("notes", rewrapped, sealed, "parola-123", {}).error().text(),
              k_err_wrong_passphrase);
    EXPECT_TRUE(c.open_envelope("notes", created.kdf, created.ciphertext, "parola-123", {}));
    EXPECT_EQ(
        d.open_envelope("notes", rewrapped, sealed, {}, std::string(created.recovery_key.view()))->view(),
        "önceki");

    vaults.forget_keys(std::nullopt);
    EXPECT_EQ(vaults.rewrap_key("notes", created.kdf, "yeni-parola-2").error().text(), k_err_locked);
}

// A rewrap makes an Argon2id envelope of version 1 and hands the recovery wrap back as it was given: an
// envelope of another version or algorithm, or whose recovery wrap is cut, padded or not base64, is
// refused, not handed back as one that never opens again.
TEST_F(Vaults, RewrapRefusesAnEnvelopeItCannotKeepWhole) {
    const std::string recovery = created.kdf.recovery_wrapped;
    const struct {
        const char* name;
        std::function<void(VaultEnvelope&)> edit;
        std::string_view error;
    } cases[] = {
        {"version 2", [](VaultEnvelope& e) { e.v = 2; }, k_err_version},
        {"version 0", [](VaultEnvelope& e) { e.v = 0; }, k_err_version},
        {"scrypt", [](VaultEnvelope& e) { e.alg = "scrypt"; }, k_err_version},
        {"no algorithm", [](VaultEnvelope& e) { e.alg = ""; }, k_err_version},
        {"recovery cut", [&](VaultEnvelope& e) { e.recovery_wrapped = recovery.substr(0, recovery.size() - 4); }, k_err_bad_kdf},
        {"recovery padded", [&](VaultEnvelope& e) { e.recovery_wrapped = recovery + "AAAA"; }, k_err_bad_kdf},
        {"recovery not base64", [](VaultEnvelope& e) { e.recovery_wrapped = "!!!!"; }, k_err_bad_kdf},
        {"no recovery", [](VaultEnvelope& e) { e.recovery_wrapped.clear(); }, k_err_bad_kdf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VaultEnvelope other = created.kdf;
        c.edit(other);
        auto rewrapped = vaults.rewrap_key("notes", other, "yeni-parola-1");
        EXPECT_EQ(rewrapped ? std::string("rewrapped") : rewrapped.error().text(), c.error);
    }
    EXPECT_TRUE(vaults.key_present("notes"));
}

TEST(VaultRewrap, OtherCallsGoOnWhileARewrapDerivesAndALockThenWins) {
    // The rewrap stops between its derivation and its lock until this thread has locked the vault; a
    // rewrap that held the lock meanwhile would keep forget_keys waiting and then succeed.
    std::promise<void> derived, locked;
    auto locked_done = locked.get_future();
    VaultState vaults(k_test_kdf, [&](Derivation d) {
        if (d != Derivation::Rewrap) return;
        derived.set_value();
        locked_done.wait_for(std::chrono::seconds(10));
    });
    const VaultCreated created = vaults.create_envelope("notes", "parola-123", "merhaba").value();
    std::optional<Result<VaultEnvelope>> rewrapped;
    std::thread rewrap([&] { rewrapped = vaults.rewrap_key("notes", created.kdf, "yeni-parola-1"); });
    derived.get_future().wait();
    EXPECT_TRUE(vaults.key_present("notes"));
    EXPECT_EQ(vaults.open_text("notes", created.ciphertext).value().view(), "merhaba");
    vaults.forget_keys("notes");
    locked.set_value();
    rewrap.join();
    ASSERT_TRUE(rewrapped);
    ASSERT_FALSE(*rewrapped);
    EXPECT_EQ(rewrapped->error().text(), k_err_locked);
    EXPECT_FALSE(vaults.key_present("notes"));
}

// A lock given while an unlock or a create derives its key wins: the key is not registered afterwards.
// A lock of another vault does not stop it.
TEST(VaultLockDuringDerivation, TheLockWins) {
    const VaultCreated made = VaultState(k_test_kdf).create_envelope("notes", "parola-123", "merhaba").value();
    struct Case {
        const char* what;
        Derivation during;
        std::optional<std::string> lock;  // the name locked meanwhile; none: every vault
        bool registered;
    };
    const Case cases[] = {
        {"unlock, that vault locked", Derivation::Unlock, "notes", false},
        {"unlock, every vault locked", Derivation::Unlock, std::nullopt, false},
        {"unlock, another vault locked", Derivation::Unlock, "other", true},
        {"create, that vault locked", Derivation::Create, "notes", false},
        {"create, every vault locked", Derivation::Create, std::nullopt, false},
        {"create, another vault locked", Derivation::Create, "other", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The derivation stops after deriving until this thread has locked.
        std::promise<void> derived, locked;
        auto locked_done = locked.get_future();
        std::atomic<bool> armed{true};
        VaultState vaults(k_test_kdf, [&](Derivation d) {
            if (d != c.during || !armed.exchange(false)) return;
            derived.set_value();
            locked_done.wait_for(std::chrono::seconds(10));
        });
        std::optional<Result<std::string>> answer;
        std::thread worker([&] {
            if (c.during == Derivation::Unlock) {
                auto opened = vaults.open_envelope("notes", made.kdf, made.ciphertext, "parola-123", std::nullopt);
                answer = opened ? Result<std::string>(std::string(opened->view())) : std::unexpected(opened.error());
            } else {
                auto created = vaults.create_envelope("notes", "parola-123", "yeni");
                answer = created ? Result<std::string>(created->ciphertext) : std::unexpected(created.error());
            }
        });
        derived.get_future().wait();
        vaults.forget_keys(c.lock);
        locked.set_value();
        worker.join();
        ASSERT_TRUE(answer);
        EXPECT_EQ(vaults.key_present("notes"), c.registered);
        if (c.during == Derivation::Unlock && !c.registered) {
            ASSERT_FALSE(*answer);
            EXPECT_EQ(answer->error().text(), k_err_locked);
        } else {
            // A create still hands back its envelope: the vault exists, locked or not.
            ASSERT_TRUE(*answer) << answer->error().text();
        }
        // The next unlock, with no lock in between, registers the key.
        ASSERT_TRUE(vaults.open_envelope("notes", made.kdf, made.ciphertext, "parola-123", std::nullopt));
        EXPECT_TRUE(vaults.key_present("notes"));
    }
}

TEST_F(Vaults, LockingOneOrAll) {
    ASSERT_TRUE(vaults.create_envelope("two", "parola-123", ""));
    vaults.forget_keys("never");
    EXPECT_TRUE(vaults.key_present("notes"));
    vaults.forget_keys("notes");
    EXPECT_FALSE(vaults.key_present("notes"));
    EXPECT_TRUE(vaults.key_present("two"));
    vaults.forget_keys(std::nullopt);
    EXPECT_FALSE(vaults.key_present("two"));
}

TEST_F(Vaults, CreatingUnderAnUnlockedNameReplacesItsKey) {
    auto old_value = vaults.seal_text("notes", "eski").value();
    ASSERT_TRUE(vaults.create_envelope("notes", "parola-999", "yeni"));
    EXPECT_EQ(vaults.open_text("notes", old_value).error().text(), k_err_open_failed);
}

TEST(VaultEnvelopeReading, ObjectsAndArrays) {
    const auto& kdf = vectors()["vault"]["kdf"];
    auto from_object = read_vault_envelope(kdf).value();
    nlohmann::json arr = nlohmann::json::array();
    for (const char* k : {"v", "alg", "salt", "m", "t", "p", "wrapped", "recoveryWrapped"})
        arr.push_back(kdf[k]);
    auto from_array = read_vault_envelope(arr).value();
    EXPECT_EQ(vault_envelope_to_json(from_array).dump(), vault_envelope_to_json(from_object).dump());
    EXPECT_TRUE(
        vault_envelope_to_json(from_object).dump().starts_with(R"({"v":1,"alg":"argon2id","salt":")"));
    EXPECT_TRUE(vault_envelope_to_json(from_object)
                    .dump()
                    .ends_with(R"(","m":65536,"t":3,"p":1,"wrapped":")" + kdf["wrapped"].get<std::string>() +
                               R"(","recoveryWrapped":")" + kdf["recoveryWrapped"].get<std::string>() +
                               "\"}"));

    for (auto edit : std::vector<std::function<void(nlohmann::json&)>>{
             [](auto& j) { j.erase("recoveryWrapped"); }, [](auto& j) { j["m"] = "65536"; },
             [](auto& j) { j["v"] = -1; }, [](auto& j) { j["t"] = 4294967296ull; },
             [](auto& j) { j["salt"] = 5; }}) {
        nlohmann::json j = kdf;
        edit(j);
        EXPECT_FALSE(read_vault_envelope(j)) << j.dump();
    }
}

}  // namespace
}  // namespace velorn::core::secure::vault
