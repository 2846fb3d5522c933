#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <tuple>
#include <nlohmann/json.hpp>

#include "app/src/ext/mod/paths.hpp"
#include "app/src/ext/mod/install_json.hpp"
#include "app/src/ext/mod/install_records.hpp"
#include "app/src/ext/mod/prepare.hpp"
#include "app/src/ext/mod/refresh.hpp"
#include "core/src/fs/state_file.hpp"
#include "tests/ext/pkg/ext_service_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace velorn::test_ext_pkg {
namespace {

namespace fs = std::filesystem;
using namespace app::ext;
using json = nlohmann::json;

class Refresh : public ExtServiceTest {
  protected:
    int changed = 0;

    void publish(const std::string& id, const std::string& version) {
        ExtServiceTest::publish({{"id", id}, {"version", version}, {"files", files(test_manifest(id, version))}});
    }
    void serve(const OJson& installs, const OJson& blocklist = OJson{{"items", OJson::array()}}) {
        ASSERT_TRUE(service().call("POST", "/__test/ext/state",
                                   OJson{{"installs", installs}, {"blocklist", blocklist}}.dump()));
    }
    Result<InstallsLoaded> refresh(std::optional<std::int64_t> device = std::nullopt) {
        return ext_load_installs(*state, *client,
                                 {.app_version = "0.3.9", .device_id = device, .on_changed = [this] { ++changed; }});
    }
    std::map<std::string, InstallEntry> registry() {
        std::lock_guard lock(state->mutex);
        return state->registry;
    }
};

TEST_F(Refresh, SignedOutSendsNothing) {
    state->user_id.reset();
    auto r = refresh();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "oturum yok");
    EXPECT_TRUE(service().requests().empty());
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(Refresh, BuildsEntriesBlocksAndCopies) {
    publish("acme.notes-plus", "1.2.3");
    publish("acme.helper", "2.0.0");
    serve(OJson::parse(R"([
        {"id":"acme.notes-plus","version":"1.2.3","notifyPerMinute":500,"disabledDevices":["7"," 8 "],
         "notifyAskMutedUntil":"2026-12-18T06:00:00+01:00","grants":{"b":1,"a":2},
         "dependencies":[{"id":"acme.helper","version":"2.0.0","privateCopy":true},
                         {"id":"acme.other","version":"1.0.0","kind":"extends","privateCopy":true}]},
        {"id":"acme.blocked","version":"1.0.0","blocked":false},
        {"id":"acme.listed","version":"1.0.0"},
        {"id":"Bad.Id","version":"1.0.0"},
        {"version":"1.0.0"}])"),
          OJson::parse(R"({"items":[{"id":"acme.listed","versions":["*"],"reason":"kötü"}]})"));
    auto r = refresh(8);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(changed, 1);
    const auto reg = registry();
    ASSERT_EQ(reg.size(), 4u);
    const InstallEntry& notes = reg.at("acme.notes-plus");
    EXPECT_FALSE(notes.error) << *notes.error;
    EXPECT_EQ(notes.trust, "verified");
    EXPECT_TRUE(notes.manifest);
    EXPECT_EQ(notes.notify_per_minute, 60u);
    EXPECT_EQ(notes.notify_muted_until, 1797570000);  // 06:00 at +01:00
    EXPECT_FALSE(notes.enabled);  // this device (8) is among disabledDevices
    EXPECT_EQ(notes.grants.dump(), R"({"b":1,"a":2})");
    const InstallEntry& copy = reg.at("acme.helper~acme.notes-plus");
    EXPECT_EQ(copy.copy_of, "acme.notes-plus");
    EXPECT_EQ(copy.instance_of, "acme.helper");
    EXPECT_TRUE(copy.manifest);
    EXPECT_FALSE(copy.enabled);
    EXPECT_EQ(reg.at("acme.blocked").blocked, "Engellendi");
    EXPECT_FALSE(reg.at("acme.blocked").blocked_kind);
    EXPECT_EQ(reg.at("acme.listed").blocked, "kötü");
    EXPECT_EQ(reg.at("acme.listed").blocked_kind, "blocked");
    ASSERT_EQ(r->entries.size(), 3u);  // no copies in the answer

    // The answer's form: 26 keys, absent values as null.
    const auto listed = nlohmann::ordered_json::parse(ext_registry_to_json(r->entries));
    const auto& entry = listed[2];
    EXPECT_EQ(entry["id"], "acme.notes-plus");
    EXPECT_EQ(entry.size(), 26u);
    EXPECT_TRUE(entry["blocked"].is_null());
    EXPECT_TRUE(entry["copyOf"].is_null());
    EXPECT_EQ(listed[0]["blocked"], "Engellendi");
    EXPECT_EQ(entry.begin().key(), "id");
    // The cached list is the service's, compact.
    EXPECT_TRUE(core::fs::read_file(ext_data_path(state->data_dir(), 41) / "installs.json")->starts_with(R"([{"id":)"));
}

// A validly signed older release the service's list moves back to is installed (a rollback of a bad
// release does that), but never silently: the entry names the newer version this computer had, and the
// log says so once, not at every refresh.
TEST_F(Refresh, AListThatMovesBackToAnOlderReleaseIsInstalledAndShown) {
    test::capture_log();
    publish("acme.notes-plus", "1.2.3");
    publish("acme.notes-plus", "1.10.0");
    publish("acme.helper", "2.0.0");
    const auto list = [](const char* version) {
        return OJson::array({{{"id", "acme.notes-plus"}, {"version", version},
                              {"dependencies", {{{"id", "acme.helper"}, {"version", "2.0.0"}, {"privateCopy", true}}}}}});
    };
    serve(list("1.2.3"));
    ASSERT_TRUE(refresh());
    EXPECT_FALSE(registry().at("acme.notes-plus").downgraded_from);  // nothing newer was here yet
    serve(list("1.10.0"));
    ASSERT_TRUE(refresh());
    EXPECT_FALSE(registry().at("acme.notes-plus").downgraded_from);
    const std::string line = "ext: acme.notes-plus 1.2.3 sürümüne geri indi; bu cihazda 1.10.0 sürümü vardı";
    const auto logged_before = test::count_in(test::logged_text(), line);
    serve(list("1.2.3"));
    for (int run = 0; run < 2; ++run) {
        auto r = refresh();
        ASSERT_TRUE(r) << r.error().text();
        const InstallEntry entry = registry().at("acme.notes-plus");
        EXPECT_EQ(entry.version, "1.2.3");
        EXPECT_TRUE(entry.manifest);  // installed as listed
        EXPECT_FALSE(entry.error);
        EXPECT_EQ(entry.downgraded_from, "1.10.0");
        EXPECT_FALSE(registry().at("acme.helper~acme.notes-plus").downgraded_from);
        const auto listed = nlohmann::ordered_json::parse(ext_registry_to_json(r->entries));
        EXPECT_EQ(listed[0]["downgradedFrom"], "1.10.0");
        EXPECT_EQ(test::count_in(test::logged_text(), line), logged_before + 1);
    }
    serve(list("1.10.0"));
    ASSERT_TRUE(refresh());
    EXPECT_FALSE(registry().at("acme.notes-plus").downgraded_from);
}

// What the user turned off on this device stays off through every refresh, copies included, whatever the
// service says; one the service turns off as well stays off when the user turns it on.
TEST_F(Refresh, WhatTheUserTurnedOffHereStaysOff) {
    publish("acme.notes-plus", "1.2.3");
    publish("acme.helper", "2.0.0");
    publish("acme.listed", "1.0.0");
    serve(OJson::parse(R"([
        {"id":"acme.notes-plus","version":"1.2.3",
         "dependencies":[{"id":"acme.helper","version":"2.0.0","privateCopy":true}]},
        {"id":"acme.listed","version":"1.0.0","disabledDevices":[8]}])"));
    {
        std::lock_guard lock(state->mutex);
        state->local.turned_off = {"acme.notes-plus", "acme.listed"};
    }
    auto r = refresh(8);
    ASSERT_TRUE(r) << r.error().text();
    auto reg = registry();
    struct Want {
        const char* id;
        bool at_service, here_off, enabled;
    };
    for (const Want& w : {Want{"acme.notes-plus", true, true, false}, Want{"acme.helper~acme.notes-plus", true, true, false},
                          Want{"acme.listed", false, true, false}}) {
        const InstallEntry& e = reg.at(w.id);
        EXPECT_EQ(std::tuple(e.enabled_at_service, e.disabled_here, e.enabled), std::tuple(w.at_service, w.here_off, w.enabled))
            << w.id;
    }
    EXPECT_TRUE(reg.at("acme.notes-plus").manifest);  // still checked and kept: only not run
    {
        std::lock_guard lock(state->mutex);
        state->local.turned_off.clear();
    }
    ASSERT_TRUE(refresh(8));
    reg = registry();
    EXPECT_TRUE(reg.at("acme.notes-plus").enabled);
    EXPECT_TRUE(reg.at("acme.helper~acme.notes-plus").enabled);
    EXPECT_FALSE(reg.at("acme.listed").enabled);
}

TEST_F(Refresh, OfflineRunsFromTheCachedFiles) {
    publish("acme.notes-plus", "1.2.3");
    serve(OJson::parse(R"([{"id":"acme.notes-plus","version":"1.2.3"}])"),
          OJson::parse(R"({"items":[{"id":"acme.notes-plus","versions":["1.2.3"],"reason":"dur"}]})"));
    {
        std::lock_guard lock(state->mutex);
        state->local.open_hosts["gone.ext"] = {"x.com"};
    }
    ASSERT_TRUE(refresh());
    {
        std::lock_guard lock(state->mutex);
        EXPECT_FALSE(state->local.open_hosts.contains("gone.ext"));  // pruned online
        state->local.open_hosts["gone.ext"] = {"x.com"};
    }
    service().set_faults(json{{"path", "/api/ext/v1/*"}, {"status", 503}});
    auto r = refresh();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(registry().at("acme.notes-plus").blocked, "dur");
    std::lock_guard lock(state->mutex);
    EXPECT_TRUE(state->local.open_hosts.contains("gone.ext"));  // an offline run prunes nothing
}

// An install list past the size this device reads is not taken: the cached list stands, unchanged on
// disk, and the answer says the list is not current. One within it is taken again.
TEST_F(Refresh, AnInstallListPastItsSizeLeavesTheCachedOneMarkedNotCurrent) {
    serve(OJson::parse(R"([{"id":"acme.kept","version":"1.0.0","blocked":true}])"));
    auto r = refresh();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->list_refused);
    const fs::path cached = ext_data_path(state->data_dir(), 41) / "installs.json";
    const auto cached_before = core::fs::read_file(cached);
    ASSERT_TRUE(cached_before);

    OJson big = OJson::array({{{"id", "acme.new"}, {"version", "1.0.0"}, {"blocked", true},
                               {"settings", {{"pad", std::string(8u * 1024 * 1024, 'x')}}}}});
    serve(big);
    r = refresh();
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->list_refused);
    EXPECT_EQ(r->list_refused->code, "too_large");
    EXPECT_TRUE(r->list_refused->text().starts_with("too_large: ")) << r->list_refused->text();
    ASSERT_EQ(r->entries.size(), 1u);
    EXPECT_EQ(r->entries[0].id, "acme.kept");
    EXPECT_EQ(core::fs::read_file(cached), cached_before);
    EXPECT_EQ(changed, 2);

    big[0]["settings"] = OJson::object();
    serve(big);
    r = refresh();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->list_refused);
    ASSERT_EQ(r->entries.size(), 1u);
    EXPECT_EQ(r->entries[0].id, "acme.new");
}

// A block-list answer cut off on the way, or one whose items cannot be read, lifts no block: the cached
// list stands and stays cached. An answer the service sends whole replaces it.
TEST_F(Refresh, ABlockListAnswerThatCannotBeReadLiftsNoBlock) {
    publish("acme.notes-plus", "1.2.3");
    const OJson blocks = OJson::parse(R"({"items":[{"id":"acme.notes-plus","versions":["1.2.3"],"reason":"dur"}]})");
    serve(OJson::parse(R"([{"id":"acme.notes-plus","version":"1.2.3"}])"), blocks);
    ASSERT_TRUE(refresh());
    ASSERT_EQ(registry().at("acme.notes-plus").blocked, "dur");
    const fs::path cached = state->data_dir() / "blocklist.json";
    const auto cached_text = core::fs::read_file(cached);
    ASSERT_TRUE(cached_text);

    const std::vector<std::pair<const char*, json>> unreadable = {
        {"cut off", json{{"path", "/api/ext/v1/blocklist"}, {"malformed", true}}},
        {"error page", json{{"path", "/api/ext/v1/blocklist"}, {"status", 200}, {"text", "<html>x</html>"}}},
        {"items unreadable", json{{"path", "/api/ext/v1/blocklist"}, {"status", 200}, {"body", {{"items", 5}}}}},
    };
    for (const auto& [what, fault] : unreadable) {
        service().set_faults(fault);
        auto r = refresh();
        ASSERT_TRUE(r) << what << ": " << r.error().text();
        EXPECT_EQ(registry().at("acme.notes-plus").blocked, "dur") << what;
        EXPECT_EQ(core::fs::read_file(cached).value_or(""), *cached_text) << what;
        service().clear_faults();
    }
    serve(OJson::parse(R"([{"id":"acme.notes-plus","version":"1.2.3"}])"), OJson{{"items", OJson::array()}});
    ASSERT_TRUE(refresh());
    EXPECT_FALSE(registry().at("acme.notes-plus").blocked);
}

TEST_F(Refresh, UserChangeDuringTheRefreshKeepsTheOldRegistry) {
    publish("acme.notes-plus", "1.2.3");
    serve(OJson::parse(R"([{"id":"acme.notes-plus","version":"1.2.3"}])"));
    {
        std::lock_guard lock(state->mutex);
        state->registry["dev.tool"] = InstallEntry{.id = "dev.tool", .version = "0.0.1", .dev = true};
    }
    service().set_faults(json{{"path", "/api/ext/v1/blocklist"}, {"delayMs", 60000}});
    auto running = std::async(std::launch::async, [&] { return refresh(); });
    // Wait until the block list request has arrived (the log records it before the delay).
    for (bool seen = false; !seen;) {
        for (const auto& q : service().requests()) seen |= q["path"] == "/api/ext/v1/blocklist";
        if (!seen) {
            ASSERT_EQ(running.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
        }
    }
    {
        std::lock_guard lock(state->mutex);
        state->user_id = 42;
    }
    service().release_delays();
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "oturum değişti");
    EXPECT_EQ(registry().size(), 1u);
    EXPECT_TRUE(registry().contains("dev.tool"));
}

TEST_F(Refresh, TwentyInstalledExtensionsRefreshWithTwoRequests) {
    OJson installs = OJson::array();
    for (int i = 0; i < 20; ++i) {
        const std::string id = "acme.ext-" + std::to_string(i);
        publish(id, "1.0.0");
        installs.push_back(OJson{{"id", id}, {"version", "1.0.0"}});
    }
    serve(installs);
    auto first = refresh();
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_EQ(first->entries.size(), 20u);
    for (const auto& e : first->entries) EXPECT_FALSE(e.error) << e.id << ": " << *e.error;
    service().clear_requests();
    auto second = refresh();
    ASSERT_TRUE(second);
    EXPECT_EQ(service().requests().size(), 2u);
}

TEST_F(Refresh, InstallRecordReading) {
    auto min = server_install_from_json(nlohmann::ordered_json::parse(R"({"id":"a.bc","version":"1.0.0","x":[1]})"));
    ASSERT_TRUE(min);
    EXPECT_TRUE(min->enabled);
    EXPECT_TRUE(min->blocked.is_null());
    EXPECT_TRUE(server_install_from_json(nlohmann::ordered_json::parse(R"(["a.bc","1.0.0"])")));
    auto one = server_install_from_json(nlohmann::ordered_json::parse(R"(["a.bc"])"));
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().text(), "invalid length 1, expected struct ServerInstall with 19 elements");
    auto devices = server_install_from_json(nlohmann::ordered_json::parse(
        R"({"id":"a.bc","version":"1.0.0","disabledDevices":["12"," 7 ",3,2.5,"x",null,true,"-4"]})"));
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->disabled_devices, (std::vector<std::int64_t>{12, 7, 3, -4}));
    for (const char* bad : {R"({"id":"a.bc","version":"1.0.0","notifyPerMinute":4294967296})",
                            R"({"id":"a.bc","version":"1.0.0","notifyPerMinute":-1})",
                            R"({"id":"a.bc","version":"1.0.0","notifyPerMinute":5.0})",
                            R"({"id":"a.bc","version":"1.0.0","grants":null})",
                            R"({"id":"a.bc","version":"1.0.0","disabledDevices":"1"})"})
        EXPECT_FALSE(server_install_from_json(nlohmann::ordered_json::parse(bad))) << bad;
    EXPECT_EQ(rfc3339_seconds("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(rfc3339_seconds("1970-01-01T01:00:00.5+01:00"), 0);
    EXPECT_FALSE(rfc3339_seconds("yesterday"));
}

TEST_F(Refresh, PrepareAnswersManifestTrustAndPerms) {
    OJson m = test_manifest();
    m["permissions"] = OJson::parse(R"([{"reason":{"tr":"Gerekli"},"net":["api.example.com"]}])");
    ExtServiceTest::publish({{"files", files(m)}});
    auto bad = ext_prepare_run(*state, *client, "acme", "nope", "0.3.9");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "geçersiz kimlik/sürüm");
    EXPECT_TRUE(service().requests().empty());
    auto r = ext_prepare_run(*state, *client, "acme.notes-plus", "1.2.3", "0.3.9");
    ASSERT_TRUE(r) << r.error().text();
    const auto answer = nlohmann::ordered_json::parse(*r);
    std::vector<std::string> keys;
    for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"manifest", "trust", "perms"}));
    EXPECT_EQ(answer["trust"], "verified");
    EXPECT_EQ(answer["perms"].dump(), R"({"net":["api.example.com"]})");
    EXPECT_EQ(answer["manifest"].begin().key(), "id");
}

}  // namespace
}  // namespace velorn::test_ext_pkg
