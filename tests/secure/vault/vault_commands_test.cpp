#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/src/secure/confirm/secure_confirm.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/secret_store/bytes.hpp"
#include "core/src/secure/vault/recovery_key.hpp"
#include "core/src/secure/vault/vault_crypto.hpp"
#include "core/src/secure/vault/vault_state.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/masked_secret.hpp"

namespace velorn::app::secure::vault {
namespace {

using nlohmann::json;

// Answers every Secure Area question with `approve` and keeps the prompts.
class RecordingAsker final : public secure::confirm::SecureAsker {
  public:
    explicit RecordingAsker(bool approve) : m_approve(approve) {}
    core::ctx::Pending<bool> ask(core::ctx::ConfirmPrompt prompt) override {
        std::lock_guard lock(m_mutex);
        m_prompts.push_back(std::move(prompt));
        return core::ctx::Pending<bool>::ready(m_approve);
    }
    std::vector<core::ctx::ConfirmPrompt> prompts() const {
        std::lock_guard lock(m_mutex);
        return m_prompts;
    }

  private:
    bool m_approve;
    mutable std::mutex m_mutex;
    std::vector<core::ctx::ConfirmPrompt> m_prompts;
};

// Vaults that derive at the cheapest accepted cost: registered before the setup, whose own then is dropped.
test::AppHarness::Options cheap_vaults() {
    return {.before_setup = [](app::lib::App& app) {
        app.states().manage(std::make_shared<core::secure::vault::VaultState>(core::secure::vault::Argon2Params{8192, 1, 1}));
    }};
}

// The application with cheap vaults, and the calls the tests make.
struct VaultApp {
    test::AppHarness h{cheap_vaults()};

    json ok(const std::string& cmd, const json& args) {
        auto a = h.call(cmd, args.dump());
        EXPECT_TRUE(a.resolved) << cmd << ": " << a.json;
        return json::parse(a.json);
    }
    std::string error(const std::string& cmd, const json& args) {
        auto a = h.call(cmd, args.dump());
        EXPECT_FALSE(a.resolved) << cmd << ": " << a.json;
        auto j = json::parse(a.json, nullptr, false);
        return j.is_string() ? j.get<std::string>() : a.json;
    }
    json create(const std::string& name, const std::string& pass = "parola-123",
                const std::string& text = "içerik") {
        return ok("vault_create", {{"name", name}, {"passphrase", pass}, {"plaintext", text}});
    }
    std::shared_ptr<RecordingAsker> asker(bool approve) {
        auto a = std::make_shared<RecordingAsker>(approve);
        h.app().states().manage<secure::confirm::SecureAsker>(a);
        return a;
    }
};

class VaultCommands : public ::testing::Test, protected VaultApp {};

TEST_F(VaultCommands, CreateUnlockSealDecryptLock) {
    EXPECT_EQ(ok("vault_is_unlocked", {{"name", "notes"}}), false);
    auto raw = h.call("vault_create",
                      json{{"name", "notes"}, {"passphrase", "parola-123"}, {"plaintext", "içerik"}}.dump());
    ASSERT_TRUE(raw.resolved) << raw.json;
    EXPECT_TRUE(raw.json.starts_with(R"({"kdf":{"v":1,"alg":"argon2id","salt":")")) << raw.json;
    const json created = json::parse(raw.json);
    EXPECT_NE(raw.json.find(R"(},"ciphertext":")"), std::string::npos);
    EXPECT_LT(raw.json.find(R"("ciphertext")"), raw.json.find(R"("recoveryKey")"));
    EXPECT_EQ(ok("vault_is_unlocked", {{"name", "notes"}}), true);
    EXPECT_EQ(ok("vault_decrypt", {{"name", "notes"}, {"ciphertext", created["ciphertext"]}}), "içerik");

    const json sealed = ok("vault_seal", {{"name", "notes"}, {"plaintext", ""}});
    EXPECT_EQ(sealed.get<std::string>().size(), 40u);
    EXPECT_EQ(ok("vault_decrypt", {{"name", "notes"}, {"ciphertext", sealed}}), "");

    EXPECT_TRUE(ok("vault_lock", {{"name", "never-made"}}).is_null());
    EXPECT_TRUE(ok("vault_lock", json::object()).is_null());
    EXPECT_EQ(ok("vault_is_unlocked", {{"name", "notes"}}), false);
    EXPECT_EQ(error("vault_seal", {{"name", "notes"}, {"plaintext", "x"}}), "Kasa kilitli");

    // A sealed value serves as the content of a later unlock; the recovery key may be typed loosely.
    std::string typed = created["recoveryKey"];
    std::erase(typed, '-');
    for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(ok("vault_unlock", {{"name", "notes"},
                                  {"kdf", created["kdf"]},
                                  {"ciphertext", sealed},
                                  {"passphrase", nullptr},
                                  {"recoveryKey", typed}}),
              "");
    EXPECT_EQ(ok("vault_unlock", {{"name", "notes"},
                                  {"kdf", created["kdf"]},
                                  {"ciphertext", created["ciphertext"]},
                                  {"passphrase", "parola-123"}}),
              "içerik");
}

TEST_F(VaultCommands, Refusals) {
    const json created = create("notes");
    for (const std::string& name : std::vector<std::string>{"Notes", "a b", "a_b", "", std::string(33, 'a')})
        EXPECT_EQ(error("vault_create", {{"name", name}, {"passphrase", "parola-123"}, {"plaintext", ""}}),
                  "geçersiz kasa adı");
    EXPECT_EQ(error("vault_create", {{"name", "x"}, {"passphrase", "1234567"}, {"plaintext", ""}}),
              "Kasa parolası en az 8 karakter olmalı");
    EXPECT_EQ(error("vault_unlock", {{"name", "notes"},
                                     {"kdf", created["kdf"]},
                                     {"ciphertext", created["ciphertext"]},
                                     {"passphrase", "yanlis-parola"},
                                     {"recoveryKey", created["recoveryKey"]}}),
              "Kasa parolası yanlış");
    EXPECT_EQ(error("vault_unlock", {{"name", "other"},
                                     {"kdf", created["kdf"]},
                                     {"ciphertext", created["ciphertext"]},
                                     {"recoveryKey", created["recoveryKey"]}}),
              "Kurtarma anahtarı yanlış");
    EXPECT_EQ(error("vault_unlock",
                    {{"name", "notes"}, {"kdf", created["kdf"]}, {"ciphertext", created["ciphertext"]}}),
              "parola ya da kurtarma anahtarı gerekli");
    const json other = create("other");
    EXPECT_EQ(error("vault_decrypt", {{"name", "notes"}, {"ciphertext", other["ciphertext"]}}), "çözülemedi");

    // A `kdf` without one of its keys is the command layer's argument error; nothing runs.
    json kdf = created["kdf"];
    kdf.erase("salt");
    ok("vault_lock", json::object());
    auto a = h.call("vault_unlock", json{{"name", "notes"},
                                         {"kdf", kdf},
                                         {"ciphertext", created["ciphertext"]},
                                         {"passphrase", "parola-123"}}
                                        .dump());
    EXPECT_FALSE(a.resolved);
    EXPECT_NE(a.json.find("salt"), std::string::npos) << a.json;
    EXPECT_EQ(ok("vault_is_unlocked", {{"name", "notes"}}), false);
}

TEST_F(VaultCommands, RewrapAsksFirstAndKeepsTheRecoveryKey) {
    auto approving = asker(true);
    const json created = create("notes");
    const json envelope =
        ok("vault_rewrap", {{"name", "notes"}, {"kdf", created["kdf"]}, {"passphrase", "yeni-parola-1"}});
    const auto prompts = approving->prompts();
    ASSERT_EQ(prompts.size(), 1u);
    const auto& prompt = prompts[0];
    EXPECT_EQ(prompt.title, "Kasa parolası değiştirilsin mi?");
    EXPECT_NE(prompt.message.find("\u201cnotes\u201d kasasının"), std::string::npos);
    EXPECT_EQ(prompt.timeout_secs, 120u);
    EXPECT_EQ(prompt.kind, "error");

    EXPECT_EQ(envelope["recoveryWrapped"], created["kdf"]["recoveryWrapped"]);
    EXPECT_EQ(ok("vault_is_unlocked", {{"name", "notes"}}), true);
    ok("vault_lock", json::object());
    EXPECT_EQ(ok("vault_unlock", {{"name", "notes"},
                                  {"kdf", envelope},
                                  {"ciphertext", created["ciphertext"]},
                                  {"passphrase", "yeni-parola-1"}}),
              "içerik");
    EXPECT_EQ(ok("vault_unlock", {{"name", "notes"},
                                  {"kdf", envelope},
                                  {"ciphertext", created["ciphertext"]},
                                  {"recoveryKey", created["recoveryKey"]}}),
              "içerik");
}

// The name in the question shows as itself: control characters dropped, at most 60 characters, and
// what would reorder or hide the text around it written as its code. A name `vault_create` refuses
// still unlocks, from an envelope the page made for it.
TEST_F(VaultCommands, RewrapShowsTheNameAsItIs) {
    namespace cv = core::secure::vault;
    auto approving = asker(true);
    const json created = create("notes");
    auto recovery = cv::recovery_key_decode(created["recoveryKey"].get<std::string>());
    ASSERT_TRUE(recovery);
    const std::array<std::uint8_t, 32> key{7, 7, 7};
    const std::string content = "içerik";
    const std::span<const std::uint8_t> content_bytes(reinterpret_cast<const std::uint8_t*>(content.data()),
                                                      content.size());
    const std::string sixty(60, 'n');
    const std::vector<std::pair<std::string, std::string>> names = {
        {"notes\u202E\u2066txt.exe", "notes<U+202E><U+2066>txt.exe"},
        {"a\u200Bb\u00A0c", "a<U+200B>b<U+00A0>c"},
        {"tab\tline\nend\u0085", "tablineend"},
        {sixty + "\u202E", sixty},
    };
    for (const auto& [name, shown] : names) {
        SCOPED_TRACE(shown);
        json kdf = created["kdf"];
        auto wrapped = cv::vault_aead_seal(std::span<const std::uint8_t, 32>(recovery->data(), 32), key,
                                           cv::vault_aad(name, cv::VaultPurpose::Recovery));
        auto sealed = cv::vault_aead_seal(key, content_bytes, cv::vault_aad(name, cv::VaultPurpose::Data));
        ASSERT_TRUE(wrapped && sealed);
        kdf["recoveryWrapped"] = *wrapped;
        EXPECT_EQ(ok("vault_unlock", {{"name", name},
                                      {"kdf", kdf},
                                      {"ciphertext", *sealed},
                                      {"recoveryKey", created["recoveryKey"]}}),
                  content);
        ok("vault_rewrap", {{"name", name}, {"kdf", kdf}, {"passphrase", "yeni-parola-1"}});
        const auto prompts = approving->prompts();
        ASSERT_FALSE(prompts.empty());
        EXPECT_EQ(prompts.back().message.rfind("\u201c" + shown + "\u201d kasasının", 0), 0u)
            << prompts.back().message;
    }
}

TEST_F(VaultCommands, RewrapRefusalsAskNothing) {
    auto declining = asker(false);
    const json created = create("notes");
    EXPECT_EQ(error("vault_rewrap", {{"name", "notes"}, {"kdf", created["kdf"]}, {"passphrase", "kısa"}}),
              "Kasa parolası en az 8 karakter olmalı");
    EXPECT_EQ(
        error("vault_rewrap", {{"name", "locked"}, {"kdf", created["kdf"]}, {"passphrase", "yeni-parola-1"}}),
        "Kasa kilitli");
    const std::string recovery = created["kdf"]["recoveryWrapped"];
    for (const auto& [field, value, refusal] :
         {std::tuple<const char*, json, const char*>{"v", 2, "desteklenmeyen kasa sürümü"},
          {"alg", "scrypt", "desteklenmeyen kasa sürümü"},
          {"recoveryWrapped", recovery.substr(0, recovery.size() - 4), "bozuk kdf"}}) {
        json kdf = created["kdf"];
        kdf[field] = value;
        EXPECT_EQ(error("vault_rewrap", {{"name", "notes"}, {"kdf", kdf}, {"passphrase", "yeni-parola-1"}}), refusal);
    }
    EXPECT_TRUE(declining->prompts().empty());
    EXPECT_EQ(
        error("vault_rewrap", {{"name", "notes"}, {"kdf", created["kdf"]}, {"passphrase", "yeni-parola-1"}}),
        "cancelled");
    EXPECT_EQ(declining->prompts().size(), 1u);
}

// Without a registered asker the host's native dialog asks: the fake shell's dialog answers.
TEST_F(VaultCommands, RewrapThroughTheNativeDialog) {
    const json created = create("notes");
    const json args = {{"name", "notes"}, {"kdf", created["kdf"]}, {"passphrase", "yeni-parola-1"}};
    EXPECT_EQ(error("vault_rewrap", args), "cancelled");
    h.shell().answer_dialogs_with("ok");
    EXPECT_EQ(ok("vault_rewrap", args)["recoveryWrapped"], created["kdf"]["recoveryWrapped"]);
}

}  // namespace
}  // namespace velorn::app::secure::vault

namespace velorn::app::secure::vault {
namespace {

TEST_F(VaultCommands, TheQuestionFollowsTheInterfaceLanguage) {
    auto approving = asker(true);
    const json created = create("notes");
    const json args = {{"name", "notes"}, {"kdf", created["kdf"]}, {"passphrase", "yeni-parola-1"}};
    for (const char* lang : {"en-US", "Tr-tr", "t", "tr"}) {
        ok("app_set_ui_lang", {{"lang", lang}});
        ok("vault_rewrap", args);
    }
    const auto prompts = approving->prompts();
    ASSERT_EQ(prompts.size(), 4u);
    EXPECT_EQ(prompts[0].title, "Change vault password?");
    EXPECT_EQ(prompts[0].cancel_label, "Cancel");
    EXPECT_EQ(prompts[1].title, "Kasa parolası değiştirilsin mi?");
    EXPECT_EQ(prompts[2].title, "Change vault password?");
    EXPECT_EQ(prompts[3].cancel_label, "Vazgeç");
}

// A passphrase or text given to a vault command leaves no copy in memory once the call is over: not in
// the call's body, its parsed arguments or the handler's texts.
TEST(VaultSecrets, NoCopyOfAPassphraseOrTextStaysInMemory) {
    struct Case {
        const char* command;
        const char* secret_key;
        // The call's other arguments, after whatever the command needs done first.
        std::function<json(VaultApp& app, const test::MaskedSecret& secret)> others;
    };
    const auto created = [](VaultApp& f) { return f.create("notes"); };
    const Case cases[] = {
        {"vault_create", "passphrase",
         [](VaultApp&, const test::MaskedSecret&) {
             return json{{"name", "notes"}, {"plaintext", "x"}};
         }},
        {"vault_create", "plaintext",
         [](VaultApp&, const test::MaskedSecret&) {
             return json{{"name", "notes"}, {"passphrase", "parola-123"}};
         }},
        {"vault_unlock", "passphrase",
         [](VaultApp&, const test::MaskedSecret& secret) {
             // An envelope under the secret, made beside the application.
             core::secure::vault::VaultState maker(core::secure::vault::Argon2Params{8192, 1, 1});
             std::string pass = secret.around("", "");
             auto made = maker.create_envelope("notes", pass, "x");
             core::secret_store::wipe_string(pass);
             EXPECT_TRUE(made);
             return json{{"name", "notes"},
                         {"kdf", core::secure::vault::vault_envelope_to_json(made->kdf)},
                         {"ciphertext", made->ciphertext}};
         }},
        {"vault_seal", "plaintext",
         [created](VaultApp& f, const test::MaskedSecret&) {
             created(f);
             return json{{"name", "notes"}};
         }},
        {"vault_rewrap", "passphrase",
         [created](VaultApp& f, const test::MaskedSecret&) {
             f.asker(true);
             return json{{"name", "notes"}, {"kdf", created(f)["kdf"]}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.command, c.secret_key));
        const test::MaskedSecret secret(600);
        {
            VaultApp f;
            std::string head = c.others(f, secret).dump();
            head.pop_back();
            head += fmt::format(R"(,"{}":")", c.secret_key);
            shell::InvokeCall call;
            call.command = c.command;
            call.window_label = "main";
            call.page_url = "velorn-app://localhost/index.html";
            call.headers = {{"origin", "velorn-app://localhost"}};
            call.body = secret.around(head, R"("})");
            const auto answer = f.h.shell().send(std::move(call));
            EXPECT_TRUE(answer.resolved) << answer.json;
        }
        EXPECT_EQ(secret.freed_copies_in_memory(), 0u);
    }
}

// A text a vault command opens reaches the page by the road that overwrites it once sent, and leaves no
// other copy in memory.
TEST(VaultSecrets, NoCopyOfAnOpenedTextStaysInMemory) {
    // The call with `secret` as the value of its last member, after `head` (a JSON object's text without
    // its closing brace).
    const auto send = [](VaultApp& f, const std::string& command, const json& head, const char* key,
                         const test::MaskedSecret& secret) {
        std::string before = head.dump();
        before.pop_back();
        shell::InvokeCall call;
        call.command = command;
        call.window_label = "main";
        call.page_url = "velorn-app://localhost/index.html";
        call.headers = {{"origin", "velorn-app://localhost"}};
        call.body = secret.around(before + ",\"" + key + "\":\"", "\"}");
        return f.h.shell().send(std::move(call));
    };
    struct Case {
        const char* command;
        // The arguments of the call that opens the text, after storing it in vault "notes".
        std::function<json(VaultApp& app, const test::MaskedSecret& text)> args;
    };
    const Case cases[] = {
        {"vault_unlock",
         [&](VaultApp& f, const test::MaskedSecret& text) {
             auto created = json::parse(
                 send(f, "vault_create", {{"name", "notes"}, {"passphrase", "parola-123"}}, "plaintext", text).json);
             f.ok("vault_lock", {{"name", "notes"}});
             return json{{"name", "notes"},
                         {"kdf", created["kdf"]},
                         {"ciphertext", created["ciphertext"]},
                         {"passphrase", "parola-123"}};
         }},
        {"vault_decrypt",
         [&](VaultApp& f, const test::MaskedSecret& text) {
             f.create("notes");
             auto sealed = json::parse(send(f, "vault_seal", {{"name", "notes"}}, "plaintext", text).json);
             return json{{"name", "notes"}, {"ciphertext", sealed}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const test::MaskedSecret secret(600);
        {
            VaultApp f;
            auto answer = f.h.call(c.command, c.args(f, secret).dump());
            std::string expected = secret.around("\"", "\"");
            EXPECT_TRUE(answer.json == expected);  // not printed: a failure must not write the text out
            EXPECT_TRUE(answer.secret);            // the shell overwrites what it sent
            core::secret_store::wipe_string(expected);
            core::secret_store::wipe_string(answer.json);
        }
        EXPECT_EQ(secret.freed_copies_in_memory(), 0u);
    }
}

// The recovery key vault_create makes reaches the page by the same road, and leaves no other copy.
TEST(VaultSecrets, NoCopyOfANewRecoveryKeyStaysInMemory) {
    std::optional<test::MaskedSecret> key;
    {
        VaultApp f;
        auto answer = f.h.call("vault_create", R"({"name":"notes","passphrase":"parola-123","plaintext":"x"})");
        EXPECT_TRUE(answer.secret);
        {
            auto parsed = parse_wiped_json(answer.json);
            core::secret_store::wipe_string(answer.json);
            ASSERT_TRUE(parsed && parsed->contains("recoveryKey"));
            key.emplace(std::string_view(parsed->at("recoveryKey").get_ref<const WipedString&>()));
        }
    }
    EXPECT_EQ(key->freed_copies_in_memory(), 0u);
}

}  // namespace
}  // namespace velorn::app::secure::vault
