#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/src/ext/bridge/dispatch.hpp"
#include "app/src/ext/mod/local_state.hpp"
#include "app/src/ext/runtime/confirm.hpp"
#include "app/src/ext/runtime/server_call.hpp"
#include "core/src/net/service_http.hpp"
#include "tests/support/bridge_fixture.hpp"
#include "tests/support/peer_injection.hpp"

namespace velorn::test_ext_bridge {
namespace confirm_test {

class Confirm : public BridgeTest {
  protected:
    void script(const std::string& path, int status, const OJson& body, const std::string& confirm = "") {
        ASSERT_TRUE(service().call("POST", "/__test/ext/x",
                                   OJson{{"path", path}, {"status", status}, {"body", body.dump()}, {"confirm", confirm}}
                                       .dump()));
    }
    bool waiting(const std::string& id, std::size_t askers_before) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(state->mutex);
                if (state->pending_confirms.contains("acme.bridge\n" + id) &&
                    harness->shell().emitted_named("ext:confirm").size() > askers_before)
                    return true;
            }
            std::this_thread::yield();
        }
        return false;
    }
    std::future<test::CallAnswer> later(const std::string& path) {
        return std::async(std::launch::async,
                          [this, path] { return ext_call("acme.bridge", "server", OJson{{"path", path}}); });
    }
    test::CallAnswer answer(const std::string& id, const OJson& mode) {
        return call("ext_confirm_answer", OJson{{"confirmationId", id}, {"mode", mode}});
    }
    nlohmann::json decisions() {
        return nlohmann::json::parse(service().call("GET", "/__test/ext/confirmations")->body);
    }
};

TEST(ConfirmRules, IdsModesAndWaits) {
    EXPECT_TRUE(app::ext::confirmation_id_ok(std::string(100, 'a')));
    for (const std::string& bad : {std::string(101, 'a'), std::string(), std::string("a.b"), std::string("a b"),
                                  std::string("\xc3\xa7")})
        EXPECT_FALSE(app::ext::confirmation_id_ok(bad)) << bad;
    for (const char* mode : {"once", "15m", "1h", "1d", "2d", "7d"}) EXPECT_TRUE(app::ext::confirm_mode_ok(mode));
    for (const char* mode : {"Once", "", "7D", "30d"}) EXPECT_FALSE(app::ext::confirm_mode_ok(mode)) << mode;
    using std::chrono::seconds;
    const std::pair<OJson, seconds> waits[] = {{30, seconds(30)},   {0, seconds(0)},    {119, seconds(119)},
                                               {120, seconds(120)}, {600, seconds(120)}, {1.5, seconds(120)},
                                               {-5, seconds(120)},  {nullptr, seconds(120)}, {"30", seconds(120)}};
    for (const auto& [value, wait] : waits)
        EXPECT_EQ(app::ext::confirm_wait_of(OJson{{"expiresIn", value}}), wait) << value.dump();
}

TEST_F(Confirm, ApprovalIsReportedAndTheRequestRepeatedOnce) {
    const OJson asked = {{"error", "confirmation_required"}, {"confirmationId", "c-1"}, {"scope", "share.public"},
                         {"tr", "Herkese açık bağlantı"}, {"modes", {"once", "7d"}}, {"expiresIn", 30}};
    script("share/link", 428, asked);
    script("share/link", 201, OJson{{"url", "https://x"}}, "c-1");
    auto pending = later("share/link");
    ASSERT_TRUE(waiting("c-1", 0));
    EXPECT_EQ(harness->shell().emitted_named("ext:confirm").back().payload,
              R"({"extId":"acme.bridge","name":"Bridge Test","ownerName":null,"confirmationId":"c-1","askId":1,"scope":"share.public","detail":null,"tr":"Herkese açık bağlantı","en":null,"modes":["once","7d"],"expiresIn":30})");
    // A mode off the list fails only the answer: the question stays open.
    EXPECT_EQ(answer("c-1", "Once").json, R"("geçersiz kip")");
    ASSERT_TRUE(waiting("c-1", 0));
    EXPECT_TRUE(answer("c-1", "7d").resolved);
    const auto result = pending.get();
    EXPECT_TRUE(result.resolved) << result.json;
    EXPECT_EQ(result.json, R"({"status":201,"body":{"url":"https://x"}})");
    EXPECT_EQ(decisions().back(), nlohmann::json::parse(R"({"id":"c-1","body":{"approve":true,"mode":"7d"}})"));
    const auto calls = nlohmann::json::parse(service().call("GET", "/__test/ext/x")->body);
    EXPECT_EQ(calls.back()["headers"]["X-Vl-Confirm"], "c-1");
    EXPECT_EQ(harness->shell().emitted_named("ext:confirm-done").back().payload,
              R"({"confirmationId":"c-1","extId":"acme.bridge","askId":1})");

    // A repeated request that meets a second confirmation answer is not asked about again.
    const auto asked_before = harness->shell().emitted_named("ext:confirm").size();
    script("share/link", 428, OJson{{"error", "confirmation_required"}, {"confirmationId", "c-2"}});
    script("share/link", 428, OJson{{"error", "confirmation_required"}, {"confirmationId", "c-3"}}, "c-2");
    auto again = later("share/link");
    ASSERT_TRUE(waiting("c-2", asked_before));
    EXPECT_TRUE(answer("c-2", "once").resolved);
    EXPECT_EQ(again.get().json, R"({"code":"confirmation_required","message":"HTTP 428"})");
    EXPECT_EQ(harness->shell().emitted_named("ext:confirm").size(), asked_before + 1);
}

TEST_F(Confirm, RefusalsTimeOutsAndBadAnswers) {
    // A refusal reaches the service before the call is released.
    script("a", 428, OJson{{"error", "confirmation_required"}, {"confirmationId", "r-1"}, {"scope", "share.public"}});
    auto refused = later("a");
    ASSERT_TRUE(waiting("r-1", 0));
    EXPECT_TRUE(answer("r-1", nullptr).resolved);
    EXPECT_EQ(refused.get().json,
              R"j({"code":"permission_denied","message":"Kullanıcı reddetti","permission":"share.public"})j");
    EXPECT_EQ(decisions().back(), nlohmann::json::parse(R"({"id":"r-1","body":{"approve":false}})"));
    // A late second answer changes nothing here but still reports a refusal.
    EXPECT_TRUE(answer("r-1", nullptr).resolved);
    EXPECT_EQ(decisions().size(), 2u);

    // expiresIn 0: refused at once, and both events still go out.
    const auto done_before = harness->shell().emitted_named("ext:confirm-done").size();
    script("b", 428, OJson{{"error", "confirmation_required"}, {"confirmationId", "z"}, {"expiresIn", 0}});
    EXPECT_EQ(ext_call("acme.bridge", "server", OJson{{"path", "b"}}).json,
              R"j({"code":"permission_denied","message":"Kullanıcı reddetti"})j");
    EXPECT_EQ(harness->shell().emitted_named("ext:confirm-done").size(), done_before + 1);

    for (const OJson& id : {OJson(std::string(101, 'x')), OJson(""), OJson("a/b"), OJson(7)}) {
        script("c", 428, OJson{{"error", "confirmation_required"}, {"confirmationId", id}});
        EXPECT_EQ(ext_call("acme.bridge", "server", OJson{{"path", "c"}}).json,
                  R"j({"code":"error","message":"geçersiz onay kimliği"})j")
            << id.dump();
    }
    // The background is never asked.
    script("d", 428, OJson{{"error", "confirmation_required_background"}, {"scope", "share.public"}, {"message", ""}});
    auto bg = app::ext::ext_background_call(harness->app(), "acme.bridge", "server", OJson{{"path", "d"}}).join();
    ASSERT_TRUE(bg && !*bg);
    EXPECT_EQ((*bg).error().to_json().dump(),
              R"j({"code":"confirmation_required_background","message":"","permission":"share.public"})j");

    // The service refuses the approval itself.
    ASSERT_TRUE(service().call("POST", "/__test/ext/confirm-status", OJson{{"status", 403}}.dump()));
    script("e", 428, OJson{{"error", "confirmation_required"}, {"confirmationId", "e-1"}});
    auto denied = later("e");
    ASSERT_TRUE(waiting("e-1", 0));
    EXPECT_TRUE(answer("e-1", "once").resolved);
    EXPECT_EQ(denied.get().json, R"j({"code":"permission_denied","message":"onay kabul edilmedi"})j");
}

TEST_F(Confirm, ASecondWaiterForOneIdOutlivesTheFirst) {
    script("one", 428, OJson{{"error", "confirmation_required"}, {"confirmationId", "same"}});
    script("two", 428, OJson{{"error", "confirmation_required"}, {"confirmationId", "same"}});
    script("two", 200, OJson{{"ok", 1}}, "same");
    auto first = later("one");
    ASSERT_TRUE(waiting("same", 0));
    auto second = later("two");
    // The first ends refused when the second takes the id over; the second still waits.
    EXPECT_EQ(first.get().json, R"j({"code":"permission_denied","message":"Kullanıcı reddetti"})j");
    ASSERT_TRUE(waiting("same", 1));
    EXPECT_TRUE(answer("same", "1h").resolved);
    EXPECT_EQ(second.get().json, R"({"status":200,"body":{"ok":1}})");
    EXPECT_EQ(harness->shell().emitted_named("ext:confirm-done").size(), 2u);
}

// An answer names its ask: one for a waiter that has been replaced, or for another extension's
// question of the same id, leaves the waiting one alone; each waiter's "-done" names its own ask.
TEST_F(Confirm, AnAnswerForAReplacedAskLeavesTheNewOne) {
    script("one", 428, OJson{{"error", "confirmation_required"}, {"confirmationId", "same"}});
    script("two", 428, OJson{{"error", "confirmation_required"}, {"confirmationId", "same"}});
    script("two", 200, OJson{{"ok", 2}}, "same");
    auto first = later("one");
    ASSERT_TRUE(waiting("same", 0));
    auto second = later("two");
    EXPECT_EQ(first.get().json, R"j({"code":"permission_denied","message":"Kullanıcı reddetti"})j");
    ASSERT_TRUE(waiting("same", 1));
    const auto asked = harness->shell().emitted_named("ext:confirm");
    const auto old_ask = nlohmann::json::parse(asked[0].payload)["askId"];
    const auto new_ask = nlohmann::json::parse(asked[1].payload)["askId"];
    ASSERT_NE(old_ask, new_ask);
    EXPECT_EQ(nlohmann::json::parse(harness->shell().emitted_named("ext:confirm-done").at(0).payload)["askId"], old_ask);
    const auto decided = decisions().size();
    for (const OJson& late : {OJson{{"confirmationId", "same"}, {"mode", "1h"}, {"extId", "acme.bridge"}, {"askId", old_ask}},
                              OJson{{"confirmationId", "same"}, {"mode", nullptr}, {"askId", old_ask}},
                              OJson{{"confirmationId", "same"}, {"mode", "1h"}, {"extId", "acme.other"}}}) {
        SCOPED_TRACE(late.dump());
        EXPECT_TRUE(call("ext_confirm_answer", late).resolved);
        ASSERT_TRUE(waiting("same", 1));
    }
    EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(decisions().size(), decided);
    EXPECT_TRUE(call("ext_confirm_answer",
                     OJson{{"confirmationId", "same"}, {"mode", "1h"}, {"extId", "acme.bridge"}, {"askId", new_ask}})
                    .resolved);
    EXPECT_EQ(second.get().json, R"({"status":200,"body":{"ok":2}})");
    EXPECT_EQ(nlohmann::json::parse(harness->shell().emitted_named("ext:confirm-done").back().payload)["askId"], new_ask);
}

// Once the application quits, its questions were released: a confirmation asked later is refused at
// once and shows nothing, instead of holding the exit until it times out.
TEST_F(Confirm, NoQuestionIsAskedOnceTheApplicationQuits) {
    app::ext::ext_end_questions(*state);
    script("q", 428, OJson{{"error", "confirmation_required"}, {"confirmationId", "q-1"}, {"expiresIn", 1}});
    const auto shown = harness->shell().emitted_named("ext:confirm").size();
    EXPECT_EQ(ext_call("acme.bridge", "server", OJson{{"path", "q"}}).json,
              R"j({"code":"permission_denied","message":"Kullanıcı reddetti"})j");
    EXPECT_EQ(harness->shell().emitted_named("ext:confirm").size(), shown);
}

// While a peer's input is injected here, the pointer and keys are the peer's: an approval is held (the
// question stays open), a refusal still counts; once the injection ends the user's approval is taken.
TEST_F(Confirm, ApprovalsWaitWhileAPeerDrivesTheInput) {
    script("k", 428, OJson{{"error", "confirmation_required"}, {"confirmationId", "k-1"}});
    script("k", 200, OJson{{"ok", 1}}, "k-1");
    auto pending = later("k");
    ASSERT_TRUE(waiting("k-1", 0));
    auto injecting = velorn::test::start_peer_injection();
    ASSERT_TRUE(injecting) << injecting.error().text();
    const auto held = answer("k-1", "once");
    EXPECT_FALSE(held.resolved);
    EXPECT_EQ(held.json, R"("remote_input")");
    ASSERT_TRUE(waiting("k-1", 0));
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    script("r", 428, OJson{{"error", "confirmation_required"}, {"confirmationId", "r-2"}});
    auto refused = later("r");
    ASSERT_TRUE(waiting("r-2", 1));
    EXPECT_TRUE(answer("r-2", nullptr).resolved);
    EXPECT_EQ(refused.get().json, R"j({"code":"permission_denied","message":"Kullanıcı reddetti"})j");
    injecting->finish();
    EXPECT_TRUE(answer("k-1", "once").resolved);
    EXPECT_EQ(pending.get().json, R"({"status":200,"body":{"ok":1}})");
}

// The access token's request and the approval's report wait as long as every extension call to the
// service: the runtime's one wait (120 s), short here, so that one the service holds past it fails the
// call as unreachable well before a wait of its own would have.
TEST_F(Confirm, TokenAndApprovalRequestsWaitAsLongAsTheCalls) {
    EXPECT_EQ(app::ext::ExtState(".").service_wait, std::chrono::seconds(120));
    struct Clear {
        const test::StandInService& service;
        ~Clear() {
            service.release_delays();
            service.clear_faults();
        }
    } clear{service()};
    auto http = core::net::service_http_client();
    ASSERT_TRUE(http);
    auto server_call = [&] {
        return std::async(std::launch::async, [&] {
            app::ext::ExtServerCall c;
            c.ext_id = "acme.bridge";
            c.method = "POST";
            c.path = "share/link";
            return app::ext::ext_server_call(*state, **http, c,
                                             app::ext::ext_confirm_asker(harness->app(), *state, **http, c.ext_id),
                                             {});
        });
    };
    const auto short_wait = std::chrono::seconds(1);
    const auto well_before_their_own = std::chrono::seconds(20);

    // The token's request, held.
    service().set_faults(OJson::array({OJson{{"path", "/api/ext/v1/token"}, {"delayMs", 90000}, {"times", 1}}}));
    state->service_wait = short_wait;
    auto held_token = server_call();
    ASSERT_EQ(held_token.wait_for(well_before_their_own), std::future_status::ready);
    auto failed = held_token.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "network") << failed.error().message;
    state->service_wait = std::chrono::seconds(120);
    service().release_delays();
    service().clear_faults();

    // The approval's report, held: the wait is shortened once the question is up, so only the report
    // goes out under it.
    service().set_faults(
        OJson::array({OJson{{"path", "/api/ext/v1/confirmations/*"}, {"delayMs", 90000}, {"times", 1}}}));
    script("share/link", 428, OJson{{"error", "confirmation_required"}, {"confirmationId", "c-1"}});
    script("share/link", 201, OJson{{"url", "https://x"}}, "c-1");
    auto held_report = server_call();
    ASSERT_TRUE(waiting("c-1", 0));
    state->service_wait = short_wait;  // read by the report, made after the answer below
    EXPECT_TRUE(answer("c-1", "once").resolved);
    ASSERT_EQ(held_report.wait_for(well_before_their_own), std::future_status::ready);
    failed = held_report.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "network") << failed.error().message;
}

}  // namespace confirm_test
}  // namespace velorn::test_ext_bridge
