#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>

#include "app/src/ext/bridge/dispatch.hpp"
#include "app/src/ext/bridge/methods/programs.hpp"
#include "app/src/ext/bridge/methods/service.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/ctx/blocking_pool.hpp"
#include "core/src/ctx/runtime.hpp"
#include "app/src/ext/runtime/notify_limit.hpp"
#include "app/src/ext/runtime/server_call.hpp"
#include "core/src/net/service_http.hpp"
#include "tests/support/bridge_fixture.hpp"

namespace velorn::test_ext_bridge {
namespace service_test {

void expect_call(const test::CallAnswer& a, bool resolved, const std::string& json, const std::string& what) {
    EXPECT_EQ(a.resolved, resolved) << what << ": " << a.json;
    EXPECT_EQ(a.json, json) << what;
}

TEST_F(BridgeTest, StorageAndSharedRecordsAtTheService) {
    struct Step {
        std::string ext, method;
        OJson args;
        bool resolved;
        std::string json;
    };
    const std::vector<Step> steps = {
        {"acme.bridge", "storage.get", OJson{{"key", "a b"}}, true, "null"},
        {"acme.bridge", "storage.set", OJson::object(), false,
         R"j({"code":"if_version_required","message":"Yazarken okunan sürüm (version) gerekli; yeni kayıt için 0"})j"},
        {"acme.bridge", "storage.set", OJson{{"key", "a b"}, {"ifVersion", -1}}, false,
         R"j({"code":"if_version_required","message":"Yazarken okunan sürüm (version) gerekli; yeni kayıt için 0"})j"},
        {"acme.bridge", "storage.set", OJson{{"ifVersion", 0}}, false, R"j({"code":"bad_request","message":"key gerekli"})j"},
        {"acme.bridge", "storage.set", OJson{{"key", "a b"}, {"value", {{"n", 1}}}, {"ifVersion", 0}}, true, R"j({"version":1})j"},
        {"acme.bridge", "storage.get", OJson{{"key", "a b"}}, true, R"j({"value":{"n":1},"version":1})j"},
        {"acme.bridge", "storage.set", OJson{{"key", "a b"}, {"value", 2}, {"ifVersion", 0}}, false,
         R"j({"code":"version_conflict","message":"sürüm çakışması","data":{"current":1,"value":{"n":1}}})j"},
        {"acme.plain", "storage.get", OJson{{"key", "a b"}}, true, "null"},
        {"acme.bridge", "storage.list", OJson{{"prefix", 5}}, true, R"j({"items":[{"key":"a b","version":1}]})j"},
        // A key that would climb out of the extension's records is refused before anything is sent.
        {"acme.bridge", "storage.get", OJson{{"key", "../x"}}, false, R"j({"code":"bad_request","message":"geçersiz yol"})j"},
        {"acme.bridge", "storage.delete", OJson{{"key", "a b"}, {"ifVersion", 1}}, true, R"j({"version":0})j"},
        {"acme.bridge", "shared.set", OJson{{"name", "pub"}, {"value", "v"}, {"ifVersion", 0}}, true, R"j({"version":1})j"},
        {"acme.bridge", "shared.getOwn", OJson{{"name", "none"}}, true, "null"},
        {"acme.plain", "shared.get", OJson{{"from", "acme.bridge"}, {"name", "pub"}}, true, R"j({"value":"v","version":1})j"},
        {"acme.plain", "shared.get", OJson{{"from", "acme.bridge"}, {"name", "none"}}, false,
         R"j({"code":"not_found","message":"HTTP 404"})j"},
        {"acme.bridge", "me", nullptr, true, R"j({"id":41})j"},
        {"acme.bridge", "server", OJson{{"method", "TRACE"}, {"path", "me"}}, false,
         R"j({"code":"bad_request","message":"geçersiz yöntem"})j"},
        {"acme.bridge", "server", OJson{{"path", "kv/%2e%2e/x"}}, false, R"j({"code":"bad_request","message":"geçersiz yol"})j"},
        {"acme.bridge", "server", OJson{{"path", "cloud/app/list"}}, false,
         R"j({"code":"permission_required","message":"Bu işlem için velorn.cloud.app izni gerekli","permission":"velorn.cloud.app"})j"},
        {"acme.bridge", "server", OJson{{"path", "%63loud/app/list"}}, false,
         R"j({"code":"permission_required","message":"Bu işlem için velorn.cloud.app izni gerekli","permission":"velorn.cloud.app"})j"},
        {"acme.bridge", "server", OJson{{"path", "me"}}, true, R"j({"status":200,"body":{"id":41}})j"},
        {"acme.bridge", "server", OJson{{"path", "me"}, {"raw", true}}, true,
         R"j({"status":200,"bodyBase64":"eyJzdWNjZXNzIjogdHJ1ZSwgImRhdGEiOiB7ImlkIjogNDF9fQ==","contentType":"application/json; charset=utf-8"})j"},
        {"acme.bridge", "server", OJson{{"method", "post"}, {"path", "kv/x"}, {"bodyBase64", "abc"}}, false,
         R"j({"code":"bad_request","message":"bodyBase64 geçersiz"})j"},
    };
    for (const auto& s : steps) expect_call(ext_call(s.ext, s.method, s.args), s.resolved, s.json, s.method + " " + s.args.dump());
}

TEST_F(BridgeTest, ServiceAnswersScriptedAndTokensRenewed) {
    ASSERT_TRUE(service().call("POST", "/__test/ext/x",
                               OJson{{"path", "boards/1"}, {"status", 201}, {"body", "hi"}, {"type", "text/plain"}}.dump()));
    ASSERT_TRUE(service().call("POST", "/__test/ext/x",
                               OJson{{"path", "boards/2"}, {"status", 403}, {"body", R"({"error":"nope","message":"","permission":"velorn.notes.read"})"}}.dump()));
    expect_call(ext_call("acme.bridge", "server", OJson{{"path", "boards/1"}}), true,
                R"j({"status":201,"bodyBase64":"aGk=","contentType":"text/plain"})j", "text answer");
    expect_call(ext_call("acme.bridge", "server", OJson{{"path", "boards/2"}}), false,
                R"j({"code":"nope","message":"HTTP 403","permission":"velorn.notes.read"})j", "error answer");
    // An expired token is renewed once and the call goes on.
    ASSERT_TRUE(service().call("POST", "/__test/ext/x", OJson{{"expire", true}}.dump()));
    expect_call(ext_call("acme.bridge", "me", nullptr), true, R"j({"id":41})j", "renewed");
    auto calls = nlohmann::json::parse(service().call("GET", "/__test/ext/x")->body);
    ASSERT_GE(calls.size(), 4u);
    const auto& before = calls[calls.size() - 2]["headers"]["Authorization"];
    const auto& after = calls[calls.size() - 1]["headers"]["Authorization"];
    EXPECT_NE(before, after);
    EXPECT_FALSE(calls.back()["headers"].contains("X-Vl-Background"));

    // The background door marks its requests and drops the script's reserved members.
    auto outcome = app::ext::ext_background_call(harness->app(), "acme.bridge", "storage.set",
                                                 OJson{{"key", "bg"}, {"value", 1}, {"ifVersion", 0}, {"__owner", "x"}})
                       .join();
    ASSERT_TRUE(outcome && *outcome);
    calls = nlohmann::json::parse(service().call("GET", "/__test/ext/x")->body);
    EXPECT_EQ(calls.back()["headers"]["X-Vl-Background"], "1");
    EXPECT_EQ(calls.back()["body"], R"({"value":1,"ifVersion":0})");
    EXPECT_EQ(app::ext::bridge_envelope(*outcome), R"({"ok":true,"result":{"version":1}})");
    auto refused = app::ext::ext_background_call(harness->app(), "acme.bridge", "browser.open", nullptr).join();
    ASSERT_TRUE(refused);
    EXPECT_EQ(app::ext::bridge_envelope(*refused),
              R"j({"ok":false,"error":{"code":"ui_only","message":"browser.open yalnız arayüzden (uygulama sayfası açıkken) çağrılır"}})j");
}

// The user's notes, mail, files, clipboard pool, friends, connections and pushes are reached only with
// their permission: the path is judged as the service reads it, and a refused call sends nothing.
TEST_F(BridgeTest, ServerCallsToTheUsersDataNeedTheirPermissionBeforeAnythingIsSent) {
    publish(bridge_manifest("acme.notes", OJson::array({permission_item("velorn.notes", "read"),
                                                        permission_item("velorn.mail", "send"),
                                                        permission_item("velorn.connections", "list")})));
    installs.push_back({{"id", "acme.notes"},
                        {"version", "1.0.0"},
                        {"grants", {{"velorn.notes.read", true}, {"velorn.mail.send", true}, {"velorn.connections.list", true}}}});
    ASSERT_TRUE(service().call("POST", "/__test/ext/state", OJson{{"installs", installs}}.dump()));
    ASSERT_TRUE(call("ext_refresh").resolved);
    struct Row {
        const char* ext;
        const char* method;
        const char* path;
        const char* needs;  // the permission refused, or "" when the call goes out
    };
    const Row rows[] = {
        {"acme.bridge", "GET", "notes/1", "velorn.notes.read"},
        {"acme.bridge", "GET", "not%65s/1", "velorn.notes.read"},
        {"acme.bridge", "GET", "NOTES", "velorn.notes.read"},
        {"acme.bridge", "GET", "notes%2F1", "velorn.notes.read"},
        {"acme.bridge", "GET", "notes/folders?x=1", "velorn.notes.read"},
        {"acme.bridge", "POST", "mail/send", "velorn.mail.send"},
        {"acme.bridge", "GET", "mail/accounts", "velorn.mail.read"},
        {"acme.bridge", "GET", "cloud/roots", "velorn.cloud.read"},
        {"acme.bridge", "DELETE", "cloud/files/7", "velorn.cloud.write"},
        {"acme.bridge", "GET", "pool", "velorn.clipboard.read"},
        {"acme.bridge", "post", "pool", "velorn.clipboard.write"},
        {"acme.bridge", "GET", "friends", "velorn.friends.read"},
        {"acme.bridge", "GET", "connections", "velorn.connections.list"},
        {"acme.bridge", "GET", "connections/5/secret", "velorn.connections.secrets"},
        {"acme.bridge", "POST", "push", "velorn.push"},
        // Held by the other extension: read implies nothing more, sending mail nothing of reading it.
        {"acme.notes", "PUT", "notes/1", "velorn.notes.write"},
        {"acme.notes", "GET", "mail/accounts", "velorn.mail.read"},
        {"acme.notes", "GET", "connections/5/secret", "velorn.connections.secrets"},
        {"acme.notes", "GET", "not%65s/1", ""},
        {"acme.notes", "POST", "mail/a1/send", ""},
        {"acme.notes", "GET", "connections", ""},
        {"acme.bridge", "GET", "notesx/1", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.ext) + " " + r.method + " " + r.path);
        const auto before = nlohmann::json::parse(service().call("GET", "/__test/ext/x")->body).size();
        const auto answer = ext_call(r.ext, "server", OJson{{"method", r.method}, {"path", r.path}});
        const auto calls = nlohmann::json::parse(service().call("GET", "/__test/ext/x")->body);
        if (*r.needs == '\0') {
            // It went out (the stand-in knows no such data and answers 404).
            EXPECT_EQ(calls.size(), before + 1) << answer.json;
            EXPECT_EQ(answer.json.find("permission_required"), std::string::npos) << answer.json;
            continue;
        }
        EXPECT_FALSE(answer.resolved);
        EXPECT_EQ(answer.json, OJson({{"code", "permission_required"},
                                      {"message", std::string("Bu işlem için ") + r.needs + " izni gerekli"},
                                      {"permission", r.needs}})
                                   .dump());
        EXPECT_EQ(calls.size(), before);
    }
}

// A direct server call of acme.bridge through the application's service client.
app::ext::BridgeResult<app::ext::ExtServerReply> server_call(app::ext::ExtState& state, app::ext::ExtServerCall call,
                                                            const app::ext::ExtConfirmAsk& confirm = {}) {
    auto http = core::net::service_http_client();
    if (!http) return std::unexpected(app::ext::BridgeError{"network", http.error().text(), {}, {}});
    call.ext_id = "acme.bridge";
    return app::ext::ext_server_call(state, **http, call, confirm, {});
}

TEST_F(BridgeTest, TheNotificationPushCountsTowardTheLimitWhateverItsAnswer) {
    const struct {
        const char* method;
        const char* path;
        std::size_t counted;
    } cases[] = {{"POST", "push", 1}, {"POST", "Push", 0}, {"POST", "push/1", 0}, {"GET", "push", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        {
            std::lock_guard lock(state->mutex);
            state->notify_times.clear();
        }
        ASSERT_TRUE(service().call("POST", "/__test/ext/x", OJson{{"path", c.path}, {"status", 500}}.dump()));
        app::ext::ExtServerCall call;
        call.method = c.method;
        call.path = c.path;
        auto reply = server_call(*state, call);
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->status, 500);
        EXPECT_EQ(app::ext::ext_recent_notifications(*state, "acme.bridge"), c.counted);
    }
}

TEST_F(BridgeTest, AConfirmedBackgroundCallSendsItsHeadersInOrder) {
    ASSERT_TRUE(service().call("POST", "/__test/ext/x",
                               OJson{{"path", "share/link"}, {"status", 428},
                                     {"body", OJson{{"error", "confirmation_required"}, {"confirmationId", "c-7"}}.dump()}}
                                   .dump()));
    ASSERT_TRUE(service().call("POST", "/__test/ext/x",
                               OJson{{"path", "share/link"}, {"status", 201}, {"body", "{}"}, {"confirm", "c-7"}}.dump()));
    app::ext::ExtServerCall call;
    call.method = "POST";
    call.path = "share/link";
    call.background = true;
    call.body.kind = app::ext::ExtServerBody::Kind::Json;
    call.body.json = OJson{{"n", 1}};
    auto reply = server_call(*state, call, [](const std::string&, const OJson&) -> app::ext::BridgeResult<void> { return {}; });
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 201);
    const auto calls = OJson::parse(service().call("GET", "/__test/ext/x")->body);
    std::vector<std::string> order;
    for (const auto& [name, value] : calls.back()["headers"].items())
        for (const char* ours : {"Authorization", "X-Vl-Confirm", "X-Vl-Background", "Content-Type"})
            if (name == ours) order.push_back(name);
    EXPECT_EQ(order, (std::vector<std::string>{"Authorization", "X-Vl-Confirm", "X-Vl-Background", "Content-Type"}));
}

// A page's flood: `calls` calls dispatched where the page's calls are (on a worker of the
// application's runtime), then a trivial job posted to the blocking pool behind all of them. The
// calls' answers, and how long after the flood began the job ran (none within 30 s).
struct Flood {
    std::vector<core::ctx::Pending<app::ext::BridgeOutcome>> answers;
    std::optional<std::chrono::steady_clock::duration> job_ran_after;
};
Flood flood(app::lib::App& app, std::size_t calls,
            const std::function<void(app::ext::BridgeDone)>& dispatch) {
    Flood f;
    const auto began = std::chrono::steady_clock::now();
    auto rt = app.runtime();
    auto dispatched = std::make_shared<std::promise<void>>();
    boost::asio::post(rt.io(), [&f, calls, &dispatch, dispatched] {
        for (std::size_t i = 0; i < calls; ++i) {
            app::ext::BridgeDone done;
            f.answers.push_back(done.pending());
            dispatch(std::move(done));
        }
        dispatched->set_value();
    });
    // However it ends, the loop is over when this returns: it reads `f` and `dispatch`.
    dispatched->get_future().wait();
    auto ran = std::make_shared<std::promise<std::chrono::steady_clock::time_point>>();
    auto ran_at = ran->get_future();
    if (!rt.blocking().post([ran] { ran->set_value(std::chrono::steady_clock::now()); })) return f;
    if (ran_at.wait_for(std::chrono::seconds(30)) == std::future_status::ready) f.job_ran_after = ran_at.get() - began;
    return f;
}

// The answers that came "busy" with `message`; every other answer that came is an error too.
std::size_t busy_answers(Flood& f, const std::string& message) {
    std::size_t busy = 0;
    for (auto& a : f.answers) {
        if (!a.is_ready()) continue;
        const auto joined = a.join();
        if (!joined || *joined) {
            ADD_FAILURE() << "an answer other than busy came";
            continue;
        }
        EXPECT_EQ(joined->error().code, "busy");
        EXPECT_EQ(joined->error().message, message);
        busy += joined->error().code == "busy";
    }
    return busy;
}

// The service holds an extension's calls and answers none of them: the extension holds only its
// share of the blocking pool, the calls past it are answered "busy" at once, and a job posted to the
// pool after the whole flood runs while the held calls still wait. Once the service answers, the
// held calls go through and every place is free again.
TEST_F(BridgeTest, HeldServerCallsHoldOnlyTheirShareOfThePool) {
    auto hold = [&](bool on) {
        ASSERT_TRUE(service().call("POST", "/__test/ext/x-hold", OJson{{"hold", on}}.dump()));
    };
    hold(true);
    struct LiftFirst {
        std::function<void(bool)> hold;
        ~LiftFirst() { hold(false); }  // however the case ends, the held calls end
    } lift_first{hold};
    const auto entry = app::ext::ext_find_install(*state, "acme.bridge");
    ASSERT_TRUE(entry);
    constexpr std::size_t calls = 72;  // more than the pool's 64 threads
    auto f = flood(harness->app(), calls, [&](app::ext::BridgeDone done) {
        app::ext::ext_service_method(harness->app(), {OJson{{"path", "me"}}, "acme.bridge", "server", false, "main"},
                                     *entry, std::move(done));
    });
    EXPECT_TRUE(f.job_ran_after) << "the held calls hold every thread of the pool";
    const auto held = service().call("GET", "/__test/ext/x-held?count=" +
                                                std::to_string(app::ext::k_server_calls_per_extension) + "&waitMs=20000");
    ASSERT_TRUE(held);
    EXPECT_EQ(nlohmann::json::parse(held->body)["held"], app::ext::k_server_calls_per_extension);
    EXPECT_EQ(busy_answers(f, "Bu uzantının çok sayıda sunucu çağrısı sürüyor; biri bitince yeniden dene"),
              calls - app::ext::k_server_calls_per_extension);

    hold(false);
    for (auto& a : f.answers) {
        ASSERT_TRUE(a.wait_for(std::chrono::seconds(30)));
        const auto joined = a.join();
        ASSERT_TRUE(joined);
        if (*joined) {
            EXPECT_EQ((**joined)["status"], 200) << (**joined).dump();
        }
    }
    // Every place was given back: the page's call goes through.
    expect_call(ext_call("acme.bridge", "server", OJson{{"path", "me"}}), true,
                R"({"status":200,"body":{"id":41}})", "after the flood");
}

// A companion extension's programs.status asks the store at the service: a store slow to answer
// holds only the extension's share of the pool, the same places its server calls take.
TEST_F(BridgeTest, ASlowStoreHoldsOnlyTheCompanionsShareOfThePool) {
    ASSERT_EQ(call("program_init", OJson{{"api", service().base_url() + "/api"}}).json, "null");
    constexpr int silent_ms = 15000;
    const OJson widget = {{"kind", "extension"}, {"extensionId", "acme.bridge"}, {"widgetId", "main"}};
    ASSERT_TRUE(service().call("POST", "/__test/programs",
                               OJson{{"store", {{"dev.tool", {{"body", {{"widget", widget}}}, {"silentMs", silent_ms}}}}}}
                                   .dump()));
    auto entry = app::ext::ext_find_install(*state, "acme.bridge");
    ASSERT_TRUE(entry && entry->manifest);
    entry->manifest->companion_of = "dev.tool";
    constexpr std::size_t calls = 72;  // more than the pool's 64 threads
    auto f = flood(harness->app(), calls, [&](app::ext::BridgeDone done) {
        app::ext::ext_programs_method(harness->app(), {OJson::object(), "acme.bridge", "programs.status", false, "main"},
                                      *entry, std::move(done));
    });
    ASSERT_TRUE(f.job_ran_after);
    EXPECT_LT(*f.job_ran_after, std::chrono::milliseconds(silent_ms) * 2 / 3)
        << "the calls waiting on the store hold every thread of the pool";
    EXPECT_EQ(busy_answers(f, "Bu uzantının çok sayıda sunucu çağrısı sürüyor; biri bitince yeniden dene"),
              calls - app::ext::k_server_calls_per_extension);
    std::size_t answered = 0;
    for (auto& a : f.answers) {
        ASSERT_TRUE(a.wait_for(std::chrono::seconds(60)));
        const auto joined = a.join();
        ASSERT_TRUE(joined);
        if (!*joined) continue;
        EXPECT_EQ((**joined).dump(), R"({"installed":false,"version":null,"platform":null})");
        ++answered;
    }
    EXPECT_EQ(answered, app::ext::k_server_calls_per_extension);
}

}  // namespace service_test
}  // namespace velorn::test_ext_bridge
