// Registering, re-keying and resuming this computer as a sync device against the stand-in service.

#include "core/src/sync/device/registration.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/src/fs/state_file.hpp"
#include "core/src/sync/config_store.hpp"
#include "core/src/sync/device/device_settings.hpp"
#include "core/src/sync/device/fingerprint.hpp"
#include "core/src/sync/device/start.hpp"
#include "tests/sync/cmd/device_fixture.hpp"

namespace velorn::core::sync::device::test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

RootCfg root_of(const stdfs::path& p, const std::string& rel) {
    return RootCfg{p.string(), rel, "dir", "rw", true, {}};
}

RegisterArgs args_for(const std::string& api, std::vector<RootCfg> roots) {
    RegisterArgs a;
    a.token = DeviceCommands::k_token;
    a.api = api + "///";
    a.name = "Work Laptop";
    a.platform = "linux";
    a.roots = std::move(roots);
    a.email_code = "   ";
    return a;
}

TEST_F(DeviceCommands, RegisterStoresTheDeviceKeepsItsKeySecretAndSendsTheRoots) {
    auto c = computer();
    const auto docs = c->folder("Docs");
    auto answer = sync_register(c->env(), args_for(api(), {root_of(docs, "Docs")}));
    ASSERT_TRUE(answer) << answer.error().text();

    const json shown = json::parse(*answer);
    EXPECT_EQ(shown["deviceKey"], "***");
    const std::int64_t id = shown["deviceId"].get<std::int64_t>();
    EXPECT_EQ(shown["name"], "Work Laptop");
    EXPECT_EQ(shown["roots"][0]["localPath"], docs.string());

    const auto posted = requests("POST", "/api/sync/devices");
    ASSERT_EQ(posted.size(), 1u);
    const json body = posted[0]["json"];
    EXPECT_TRUE(body["replaceDeviceId"].is_null());
    EXPECT_EQ(body["fingerprint"].get<std::string>().size(), 64u);
    EXPECT_FALSE(body.contains("emailCode"));  // only blanks
    const auto put = requests("PUT", "/api/sync/devices/" + std::to_string(id) + "/roots");
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(put[0]["json"][0]["relPath"], "Docs");
    EXPECT_FALSE(put[0]["json"][0].contains("disabledReason"));
    ASSERT_EQ(c->events.payloads("sync:device-ready").size(), 1u);
    EXPECT_EQ(c->events.payloads("sync:device-ready")[0], json({{"deviceId", id}}));

    // The key is in the secret store; config.json (in the fallback folder) never holds it.
    const stdfs::path folder = c->data_dir / "nouser";
    EXPECT_EQ(c->bound(), folder);
    const auto key = c->secrets->get("sync.deviceKey.nouser").value();
    ASSERT_TRUE(key);
    EXPECT_EQ(c->config().device_key, std::string(key->view()));
    const std::string file = fs::read_file(folder / k_config_file).value();
    EXPECT_EQ(file.find(std::string(key->view())), std::string::npos);
    EXPECT_EQ(json::parse(file)["deviceId"], id);
    // The key works: the service knows this device by it.
    EXPECT_EQ(service().requests().back()["headers"]["authorization"], std::string("Bearer ") + k_token);
}

TEST_F(DeviceCommands, RegistrationRefusals) {
    struct Case {
        const char* what;
        json fault;  // on POST /api/sync/devices; null: none
        std::string error;
        bool picked = true;
        std::string api_override;
    };
    const std::vector<Case> cases = {
        {"malformed answer", {{"malformed", true}}, "error decoding response body", true, ""},
        // Cut inside the key: the text the command gives back quotes nothing of it.
        {"answer cut inside its key",
         {{"malformed", true}, {"body", {{"device", {{"id", 7}}}, {"deviceKey", std::string(64, 'K') + "-secret-key"}}}},
         "error decoding response body",
         true,
         ""},
        {"id as a string",
         {{"body", {{"device", {{"id", "7"}}}, {"deviceKey", "k"}}}},
         "Cihaz id yok",
         true,
         ""},
        {"id with a fraction",
         {{"body", {{"device", {{"id", 7.5}}}, {"deviceKey", "k"}}}},
         "Cihaz id yok",
         true,
         ""},
        {"id too large",
         {{"body", {{"device", {{"id", 9223372036854775808ull}}}, {"deviceKey", "k"}}}},
         "Cihaz id yok",
         true,
         ""},
        {"no key", {{"body", {{"device", {{"id", 7}}}}}}, "deviceKey yok", true, ""},
        {"e-mail code asked",
         {{"status", 403}, {"body", {{"error", "email_code_required"}}}, {"retryAfter", 30}},
         R"(email_code_required:{"error":"email_code_required","retryAfterSeconds":30})",
         true,
         ""},
        {"too many",
         {{"status", 429},
          {"body", {{"error", "too_many_requests"}, {"retryAfterSeconds", 1}}},
          {"retryAfter", "120"}},
         R"(too_many_requests:{"error":"too_many_requests","retryAfterSeconds":120})",
         true,
         ""},
        {"code on another status",
         {{"status", 400}, {"body", {{"error", "email_code_required"}}}},
         "email_code_required",
         true,
         ""},
        {"unpicked root", nullptr, "folder_not_picked", false, ""},
        {"api of another host", nullptr, "api_not_allowed", true, "https://example.com/"},
    };
    for (const auto& k : cases) {
        service().clear_faults();
        service().clear_requests();
        if (!k.fault.is_null()) {
            json rule = k.fault;
            rule["path"] = "/api/sync/devices";
            rule["method"] = "POST";
            service().set_faults(rule);
        }
        auto c = computer();
        const auto docs = k.picked ? c->folder("Docs") : c->unpicked("Docs");
        auto args = args_for(k.api_override.empty() ? api() : k.api_override, {root_of(docs, "Docs")});
        auto answer = sync_register(c->env(), args);
        ASSERT_FALSE(answer) << k.what;
        EXPECT_TRUE(answer.error().text().starts_with(k.error)) << k.what << ": " << answer.error().text();
        EXPECT_EQ(answer.error().text().find("KKKK"), std::string::npos) << k.what << ": " << answer.error().text();
        EXPECT_FALSE(stdfs::exists(c->data_dir / "nouser" / k_config_file)) << k.what;
        EXPECT_TRUE(c->events.payloads("sync:device-ready").empty()) << k.what;
        EXPECT_FALSE(c->config().device_id) << k.what;
    }
}

TEST_F(DeviceCommands, EmailCodeIsSentTrimmed) {
    control("POST", "/__test/sync-device/email-code", {{"userId", k_user}, {"code", "123456"}});
    auto c = computer();
    auto args = args_for(api(), {});
    args.email_code = " 123456 ";
    auto answer = sync_register(c->env(), args);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(requests("POST", "/api/sync/devices")[0]["json"]["emailCode"], "123456");
}

TEST_F(DeviceCommands, RekeyAdoptsOnlyRootsPickedOnThisComputer) {
    auto c = computer();
    const auto docs = c->folder("Docs");
    const auto secret = c->unpicked("Secret");
    const json roots = json::array({
        {{"localPath", docs.string()},
         {"relPath", "Docs"},
         {"kind", "dir"},
         {"mode", "rw"},
         {"enabled", true}},
        {{"localPath", secret.string()},
         {"relPath", "Secret"},
         {"kind", "dir"},
         {"mode", "rw"},
         {"enabled", true}},
        {{"localPath", "/etc"}, {"relPath", "etc"}, {"kind", "dir"}, {"mode", "rw"}, {"enabled", true}},
    });
    const json made = control("POST", "/__test/sync/devices",
                              {{"userId", k_user}, {"slug", "old-laptop"}, {"roots", roots}});
    const std::int64_t id = made["id"].get<std::int64_t>();

    auto answer = sync_rekey(c->env(), k_token, api() + "/", id, std::nullopt);
    ASSERT_TRUE(answer) << answer.error().text();
    const SyncConfig config = c->config();
    EXPECT_EQ(config.device_id, id);
    EXPECT_EQ(config.slug, "old-laptop");
    ASSERT_EQ(config.roots.size(), 1u);
    EXPECT_EQ(config.roots[0].local_path, docs.string());
    EXPECT_NE(config.device_key, made["key"].get<std::string>());
    EXPECT_EQ(json::parse(*answer)["deviceKey"], "***");
    const json sent = requests("POST", "/api/sync/devices/" + std::to_string(id) + "/rekey")[0]["json"];
    EXPECT_EQ(sent.size(), 1u);  // only the fingerprint: no e-mail code was given
    EXPECT_EQ(sent["fingerprint"].get<std::string>().size(), 64u);
}

// A renewal that hands out no key leaves this computer the device it was: its id and key stay in memory
// (and so in the next save of config.json), while the request itself went with the bearer token alone.
TEST_F(DeviceCommands, ARefusedRekeyKeepsTheCredentialsItHad) {
    auto c = computer();
    ASSERT_TRUE(sync_register(c->env(), args_for(api(), {})));
    const SyncConfig before = c->config();
    ASSERT_TRUE(before.device_id && before.device_key);
    const std::string path = "/api/sync/devices/" + std::to_string(*before.device_id) + "/rekey";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string error_code;
    };
    const std::vector<Case> cases = {
        {"the account asks for its e-mail code",
         [&] { control("POST", "/__test/sync-device/email-code", {{"userId", k_user}, {"code", "482913"}}); },
         "email_code_required"},
        {"an answer without a key",
         [&] { service().set_faults(json{{"path", path}, {"body", json::object()}, {"times", 1}}); },
         "deviceKey yok"},
        {"a refusal of another kind",
         [&] { service().set_faults(json{{"path", path}, {"status", 400}, {"body", {{"error", "invalid_device"}}}, {"times", 1}}); },
         ""},
    };
    for (const auto& k : cases) {
        k.arrange();
        service().clear_requests();
        auto answer = sync_rekey(c->env(), k_token, api(), *before.device_id, std::nullopt);
        control("POST", "/__test/sync-device/email-code", {{"userId", k_user}, {"code", nullptr}});
        ASSERT_FALSE(answer) << k.what;
        if (!k.error_code.empty()) {
            EXPECT_EQ(answer.error().code, k.error_code) << k.what;
        }
        const SyncConfig after = c->config();
        EXPECT_EQ(after.device_id, before.device_id) << k.what;
        EXPECT_EQ(after.device_key, before.device_key) << k.what;
        const auto sent = requests("POST", path);
        ASSERT_EQ(sent.size(), 1u) << k.what;
        EXPECT_FALSE(sent[0]["headers"].contains("x-sync-key")) << k.what;
    }
    // With the code it goes through, and the new key replaces the old one.
    control("POST", "/__test/sync-device/email-code", {{"userId", k_user}, {"code", "482913"}});
    auto renewed = sync_rekey(c->env(), k_token, api(), *before.device_id, std::string("482913"));
    control("POST", "/__test/sync-device/email-code", {{"userId", k_user}, {"code", nullptr}});
    ASSERT_TRUE(renewed) << renewed.error().text();
    EXPECT_EQ(c->config().device_id, before.device_id);
    EXPECT_NE(c->config().device_key, before.device_key);
}

TEST_F(DeviceCommands, ResumeSendsNoDeviceCredentialsAndPassesTheAnswerOn) {
    auto c = computer();
    ASSERT_TRUE(sync_register(c->env(), args_for(api(), {})));
    service().clear_requests();
    auto answer = sync_resume(c->env(), k_token, api() + "/");
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_EQ((*answer)["devices"].size(), 1u);
    const auto sent = requests("POST", "/api/sync/devices/resume");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0]["headers"].contains("x-sync-device"));
    EXPECT_FALSE(sent[0]["headers"].contains("x-sync-key"));
    EXPECT_TRUE(c->config().device_key);  // kept
}

// A command given the token before a sign-out that runs after it leaves the token the sign-out wiped out
// of the record; given it after, the command stores it.
TEST_F(DeviceCommands, ACommandGivenTheTokenBeforeASignOutDoesNotStoreIt) {
    using Command = std::function<void(const SyncEnv&, const std::string& token, std::uint64_t sign_outs)>;
    const std::vector<std::pair<const char*, Command>> commands = {
        {"sync_start", [&](const SyncEnv& env, const std::string& token,
                           std::uint64_t n) { (void)sync_start(env, token, api(), n); }},
        {"sync_register", [&](const SyncEnv& env, const std::string& token, std::uint64_t n) {
             auto args = args_for(api(), {});
             args.token = token;
             args.sign_outs = n;
             (void)sync_register(env, args);
         }},
        {"sync_rekey", [&](const SyncEnv& env, const std::string& token,
                           std::uint64_t n) { (void)sync_rekey(env, token, api(), 1, std::nullopt, n); }},
        {"sync_resume", [&](const SyncEnv& env, const std::string& token,
                            std::uint64_t n) { (void)sync_resume(env, token, api(), n); }},
    };
    const auto token_of = [](Computer& c) {
        return c.state->with([](const SyncRecord& r) { return std::string(r.session_token.view()); });
    };
    for (const auto& [name, command] : commands) {
        auto c = computer();
        const std::uint64_t given = sign_out_count(*c->state);
        c->state->with([](SyncRecord& r) {
            r.session_token.assign("");
            ++r.sign_outs;
        });
        command(c->env(), k_token, given);
        EXPECT_EQ(token_of(*c), "") << name;
        command(c->env(), "token-of-the-next-sign-in", sign_out_count(*c->state));
        EXPECT_EQ(token_of(*c), "token-of-the-next-sign-in") << name;
    }
}

TEST_F(DeviceCommands, DeviceSettingsBothAddresses) {
    auto c = computer();
    EXPECT_EQ(device_settings_get(*c->state, SettingsAddress::Sync).error().text(), "no_device");
    ASSERT_TRUE(sync_register(c->env(), args_for(api(), {})));
    const std::int64_t id = *c->config().device_id;

    auto patched = device_settings_patch(*c->state, nlohmann::ordered_json{{"askEveryTime", true}},
                                         SettingsAddress::Device);
    ASSERT_TRUE(patched) << patched.error().text();
    EXPECT_EQ(patched->dump(), R"({"status":200,"body":{"askEveryTime":true}})");
    const auto sent = requests("PATCH", "/api/devices/" + std::to_string(id) + "/settings");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["json"], json({{"askEveryTime", true}}));
    EXPECT_EQ(sent[0]["headers"]["x-sync-device"], std::to_string(id));
    EXPECT_EQ(device_settings_get(*c->state, SettingsAddress::Sync)->dump(), R"({"askEveryTime":true})");

    // An error status: returned with v2, the user text without.
    service().set_faults(json{{"path", "/api/*"}, {"status", 403}, {"body", {{"error", "forbidden"}}}});
    EXPECT_EQ(device_settings_get(*c->state, SettingsAddress::Device)->dump(),
              R"({"status":403,"body":{"error":"forbidden"}})");
    EXPECT_EQ(device_settings_get(*c->state, SettingsAddress::Sync).error().text(), "forbidden");
}

// The patch goes out with its members in the order given; the service keeps that order and echoes it.
TEST_F(DeviceCommands, DeviceSettingsPatchKeepsTheMembersInTheOrderGiven) {
    auto c = computer();
    ASSERT_TRUE(sync_register(c->env(), args_for(api(), {})));
    const auto patch =
        nlohmann::ordered_json::parse(R"({"zeta":1,"alpha":{"y":true,"b":null},"mid":[{"z":0,"a":1}]})");
    auto patched = device_settings_patch(*c->state, patch, SettingsAddress::Sync);
    ASSERT_TRUE(patched) << patched.error().text();
    EXPECT_EQ(patched->dump(), patch.dump());
    EXPECT_EQ(device_settings_get(*c->state, SettingsAddress::Device)->dump(),
              R"({"status":200,"body":)" + patch.dump() + "}");
}

}  // namespace
}  // namespace velorn::core::sync::device::test
