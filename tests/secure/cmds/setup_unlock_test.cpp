// Set-up, the three unlocks, lock and status through the commands, as the front end drives them.

#include "tests/secure/cmds/secure_app_fixture.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "core/src/secret_store/text.hpp"
#include "core/src/secure/area/names.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "tests/support/masked_secret.hpp"

namespace velorn::test::secure_app {
namespace {

const std::string k_password = "abcdefg1!";

class SecureSetupTest : public SecureAppTest {
protected:
    // Prepares and commits a Secure Area; its envelopes.
    nlohmann::json set_up() {
        auto prepared = call("secure_prepare_setup", {{"password", k_password}});
        EXPECT_TRUE(prepared.ok) << prepared.value;
        EXPECT_TRUE(prepared.secret);  // it holds the recovery key
        EXPECT_TRUE(call("secure_commit_setup").ok);
        return prepared.value;
    }
    bool unlocked() { return call("secure_info").value["unlocked"].get<bool>(); }
};

TEST_F(SecureSetupTest, InitAcceptsOnlyTheService) {
    EXPECT_EQ(call("secure_info").value["unlocked"], false);
    EXPECT_TRUE(call("secure_init", {{"api", "https://api.velorn.test//"}}).ok);
    EXPECT_EQ(*state()->server_config(), "https://api.velorn.test");
    for (const char* bad : {"http://api.velorn.test", "https://evil.example", "///"}) {
        auto a = call("secure_init", {{"api", bad}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, "izin verilmeyen sunucu");
    }
    EXPECT_EQ(*state()->server_config(), "https://api.velorn.test");
}

TEST_F(SecureSetupTest, SetupAnswersAndUnlocks) {
    EXPECT_EQ(call("secure_prepare_setup", {{"password", "aB3!xyz"}}).value, "parola en az 8 karakter olmalı");
    EXPECT_EQ(call("secure_prepare_setup", {{"password", "abcdefgh"}}).value, "weak_password");
    EXPECT_EQ(call("secure_commit_setup").value, "bekleyen kurulum yok");

    const auto s = set_up();
    EXPECT_EQ(s["wrappedMasterPassword"].get<std::string>().size(), 80u);
    EXPECT_EQ(s["wrappedMasterRecovery"].get<std::string>().size(), 80u);
    EXPECT_EQ(s["recoveryKey"].get<std::string>().size(), 64u);
    EXPECT_EQ(s["devicePublicKey"].get<std::string>().size(), 44u);
    EXPECT_EQ(s["deviceWrappedMaster"].get<std::string>().size(), 124u);
    EXPECT_EQ(s["kdf"]["salt"].get<std::string>().size(), 24u);
    const auto info = call("secure_info").value;
    EXPECT_EQ(info, nlohmann::json::parse(R"({"unlocked":true,"deviceId":42,"hasDeviceKey":true,"keystore":true,"verifyPending":false})"));
    EXPECT_EQ(call("secure_commit_setup").value, "bekleyen kurulum yok");
    const auto master = *state()->master_key();

    // Each way back in gives the same master key; each wrong secret is refused with its own text.
    struct Case {
        std::string command;
        nlohmann::json args;
        std::string error;  // empty: unlocks
    };
    std::string lower_recovery = s["recoveryKey"];
    for (char& c : lower_recovery) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string other_recovery = s["recoveryKey"];
    other_recovery[0] = other_recovery[0] == '0' ? '1' : '0';
    std::string tampered = s["wrappedMasterPassword"];
    tampered[30] = tampered[30] == 'A' ? 'B' : 'A';
    const std::vector<Case> cases = {
        {"secure_unlock_password", {{"kdf", s["kdf"]}, {"wrappedMasterPassword", s["wrappedMasterPassword"]}, {"password", "abcdefg2!"}}, "parola yanlış"},
        {"secure_unlock_password", {{"kdf", s["kdf"]}, {"wrappedMasterPassword", tampered}, {"password", k_password}}, "parola yanlış"},
        {"secure_unlock_password", {{"kdf", s["kdf"]}, {"wrappedMasterPassword", "not base64"}, {"password", "x"}}, "parola yanlış"},
        {"secure_unlock_password", {{"kdf", {{"alg", "argon2id"}, {"salt", s["kdf"]["salt"]}, {"params", {{"m", 32768}, {"t", 3}, {"p", 1}}}}}, {"wrappedMasterPassword", s["wrappedMasterPassword"]}, {"password", k_password}}, "anahtar türetme parametreleri kabul edilen aralıkta değil"},
        {"secure_unlock_recovery", {{"wrappedMasterRecovery", s["wrappedMasterRecovery"]}, {"recoveryKey", other_recovery}}, "kurtarma anahtarı yanlış"},
        {"secure_unlock_recovery", {{"wrappedMasterRecovery", s["wrappedMasterRecovery"]}, {"recoveryKey", "UUUU"}}, "kurtarma anahtarında geçersiz karakter"},
        {"secure_unlock_recovery", {{"wrappedMasterRecovery", s["wrappedMasterRecovery"]}, {"recoveryKey", s["recoveryKey"].get<std::string>().substr(0, 60)}}, "kurtarma anahtarı eksik"},
        {"secure_unlock_password", {{"kdf", s["kdf"]}, {"wrappedMasterPassword", s["wrappedMasterPassword"]}, {"password", k_password}}, ""},
        {"secure_unlock_recovery", {{"wrappedMasterRecovery", s["wrappedMasterRecovery"]}, {"recoveryKey", " " + lower_recovery + "\n"}}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(call("secure_lock").ok);
        auto a = call(c.command, c.args);
        EXPECT_EQ(a.ok, c.error.empty()) << c.command << " " << a.value;
        if (!c.error.empty()) {
            EXPECT_EQ(a.value, c.error);
            EXPECT_FALSE(unlocked());
        } else {
            EXPECT_EQ(*state()->master_key(), master);
        }
    }

    // The remembered device unlocks with its own envelope.
    EXPECT_TRUE(call("secure_lock").ok);
    auto dev = call("secure_unlock_device", {{"wrappedMaster", s["deviceWrappedMaster"]}});
    EXPECT_EQ(dev.value, nlohmann::json::parse(R"({"status":"ok","code":null})"));
    EXPECT_EQ(*state()->master_key(), master);
}

TEST_F(SecureSetupTest, LockCancelsAnUnlockUnderWay) {
    const auto s = set_up();
    EXPECT_TRUE(call("secure_lock").ok);
    // The lock arrives after the password key was derived, while the unlock binds the device key.
    on_gate = [this] {
        on_gate = nullptr;
        state()->lock_now();
    };
    auto a = call("secure_unlock_password",
                  {{"kdf", s["kdf"]}, {"wrappedMasterPassword", s["wrappedMasterPassword"]}, {"password", k_password}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "locked");
    EXPECT_FALSE(unlocked());
}

TEST_F(SecureSetupTest, LockDropsPreparedSetupAndForgetRemovesTheDeviceKey) {
    EXPECT_TRUE(call("secure_prepare_setup", {{"password", k_password}, {"remember", false}}).ok);
    EXPECT_TRUE(call("secure_lock").ok);
    EXPECT_EQ(call("secure_commit_setup").value, "bekleyen kurulum yok");

    const auto s = set_up();
    EXPECT_TRUE(call("secure_forget_device").ok);
    const auto info = call("secure_info").value;
    EXPECT_EQ(info["unlocked"], false);
    EXPECT_EQ(info["hasDeviceKey"], false);
    EXPECT_EQ(call("secure_unlock_device", {{"wrappedMaster", s["deviceWrappedMaster"]}}).value, nlohmann::json::parse(R"({"status":"no_key","code":null})"));
    EXPECT_EQ(call("secure_password_score", {{"password", "abcdEFGH1234abcd"}}).value, 4);
}

TEST_F(SecureSetupTest, GrantToAnUnboundDeviceWaitsForTheCodes) {
    set_up();
    const auto master = *state()->master_key();
    // This computer forgets its key and shows a new one, as a new device would.
    EXPECT_TRUE(call("secure_forget_device").ok);
    const auto shown = call("secure_device_public_key").value;
    EXPECT_EQ(call("secure_device_public_key").value, shown);
    EXPECT_TRUE(state()->install_key_if_current(master, state()->generation()));  // the granting side

    std::string typed = shown["fingerprint"];
    typed[0] = typed[0] == '9' ? '8' : '9';
    EXPECT_EQ(call("secure_wrap_for", {{"publicKey", shown["publicKey"]}, {"fingerprint", typed}}).value,
              "fingerprint_mismatch");
    EXPECT_TRUE(asked.empty());
    approve = false;
    EXPECT_EQ(call("secure_wrap_for", {{"publicKey", shown["publicKey"]}, {"fingerprint", shown["fingerprint"]}}).value,
              "cancelled");
    approve = true;
    on_ask = [this] { state()->lock_now(); };
    EXPECT_EQ(call("secure_wrap_for", {{"publicKey", shown["publicKey"]}, {"fingerprint", shown["fingerprint"]}}).value,
              "locked");
    on_ask = nullptr;
    EXPECT_TRUE(state()->install_key_if_current(master, state()->generation()));
    std::string dashed = shown["fingerprint"];
    for (char& c : dashed) c = c == ' ' ? '-' : c;
    const auto grant = call("secure_wrap_for", {{"publicKey", shown["publicKey"]}, {"fingerprint", dashed}});
    ASSERT_TRUE(grant.ok) << grant.value;
    EXPECT_NE(asked.back().find(shown["fingerprint"].get<std::string>()), std::string::npos);

    EXPECT_TRUE(call("secure_lock").ok);
    const auto opened = call("secure_unlock_device", {{"wrappedMaster", grant.value["wrappedMaster"]}});
    EXPECT_EQ(opened.value["status"], "verify");
    EXPECT_EQ(opened.value["code"], grant.value["verifyCode"]);
    EXPECT_FALSE(unlocked());
    EXPECT_TRUE(call("secure_info").value["verifyPending"]);
    EXPECT_TRUE(call("secure_confirm_verify", {{"same", true}}).ok);
    EXPECT_EQ(*state()->master_key(), master);
    EXPECT_EQ(call("secure_confirm_verify", {{"same", true}}).value, "bekleyen doğrulama yok");

    // Now bound: the next grant unlocks at once; one of another master key is a mismatch.
    EXPECT_TRUE(call("secure_lock").ok);
    EXPECT_EQ(call("secure_unlock_device", {{"wrappedMaster", grant.value["wrappedMaster"]}}).value["status"], "ok");
    const auto self = call("secure_device_self");
    EXPECT_EQ(self.value["storedIn"], "existing");
}

TEST_F(SecureSetupTest, RecoveryAndPasswordChangesAskFirst) {
    EXPECT_EQ(call("secure_new_recovery").value, "locked");
    EXPECT_TRUE(asked.empty());
    const auto s = set_up();
    const auto master = *state()->master_key();
    approve = false;
    EXPECT_EQ(call("secure_new_recovery").value, "cancelled");
    approve = true;
    const auto rec = call("secure_new_recovery");
    ASSERT_TRUE(rec.ok);
    EXPECT_TRUE(rec.secret);
    EXPECT_NE(rec.value["recoveryKey"], s["recoveryKey"]);
    EXPECT_EQ(call("secure_rewrap_password", {{"password", "aB3!xyz"}}).value, "parola en az 8 karakter olmalı");
    const auto pw = call("secure_rewrap_password", {{"password", "zyxwvut9?"}});
    ASSERT_TRUE(pw.ok);
    EXPECT_TRUE(call("secure_lock").ok);
    EXPECT_TRUE(call("secure_unlock_recovery", {{"wrappedMasterRecovery", rec.value["wrappedMasterRecovery"]},
                                                {"recoveryKey", rec.value["recoveryKey"]}}).ok);
    EXPECT_EQ(*state()->master_key(), master);
    EXPECT_TRUE(call("secure_lock").ok);
    EXPECT_EQ(call("secure_unlock_password", {{"kdf", pw.value["kdf"]}, {"wrappedMasterPassword", pw.value["wrappedMasterPassword"]}, {"password", k_password}}).value,
              "parola yanlış");
    EXPECT_TRUE(call("secure_unlock_password", {{"kdf", pw.value["kdf"]}, {"wrappedMasterPassword", pw.value["wrappedMasterPassword"]}, {"password", "zyxwvut9?"}}).ok);
    EXPECT_EQ(*state()->master_key(), master);
}

TEST_F(SecureSetupTest, NamesNeedTheKey) {
    const nlohmann::json items = {{{"name", "a.txt"}, {"kind", "file"}, {"oid", "AAECAwQFBgcICQoLDA0ODw"}}};
    EXPECT_EQ(call("secure_names_encrypt", {{"items", items}}).value, "locked");
    set_up();
    auto enc = call("secure_names_encrypt", {{"items", items}});
    ASSERT_TRUE(enc.ok);
    nlohmann::json back = items;
    back[0]["name"] = enc.value[0];
    back.push_back({{"name", "bozuk"}, {"kind", "file"}, {"oid", nullptr}});
    EXPECT_EQ(call("secure_names_decrypt", {{"items", back}}).value, nlohmann::json::parse(R"(["a.txt",null])"));
    EXPECT_FALSE(call("secure_names_encrypt", {{"items", {{{"kind", "file"}}}}}).ok);
}

// An opened name reaches the page by the road that overwrites it once sent, and leaves no other copy.
TEST_F(SecureSetupTest, AnOpenedNameLeavesNoCopyInMemory) {
    const auto oid = core::secure::area::random_id16();
    std::optional<MaskedSecret> name;
    {
        set_up();
        const core::secure::area::Key32 master = *state()->master_key();
        name.emplace(150);
        std::string plain = name->around("", "");
        auto sealed = core::secure::area::encrypt_name(master, plain, 1, oid);
        core::secret_store::wipe_string(plain);
        ASSERT_TRUE(sealed);
        const nlohmann::json items = {{{"name", *sealed}, {"kind", "file"}, {"oid", core::secure::area::oid_text(oid)}}};
        auto answer = h.call("secure_names_decrypt", nlohmann::json{{"items", items}}.dump());
        std::string expected = name->around("[\"", "\"]");
        EXPECT_TRUE(answer.json == expected);  // not printed: a failure must not write the name out
        EXPECT_TRUE(answer.secret);            // the shell overwrites what it sent
        core::secret_store::wipe_string(expected);
        core::secret_store::wipe_string(answer.json);
    }
    EXPECT_EQ(name->freed_copies_in_memory(), 0u);
}

// A password change whose question is still open when the application ends leaves no copy of the new
// password in memory, though the change never ran.
TEST(SecurePasswordChange, EndedWhileAskedLeavesNoCopyOfThePassword) {
    // Keeps every question open and tells when one was asked.
    class HeldAsker final : public app::secure::confirm::SecureAsker {
      public:
        core::ctx::Pending<bool> ask(core::ctx::ConfirmPrompt) override {
            std::lock_guard lock(m_mutex);
            m_held.emplace_back();
            m_asked.notify_all();
            return m_held.back().pending();
        }
        bool wait_asked() {
            std::unique_lock lock(m_mutex);
            return m_asked.wait_for(lock, std::chrono::seconds(20), [&] { return !m_held.empty(); });
        }

      private:
        std::mutex m_mutex;
        std::condition_variable m_asked;
        std::vector<core::ctx::Completer<bool>> m_held;
    };
    // The first application of a process leaves its runtime in the process-wide slots for good; the one
    // after it, and the call's frames parked with its runtime, end with the application.
    { AppHarness first; }
    const MaskedSecret secret(600);
    {
        AppHarness h;
        sync_as_device(h, 42, "sync-device-key");
        h.app().states().manage(std::make_shared<app::secure::area::SecureDeviceKeys>(app::secure::area::SecureDeviceKeys{
            .entries = std::make_shared<core::secret_store::MemorySecretEntries>(),
            .moved = [](const core::secure::area::DeviceKeyDescriptor&, std::chrono::seconds) { return true; },
        }));
        auto asker = std::make_shared<HeldAsker>();
        h.app().states().manage<app::secure::confirm::SecureAsker>(asker);
        ASSERT_TRUE(h.call("secure_prepare_setup", nlohmann::json{{"password", k_password}}.dump()).resolved);
        ASSERT_TRUE(h.call("secure_commit_setup").resolved);
        shell::InvokeCall call;
        call.command = "secure_rewrap_password";
        call.window_label = "main";
        call.page_url = "velorn-app://localhost/index.html";
        call.headers = {{"origin", "velorn-app://localhost"}};
        call.body = secret.around(R"({"password":")", R"("})");
        auto sent = h.shell().begin(std::move(call));
        ASSERT_TRUE(asker->wait_asked());
    }
    EXPECT_EQ(secret.freed_copies_in_memory(), 0u);
}

}  // namespace
}  // namespace velorn::test::secure_app
