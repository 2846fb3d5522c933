// Remote commands end to end: device B calls acme.notes on this device (A) through the stand-in; the
// command reaches A's front end through the hub and runs through the program's bridge. The checks in
// front of the program: ids, consent given here, the signed method list, the service's list.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>

#include "app/src/lib/app.hpp"
#include "app/src/programs/ui/bg_parts.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/sync/state.hpp"
#include "tests/program_remote/remote_fixture.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/log_capture.hpp"

namespace velorn::test {
namespace remote_commands_test {

using nlohmann::json;

class RemoteCommands : public RemoteFixture {
  protected:
    // B's call of `method`, waiting at the service while A runs it; the command record A's front end
    // gets from the hub is handed to program_remote_command.
    std::pair<HttpsReply, json> remote_call(const std::string& method, const json& params = json::object()) {
        auto b = std::async(std::launch::async, [this, method, params] {
            return as_device(m_b, "POST", "/api/devices/" + std::to_string(m_a) + "/program-commands",
                             json{{"programId", k_program}, {"method", method}, {"params", params}});
        });
        json cmd;
        for (int i = 0; i < 50 && cmd.is_null(); ++i) {
            const auto feed = service().call("GET", "/__test/hub?since=" + std::to_string(m_seen) + "&waitMs=500");
            if (!feed) continue;
            const auto j = json::parse(feed->body);
            m_seen = j["next"].get<std::uint64_t>();
            for (const auto& e : j["events"])
                if (e["toDeviceId"] == m_a && e["event"] == "program-remote:command") cmd = e["payload"];
        }
        EXPECT_FALSE(cmd.is_null());
        const auto answer = call("program_remote_command", json{{"cmd", cmd}});
        return {b.get(), answer};
    }
    std::uint64_t m_seen = 0;
};

TEST_F(RemoteCommands, AllowedHereAndAtTheServiceRunsThroughTheBridge) {
    m_harness->shell().answer_dialogs_with("ok");
    bool resolved = false;
    const auto set = call("program_remote_set", json{{"programId", k_program}, {"enabled", true}}, &resolved);
    ASSERT_TRUE(resolved) << set;
    ASSERT_EQ(m_harness->shell().messages().size(), 1u);
    EXPECT_NE(m_harness->shell().messages()[0].message.find("• list"), std::string::npos);

    const auto [b, answer] = remote_call("put", json{{"k", "v"}});
    EXPECT_EQ(answer, json({{"ok", true}, {"code", nullptr}, {"posted", true}}));
    ASSERT_EQ(b.status, 200) << b.body;
    const auto result = json::parse(b.body)["result"];
    EXPECT_EQ(result["method"], "put");
    EXPECT_EQ(result["params"], json({{"k", "v"}}));
    EXPECT_EQ(result["from"], json({{"deviceId", std::to_string(m_b)}, {"deviceName", "Lap"}}));
    const auto events = m_harness->shell().emitted_named("program-remote:command");
    ASSERT_EQ(events.size(), 1u);
    const auto ev = json::parse(events[0].payload);
    EXPECT_EQ(ev["programName"], "Notes");
    EXPECT_EQ(ev["readOnly"], false);

    // The same command again is a duplicate: nothing runs, nothing is posted.
    const auto lines = bridge_lines().size();
    auto again = call("program_remote_command",
                      json{{"cmd", {{"id", ev["id"]}, {"programId", k_program}, {"method", "put"}}}});
    EXPECT_EQ(again, json({{"duplicate", true}}));
    EXPECT_EQ(bridge_lines().size(), lines);
}

TEST_F(RemoteCommands, TheServiceListAloneIsNoConsent) {
    // Enabled at the service by another device, never agreed to here: nothing reaches the program.
    service_enable(m_a, true);
    const auto [b, answer] = remote_call("list");
    EXPECT_EQ(answer["code"], "remote_not_allowed_on_device");
    EXPECT_EQ(answer["posted"], true);
    EXPECT_EQ(json::parse(b.body)["result"]["error"]["code"], "remote_not_allowed_on_device");
    EXPECT_TRUE(bridge_lines().empty());
    // Nor did the refresh seed a consent record from the service's list.
    EXPECT_FALSE(std::filesystem::exists(m_harness->app().dirs().data / "program_remote_local.json"));
}

TEST_F(RemoteCommands, PlanRefusals) {
    service_enable(m_a, true);
    local_allow(m_a, {k_program});
    struct Case {
        std::string method;
        std::string code;
    } cases[] = {
        {"secret", "method_not_remote"},
        {"Put", "method_not_allowed"},
        {"gone", "method_not_allowed"},
    };
    int n = 100;
    for (const auto& c : cases) {
        const auto a = call("program_remote_command",
                            json{{"cmd", {{"id", n++}, {"programId", k_program}, {"method", c.method}}}});
        EXPECT_EQ(a["code"], c.code) << c.method;
        EXPECT_EQ(a["posted"], false) << c.method;  // the service never issued these ids
    }
    EXPECT_TRUE(bridge_lines().empty());
    // A local record of another device id is no consent.
    local_allow(m_b, {k_program});
    const auto a = call("program_remote_command", json{{"cmd", {{"id", n++}, {"programId", k_program}, {"method", "list"}}}});
    EXPECT_EQ(a["code"], "remote_not_allowed_on_device");
}

TEST_F(RemoteCommands, AResultPostThatGetsNoAnswerIsTriedOnceMore) {
    service_enable(m_a, true);
    local_allow(m_a, {k_program});
    service().set_faults(json{{"path", "/api/devices/program-commands/*"}, {"drop", true}});
    const auto a = call("program_remote_command", json{{"cmd", {{"id", 500}, {"programId", k_program}, {"method", "list"}}}});
    EXPECT_EQ(a, json({{"ok", true}, {"code", nullptr}, {"posted", false}}));
    std::size_t posts = 0;
    for (const auto& r : service().requests())
        if (r["path"] == "/api/devices/program-commands/500/result") ++posts;
    // Two attempts of ours; the HTTP client may send one again itself when a reused connection closes
    // unanswered.
    EXPECT_GE(posts, 2u);
    EXPECT_LE(posts, 4u);
    EXPECT_EQ(bridge_lines().size(), 1u);  // the program ran once
}

TEST_F(RemoteCommands, ABackgroundPartThatServesTheBridgeIsStartedForTheCommand) {
    service_enable(m_a, true, k_part_program);
    local_allow(m_a, {k_part_program});
    const auto a = call("program_remote_command",
                        json{{"cmd", {{"id", 901}, {"programId", k_part_program}, {"method", "list"}, {"timeoutSeconds", 20}}}});
    EXPECT_EQ(a["ok"], true) << a;
    // The part got the application's token, proved it to the probe and took the request with it.
    const auto lines = part_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0])["method"], "list");
    app::programs::ui::bg_stop_program(m_harness->app(), k_part_program);
}

// The part writes its port file into the run folder, which it finds made and closed to others
// whatever stood there before the start: nothing yet (no interface of any program ever opened), or a
// folder that a program made with the usual umask, which is closed again with a line in the log.
TEST_F(RemoteCommands, APartStartedForACommandFindsTheRunFolderPrivate) {
    namespace fs = std::filesystem;
    capture_log();
    const fs::path base = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "velorn";
    const auto open_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec;
    struct Case {
        const char* name;
        std::function<void()> before;
        std::optional<fs::path> reopened;  // the folder the log says was closed again
    };
    const Case cases[] = {
        {"missing", [&] { fs::remove_all(base); }, std::nullopt},
        {"run folder open", [&] { fs::permissions(base / "run", open_mode); }, base / "run"},
        {"velorn folder open", [&] { fs::permissions(base, open_mode); }, base},
    };
    // Started on its own, before any call or interface needed the folder: the part writes its port
    // file there.
    fs::remove_all(base);
    auto part = app::programs::installed::programs_list(m_harness->app()).get(k_part_program);
    ASSERT_TRUE(part);
    ASSERT_TRUE(app::programs::ui::bg_start(m_harness->app(), *part));
    EXPECT_TRUE(core_task::eventually([&] { return fs::exists(base / "run/sync.json"); }));
    for (const auto& folder : {base, base / "run"})
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    app::programs::ui::bg_stop_program(m_harness->app(), k_part_program);

    service_enable(m_a, true, k_part_program);
    local_allow(m_a, {k_part_program});
    int id = 910;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        const auto calls = part_lines().size();
        const auto a = call("program_remote_command",
                            json{{"cmd", {{"id", ++id}, {"programId", k_part_program}, {"method", "list"}, {"timeoutSeconds", 20}}}});
        EXPECT_EQ(a["ok"], true) << a;
        EXPECT_EQ(part_lines().size(), calls + 1);
        for (const auto& folder : {base, base / "run"})
            EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
        if (c.reopened) {
            EXPECT_NE(logged_text().find("başkalarına açıktı (0755), yeniden 0700 yapıldı: " + c.reopened->string()),
                      std::string::npos);
        }
        app::programs::ui::bg_stop_program(m_harness->app(), k_part_program);
    }
}

class PartThatResets : public RemoteCommands {
  protected:
    PartThatResets() { m_part_reply = "reset"; }
};

TEST_F(PartThatResets, AnExchangeLostAfterTheRequestIsNotSentAgain) {
    service_enable(m_a, true, k_part_program);
    local_allow(m_a, {k_part_program});
    const auto a = call("program_remote_command",
                        json{{"cmd", {{"id", 902}, {"programId", k_part_program}, {"method", "list"}, {"timeoutSeconds", 10}}}});
    ASSERT_TRUE(a.is_object()) << a;
    EXPECT_EQ(a["code"], "bad_response") << a;
    EXPECT_EQ(part_lines().size(), 1u);  // the method ran once
    app::programs::ui::bg_stop_program(m_harness->app(), k_part_program);
}

TEST_F(RemoteCommands, UnreadableCommands) {
    for (const json& id : {json(-1), json(1.5), json(""), json("a_b"), json(std::string(65, 'a')), json(nullptr)}) {
        bool resolved = true;
        const auto a = call("program_remote_command",
                            json{{"cmd", {{"id", id}, {"programId", k_program}, {"method", "list"}}}}, &resolved);
        EXPECT_FALSE(resolved) << id;
        EXPECT_EQ(a, "bad_command") << id;
    }
    bool resolved = true;
    EXPECT_EQ(call("program_remote_command", json{{"cmd", {{"id", 1}, {"programId", k_program}, {"method", "list"}}}},
                   &resolved, "ext-window"),
              "forbidden");
    EXPECT_FALSE(resolved);
    EXPECT_EQ(call("program_remote_command",
                   json{{"cmd", {{"id", 2}, {"programId", k_program}, {"method", "list"}, {"timeoutSeconds", -1}}}}),
              "bad_command");
}

// The question names what a peer may call once it is allowed: the signed list's remote methods, not
// the service's names, which could leave some out or carry text of their own.
TEST_F(RemoteCommands, ConsentNamesTheSignedRemoteMethods) {
    control("POST", "/__test/program-remote/methods",
            json{{"programId", k_program}, {"methods", {"list", "list\n\nNothing else can be called"}}});
    m_harness->shell().answer_dialogs_with("ok");
    bool resolved = false;
    const auto set = call("program_remote_set", json{{"programId", k_program}, {"enabled", true}}, &resolved);
    ASSERT_TRUE(resolved) << set;
    ASSERT_EQ(m_harness->shell().messages().size(), 1u);
    const auto text = m_harness->shell().messages()[0].message;
    EXPECT_NE(text.find("• list\n• put\n• slow\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Nothing else"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

// Agreed but not recorded here: "io_error", and the service's list stays without the program.
TEST_F(RemoteCommands, SwitchWhoseConsentCannotBeRecordedStaysOff) {
    std::filesystem::create_directories(m_harness->app().dirs().data / "program_remote_local.json/in-the-way");
    m_harness->shell().answer_dialogs_with("ok");
    EXPECT_EQ(call("program_remote_set", json{{"programId", k_program}, {"enabled", true}}), "io_error");
    const auto list = json::parse(as_device(m_a, "GET", "/api/devices").body);
    for (const auto& d : list["devices"])
        if (d["deviceId"] == m_a) {
            EXPECT_TRUE(d["remotePrograms"].empty());
        }
}

// Switched off but not recorded here: "io_error", and the consent stays as it was, at the service too,
// so that what this device allows and what it says it allows agree.
TEST_F(RemoteCommands, SwitchingOffWhatCannotBeRecordedFails) {
    local_allow(m_a, {k_program});
    service_enable(m_a, true);
    const auto local = m_harness->app().dirs().data / "program_remote_local.json";
    json answer;
    {
        FilesFull full;
        answer = call("program_remote_set", json{{"programId", k_program}, {"enabled", false}});
    }
    EXPECT_EQ(answer, "io_error");
    EXPECT_EQ(json::parse(std::ifstream(local)), json({{"deviceId", m_a}, {"programs", json::array({k_program})}}));
    const auto list = json::parse(as_device(m_a, "GET", "/api/devices").body);
    for (const auto& d : list["devices"])
        if (d["deviceId"] == m_a) {
            EXPECT_EQ(d["remotePrograms"].size(), 1u) << d;
        }
}

TEST_F(RemoteCommands, SwitchForAnotherDeviceAsksNothingHere) {
    bool resolved = false;
    call("program_remote_set", json{{"programId", k_program}, {"enabled", true}, {"deviceId", m_b}}, &resolved);
    EXPECT_TRUE(resolved);
    EXPECT_TRUE(m_harness->shell().messages().empty());
    EXPECT_FALSE(std::filesystem::exists(m_harness->app().dirs().data / "program_remote_local.json"));
    // Declined here: nothing changes anywhere.
    EXPECT_EQ(call("program_remote_set", json{{"programId", k_program}, {"enabled", true}}, &resolved), "cancelled");
    EXPECT_FALSE(resolved);
    const auto list = json::parse(as_device(m_a, "GET", "/api/devices").body);
    for (const auto& d : list["devices"])
        if (d["deviceId"] == m_a) {
            EXPECT_TRUE(d["remotePrograms"].empty());
        }
    // A program the service knows no remote method of.
    control("POST", "/__test/program-remote/methods", json{{"programId", k_program}, {"methods", json::array()}});
    EXPECT_EQ(call("program_remote_set", json{{"programId", k_program}, {"enabled", true}}), "no_remote_methods");
    EXPECT_EQ(call("program_remote_set", json{{"programId", k_program}, {"enabled", true}}, nullptr, "prog-acme:notes"),
              "forbidden");
}

TEST_F(RemoteCommands, DevicesShowOnlyWhatThisDeviceAllowed) {
    service_enable(m_a, true);
    service_enable(m_b, true);
    auto devices = call("program_remote_devices", json::object());
    ASSERT_TRUE(devices.is_object()) << devices;
    EXPECT_EQ(devices["thisDeviceId"], m_a);
    for (const auto& d : devices["devices"]) {
        if (d["deviceId"] == m_a) {
            EXPECT_TRUE(d["remotePrograms"].empty());
        }
        if (d["deviceId"] == m_b) {
            EXPECT_EQ(d["remotePrograms"].size(), 1u);
        }
    }
    local_allow(m_a, {k_program});
    devices = call("program_remote_devices", json::object());
    for (const auto& d : devices["devices"])
        if (d["deviceId"] == m_a) {
            EXPECT_EQ(d["remotePrograms"].size(), 1u);
        }
}

TEST_F(RemoteCommands, HistoryLimits) {
    for (auto [given, asked] : {std::pair<json, std::string>{nullptr, "50"}, {0, "1"}, {500, "200"}, {199, "199"}}) {
        service().clear_requests();
        json args = json::object();
        if (!given.is_null()) args["limit"] = given;
        call("program_remote_history", args);
        bool seen = false;
        for (const auto& r : service().requests())
            if (r["path"] == "/api/devices/program-commands") {
                EXPECT_EQ(r["query"]["limit"], asked);
                EXPECT_EQ(r["headers"]["x-sync-device"], std::to_string(m_a));
                seen = true;
            }
        EXPECT_TRUE(seen) << given;
    }
}

TEST_F(RemoteCommands, SignedOutIsNotReady) {
    m_harness->app().states().get<app::sync::SyncFeature>()->state().with([](core::sync::SyncRecord& r) { r.session_token = {}; });
    EXPECT_EQ(call("program_remote_devices", json::object()), "not_ready");
    EXPECT_EQ(call("program_remote_hub_ready", json::object()), nullptr);
}

}  // namespace remote_commands_test
}  // namespace velorn::test
