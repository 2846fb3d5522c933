// The program-facing remote API of a program's view: routes, guards, the forwarded call and the
// remote switch, with the stand-in service behind it.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/src/lib/app.hpp"
#include "app/src/programs/remote/api.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/sync/state.hpp"
#include "tests/programs/remote/remote_fixture.hpp"

namespace velorn::test {
namespace remote_api_test {

using nlohmann::json;

class RemoteApi : public RemoteFixture {
  protected:
    shell::SchemeResponse ask(const std::string& method, const std::string& path, const json& body = nullptr,
                              std::optional<std::string> type = "application/json",
                              const std::string& program = k_program) {
        shell::SchemeRequest r;
        r.method = method;
        r.uri = "vlprog://" + program + path;
        r.path = path;
        if (type) r.headers.push_back({"content-type", *type});
        if (!body.is_null()) r.body = body.is_string() ? body.get<std::string>() : body.dump();
        // As the scheme's requests run: on a thread of their own, never the shell's.
        auto answer = std::async(std::launch::async, [&] {
            return app::programs::remote::program_remote_api(m_harness->app(), r, path, program);
        });
        // The test's thread plays the shell's: it runs what the request posts there (dialogs).
        while (answer.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) m_harness->shell().drain();
        return answer.get();
    }
    static json body(const shell::SchemeResponse& r) { return json::parse(r.body, nullptr, false); }
    static std::string error(const shell::SchemeResponse& r) {
        const auto j = body(r);
        return j.contains("error") ? j["error"].get<std::string>() : std::string();
    }
};

TEST_F(RemoteApi, RoutesAndMethods) {
    const auto d = ask("GET", "/.well-known/velorn-remote/devices?x=1#f");
    EXPECT_EQ(d.status, 200) << d.body;
    EXPECT_EQ(d.content_type, "application/json; charset=utf-8");
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : d.headers) headers.emplace_back(h.name, h.value);
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                           {"cache-control", "no-store"},
                           {"x-content-type-options", "nosniff"},
                           {"content-security-policy", "default-src 'none'"}}));
    EXPECT_EQ(body(d)["thisDeviceId"], m_a);
    EXPECT_EQ(body(d)["devices"].size(), 2u);
    struct Case {
        std::string method, path;
        int status;
        std::string code;
    } cases[] = {
        {"GET", "/.well-known/velorn-remote/devices/", 404, "not_found"},
        {"GET", "/.well-known/velorn-remote", 404, "not_found"},
        {"GET", "/.well-known/velorn-remote/devices/x", 404, "not_found"},
        {"HEAD", "/.well-known/velorn-remote/devices", 405, "method_not_allowed"},
        {"OPTIONS", "/.well-known/velorn-remote/devices", 405, "method_not_allowed"},
        {"post", "/.well-known/velorn-remote/call", 405, "method_not_allowed"},
    };
    for (const auto& c : cases) {
        const auto r = ask(c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(body(r), json({{"status", "error"}, {"error", c.code}})) << c.path;
    }
}

TEST_F(RemoteApi, CallGuards) {
    const std::string call = "/.well-known/velorn-remote/call";
    const json ok = {{"deviceId", m_b}, {"method", "list"}};
    EXPECT_EQ(error(ask("POST", call, ok, "text/plain")), "json_required");
    EXPECT_EQ(ask("POST", call, ok, std::nullopt).status, 415);
    EXPECT_EQ(error(ask("POST", call, json(std::string(65'537, ' ')))), "too_large");
    EXPECT_EQ(error(ask("POST", call, json("[1]"))), "bad_request");
    for (const json& dev : {json("0"), json("-3"), json(4.5), json("4 2"), json(0), json(nullptr), json("+")})
        EXPECT_EQ(error(ask("POST", call, json{{"deviceId", dev}, {"method", "list"}})), "bad_device") << dev;
    for (const json& m : {json("Get"), json(std::string(33, 'a')), json("a-b"), json(1)})
        EXPECT_EQ(error(ask("POST", call, json{{"deviceId", m_b}, {"method", m}})), "bad_method") << m;
    const auto other = ask("POST", call, json{{"deviceId", "x"}, {"method", "list"}, {"programId", "acme.other"}});
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(error(other), "not_authorized");
}

TEST_F(RemoteApi, ForwardedCallAnswers) {
    const std::string call = "/.well-known/velorn-remote/call";
    // B is not switched on for the program: the service refuses.
    auto r = ask("POST", call, json{{"deviceId", std::to_string(m_b)}, {"method", "list"}}, "APPLICATION/JSON; charset=utf-8");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(error(r), "remote_not_allowed_on_device");
    service_enable(m_b, true);
    r = ask("POST", call, json{{"deviceId", m_b}, {"method", "secret"}});
    EXPECT_EQ(error(r), "method_not_remote");
    // Nobody answers on B in time: 202.
    control("POST", "/__test/program-remote/wait", json{{"seconds", 0.2}});
    service().clear_requests();
    r = ask("POST", call, json{{"deviceId", "+" + std::to_string(m_b)}, {"method", "list"}});
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(body(r)["status"], "timeout");
    const auto sent = service().requests();
    bool seen = false;
    for (const auto& q : sent)
        if (q["path"] == "/api/devices/" + std::to_string(m_b) + "/program-commands" && q.contains("json")) {
            EXPECT_EQ(q["json"], json({{"programId", k_program}, {"method", "list"}, {"params", json::object()}}));
            seen = true;
        }
    EXPECT_TRUE(seen);
    control("POST", "/__test/program-remote/offline", json{{"deviceId", m_b}, {"offline", true}});
    EXPECT_EQ(error(ask("POST", call, json{{"deviceId", m_b}, {"method", "list"}})), "offline");
    EXPECT_EQ(error(ask("POST", call, json{{"deviceId", 999999}, {"method", "list"}})), "device_not_found");
}

TEST_F(RemoteApi, CallsPastTheRouteLimit) {
    const std::string call = "/.well-known/velorn-remote/call";
    for (int i = 0; i < 30; ++i) EXPECT_EQ(ask("POST", call, json("{")).status, 400);
    EXPECT_EQ(error(ask("POST", call, json("{"))), "rate_limited");
    // Another program and another route have their own budgets.
    EXPECT_EQ(ask("POST", call, json("{"), "application/json", "acme.other").status, 400);
    EXPECT_EQ(ask("GET", "/.well-known/velorn-remote/devices").status, 200);
}

TEST_F(RemoteApi, EnableAsksThenRecordsHereAndAtTheService) {
    const std::string enable = "/.well-known/velorn-remote/enable";
    EXPECT_EQ(error(ask("POST", enable, json{{"enabled", "yes"}})), "bad_request");
    // Declined: nothing written.
    auto r = ask("POST", enable, json{{"enabled", true}});
    EXPECT_EQ(body(r), json({{"remoteEnabled", false}, {"error", "cancelled"}}));
    EXPECT_FALSE(std::filesystem::exists(m_harness->app().dirs().data / "program_remote_local.json"));
    EXPECT_EQ(m_harness->shell().emitted_named("program-view:resync").size(), 1u);
    m_harness->shell().answer_dialogs_with("ok");
    r = ask("POST", enable, json{{"enabled", true}});
    EXPECT_EQ(body(r), json({{"remoteEnabled", true}}));
    EXPECT_EQ(m_harness->shell().emitted_named("program-remote:settings").size(), 1u);
    // On already: no question, no event.
    r = ask("POST", enable, json{{"enabled", true}});
    EXPECT_EQ(body(r), json({{"remoteEnabled", true}}));
    EXPECT_EQ(m_harness->shell().messages().size(), 2u);
    EXPECT_EQ(m_harness->shell().emitted_named("program-remote:settings").size(), 1u);
    r = ask("POST", enable, json{{"enabled", false}});
    EXPECT_EQ(body(r), json({{"remoteEnabled", false}}));
    EXPECT_EQ(json::parse(std::ifstream(m_harness->app().dirs().data / "program_remote_local.json")),
              json({{"deviceId", m_a}, {"programs", json::array()}}));
}

// A consent that could not be recorded here is no consent: the service is not switched on (its list
// would say on while every command is refused here), and the answer says so.
TEST_F(RemoteApi, EnableWhoseConsentCannotBeRecordedStaysOff) {
    const auto local = m_harness->app().dirs().data / "program_remote_local.json";
    std::filesystem::create_directories(local / "in-the-way");
    m_harness->shell().answer_dialogs_with("ok");
    service().clear_requests();
    const auto r = ask("POST", "/.well-known/velorn-remote/enable", json{{"enabled", true}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(body(r), json({{"remoteEnabled", false}, {"error", "io_error"}}));
    for (const auto& q : service().requests())
        EXPECT_EQ(q["path"].get<std::string>().find("/program-remote/"), std::string::npos) << q.dump();
    EXPECT_TRUE(m_harness->shell().emitted_named("program-remote:settings").empty());
}

// Switched off but not recorded here: the answer says it failed and that the switch is still on.
TEST_F(RemoteApi, DisableThatCannotBeRecordedStaysOn) {
    local_allow(m_a, {k_program});
    service_enable(m_a, true);
    shell::SchemeResponse r;
    {
        FilesFull full;
        r = ask("POST", "/.well-known/velorn-remote/enable", json{{"enabled", false}});
    }
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(body(r), json({{"remoteEnabled", true}, {"error", "io_error"}}));
    EXPECT_EQ(json::parse(std::ifstream(m_harness->app().dirs().data / "program_remote_local.json")),
              json({{"deviceId", m_a}, {"programs", json::array({k_program})}}));
    EXPECT_TRUE(m_harness->shell().emitted_named("program-remote:settings").empty());
}

TEST_F(RemoteApi, SignedOut) {
    m_harness->app().states().get<app::sync::SyncFeature>()->state().with(
        [](core::sync::SyncRecord& r) { r.config.device_key.reset(); });
    EXPECT_EQ(error(ask("GET", "/.well-known/velorn-remote/devices")), "not_signed_in");
}

}  // namespace remote_api_test
}  // namespace velorn::test
