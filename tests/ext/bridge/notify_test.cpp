#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "app/src/ext/bridge/methods/notify.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "app/src/ext/runtime/notify_limit.hpp"
#include "core/src/net/service_http.hpp"
#include "tests/support/bridge_fixture.hpp"

namespace velorn::test_ext_bridge {
namespace notify_test {

class Notify : public BridgeTest {
  protected:
    // Waits until the extension's question is pending (the event went out).
    bool question_waiting(const std::string& ext_id) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(state->mutex);
                if (state->pending_notify_asks.contains(ext_id)) return true;
            }
            std::this_thread::yield();
        }
        return false;
    }
    std::future<test::CallAnswer> notify_later(const std::string& title) {
        return std::async(std::launch::async, [this, title] {
            return ext_call("acme.bridge", "notify", OJson{{"title", title}, {"body", "gövde"}});
        });
    }
    nlohmann::json patches() { return nlohmann::json::parse(service().call("GET", "/__test/ext/patches")->body); }
    void script(const std::string& path, int status, const OJson& body) {
        ASSERT_TRUE(service().call("POST", "/__test/ext/x",
                                   OJson{{"path", path}, {"status", status}, {"body", body.dump()}}.dump()));
    }
    std::future<test::CallAnswer> server_later(const std::string& path) {
        return std::async(std::launch::async, [this, path] {
            return ext_call("acme.bridge", "server", OJson{{"method", "POST"}, {"path", path}});
        });
    }
    // The payload of question number `n` (from 1) once it is out (its answer is then awaited).
    std::string question(std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto asked = harness->shell().emitted_named("ext:notify-limit");
            if (asked.size() >= n) return asked[n - 1].payload;
            std::this_thread::yield();
        }
        return "";
    }
    std::size_t calls_to(const std::string& path) {
        std::size_t n = 0;
        for (const auto& c : nlohmann::json::parse(service().call("GET", "/__test/ext/x")->body)) n += c["path"] == path;
        return n;
    }
};

TEST_F(Notify, TheServiceLimitIsAskedOncePerCall) {
    // No limit given: 3; only the non-negative integers of the options; the texts as they came.
    script("boards", 428, OJson{{"error", "notify_limit_reached"}, {"options", {5, "x", -1, 10}},
                               {"tr", "Sınır <b>doldu</b>"}, {"en", {{"text", "Limit"}}}});
    script("boards", 201, OJson{{"id", 7}});
    auto raised = server_later("boards");
    ASSERT_EQ(question(1),
              R"({"extId":"acme.bridge","name":"Bridge Test","limit":3,"options":[5,10],"tr":"Sınır <b>doldu</b>","en":{"text":"Limit"},"askId":1})");
    ASSERT_EQ(call("ext_notify_limit_answer", OJson{{"extId", "acme.bridge"}, {"value", 10}}).json, "null");
    EXPECT_EQ(raised.get().json, R"({"status":201,"body":{"id":7}})");
    EXPECT_EQ(patches().back()["body"], nlohmann::json({{"notifyPerMinute", 10}}));
    EXPECT_EQ(calls_to("boards"), 2u);

    // The limit by its low 32 bits; a second limit answer of the same call is its answer, unasked.
    script("boards", 428, OJson{{"error", "notify_limit_reached"}, {"limit", 4294967302ull}, {"options", {20}}});
    script("boards", 428, OJson{{"error", "notify_limit_reached"}, {"limit", 20}, {"options", {30}}});
    auto again = server_later("boards");
    ASSERT_EQ(question(2), R"({"extId":"acme.bridge","name":"Bridge Test","limit":6,"options":[20],"tr":null,"en":null,"askId":2})");
    call("ext_notify_limit_answer", OJson{{"extId", "acme.bridge"}, {"value", 20}});
    EXPECT_EQ(again.get().json, R"({"code":"notify_limit_reached","message":"HTTP 428"})");
    EXPECT_EQ(harness->shell().emitted_named("ext:notify-limit").size(), 2u);
    EXPECT_EQ(calls_to("boards"), 4u);

    // A question that fails is the call's failure: nothing is sent again.
    script("boards", 428, OJson{{"error", "notify_limit_reached"}, {"limit", -2}, {"options", "5"}});
    auto refused = server_later("boards");
    ASSERT_EQ(question(3), R"({"extId":"acme.bridge","name":"Bridge Test","limit":3,"options":[],"tr":null,"en":null,"askId":3})");
    call("ext_notify_limit_answer", OJson{{"extId", "acme.bridge"}, {"value", 5}});
    EXPECT_EQ(refused.get().json, R"j({"code":"notify_limit","message":"Bildirim sınırı: dakikada en çok 3"})j");
    EXPECT_EQ(calls_to("boards"), 5u);
}

TEST_F(Notify, BudgetAndTheQuestion) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ext_call("acme.bridge", "notify", OJson{{"title", "t"}}).json, "null");
    const auto shown = harness->shell().notifications();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].first, "Bridge Test \xC2\xB7 t");
    EXPECT_EQ(ext_call("acme.plain", "notify", OJson{{"title", "t"}}).json,
              R"j({"code":"permission_required","message":"Bu işlem için notifications izni gerekli","permission":"notifications"})j");

    // The fourth asks the user; a second asker meanwhile is refused at once.
    auto fourth = notify_later("dördüncü");
    ASSERT_TRUE(question_waiting("acme.bridge"));
    EXPECT_EQ(ext_call("acme.bridge", "notify", OJson{{"title", "x"}}).json,
              R"j({"code":"notify_limit","message":"Bildirim sınırı: dakikada en çok 3"})j");
    const auto asked = harness->shell().emitted_named("ext:notify-limit");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].payload, R"({"extId":"acme.bridge","name":"Bridge Test","limit":3,"options":[5,10,20,30],"tr":null,"en":null,"askId":1})");
    ASSERT_EQ(call("ext_notify_limit_answer", OJson{{"extId", "acme.bridge"}, {"value", 10}}).json, "null");
    EXPECT_EQ(fourth.get().json, "null");
    EXPECT_EQ(harness->shell().notifications().back().second, "gövde");
    EXPECT_EQ(harness->shell().emitted_named("ext:notify-limit-done").size(), 1u);
    EXPECT_EQ(harness->shell().emitted_named("ext:notify-limit-done")[0].payload, R"({"extId":"acme.bridge","askId":1})");
    EXPECT_EQ(patches().back()["body"], nlohmann::json({{"notifyPerMinute", 10}}));
    {
        std::lock_guard lock(state->mutex);
        EXPECT_EQ(state->registry.at("acme.bridge").notify_per_minute, 10u);
    }
    // A repeated answer finds no question.
    EXPECT_EQ(call("ext_notify_limit_answer", OJson{{"extId", "acme.bridge"}, {"value", 10}}).json, "null");
}

// Notifications sent at the same moment are counted one at a time: with room for 30 in the minute
// (no higher limit left to offer, so one past it is refused at once), each burst from many threads
// shows exactly 30 and refuses every other one with the limit's own error.
TEST_F(Notify, ABurstAtTheSameMomentPassesTheLimitByNone) {
    constexpr std::uint32_t limit = 30;
    constexpr int callers = 96;
    constexpr int bursts = 20;
    {
        std::lock_guard lock(state->mutex);
        state->registry.at("acme.bridge").notify_per_minute = limit;
    }
    const auto entry = app::ext::ext_find_install(*state, "acme.bridge");
    ASSERT_TRUE(entry);
    for (int burst = 0; burst < bursts; ++burst) {
        SCOPED_TRACE("burst " + std::to_string(burst));
        {
            std::lock_guard lock(state->mutex);
            state->notify_times.erase("acme.bridge");  // a new minute
        }
        std::latch together(callers);
        std::vector<core::ctx::Pending<app::ext::BridgeOutcome>> answers;
        std::vector<std::thread> threads;
        for (int i = 0; i < callers; ++i) {
            app::ext::BridgeDone done;
            answers.push_back(done.pending());
            threads.emplace_back([&, done = std::move(done)]() mutable {
                const app::ext::BridgeCall call{OJson{{"title", "t"}}, "acme.bridge", "notify", false, "main"};
                together.arrive_and_wait();
                app::ext::ext_notify_method(harness->app(), call, *entry, std::move(done));
            });
        }
        for (auto& t : threads) t.join();
        int shown = 0;
        int refused = 0;
        for (const auto& a : answers) {
            ASSERT_TRUE(a.is_ready());  // nobody was asked: every answer came at once
            const auto joined = a.join();
            ASSERT_TRUE(joined);
            if (*joined) {
                ++shown;
                continue;
            }
            EXPECT_EQ(joined->error().code, "notify_limit");
            EXPECT_EQ(joined->error().message, "Bildirim sınırı: dakikada en çok 30");
            ++refused;
        }
        EXPECT_EQ(shown, static_cast<int>(limit));
        EXPECT_EQ(refused, callers - static_cast<int>(limit));
        EXPECT_EQ(app::ext::ext_recent_notifications(*state, "acme.bridge"), limit);
    }
    EXPECT_EQ(harness->shell().notifications().size(), std::size_t{limit} * bursts);
    EXPECT_TRUE(harness->shell().emitted_named("ext:notify-limit").empty());
}

// The title follows the extension's name, which says whose the notification is: nothing in the title
// may add a line under it or hide or reverse characters, and the body keeps its own lines only.
TEST_F(Notify, TheTitleCannotForgeAnotherLineAndTheBodyHidesNothing) {
    struct Case {
        std::string title, body;
        std::string shown_title, shown_body;
    };
    const std::string x100(100, 'x');
    const Case cases[] = {
        {"Yeni ileti\nVelorn: oturumunuz bitti", "satır 1\nsatır 2",
         "Bridge Test \xC2\xB7 Yeni ileti<U+000A>Velorn: oturumunuz bitti", "satır 1\nsatır 2"},
        {"fatura\u202Efdp.exe", "\u2066gizli\u200B\u2069 <b>kalın</b>",
         "Bridge Test \xC2\xB7 fatura<U+202E>fdp.exe", "<U+2066>gizli<U+200B><U+2069> <b>kalın</b>"},
        {x100 + "y", std::string(600, 'z'), "Bridge Test \xC2\xB7 " + x100 + "\u2026", std::string(500, 'z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown_title);
        const std::size_t before = harness->shell().notifications().size();
        {
            std::lock_guard lock(state->mutex);
            state->registry["acme.bridge"].notify_per_minute = 30;
        }
        EXPECT_EQ(ext_call("acme.bridge", "notify", OJson{{"title", c.title}, {"body", c.body}}).json, "null");
        const auto shown = harness->shell().notifications();
        ASSERT_EQ(shown.size(), before + 1);
        EXPECT_EQ(shown.back().first, c.shown_title);
        EXPECT_EQ(shown.back().second, c.shown_body);
    }
}

TEST_F(Notify, RefusedQuestionsMuteAndTimeOutsLeaveNothingPending) {
    for (int i = 0; i < 3; ++i) ext_call("acme.bridge", "notify", OJson{{"title", "t"}});
    // An answer outside the offer changes nothing at the service.
    auto odd = notify_later("x");
    ASSERT_TRUE(question_waiting("acme.bridge"));
    call("ext_notify_limit_answer", OJson{{"extId", "acme.bridge"}, {"value", 7}});
    EXPECT_EQ(odd.get().json, R"j({"code":"notify_limit","message":"Bildirim sınırı: dakikada en çok 3"})j");
    EXPECT_TRUE(patches().empty());

    // No answer in time: the question goes, so the next one can be asked.
    auto http = core::net::service_http_client();
    ASSERT_TRUE(http);
    auto timed_out = app::ext::ext_notify_limit_ask(harness->app(), *state, **http, "acme.bridge", 3, {5},
                                                    std::nullopt, std::nullopt, std::chrono::milliseconds(20));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().code, "notify_limit");
    {
        std::lock_guard lock(state->mutex);
        EXPECT_FALSE(state->pending_notify_asks.contains("acme.bridge"));
    }

    // "Stop asking": muted for a day, told to the service.
    auto stop = notify_later("x");
    ASSERT_TRUE(question_waiting("acme.bridge"));
    call("ext_notify_limit_answer", OJson{{"extId", "acme.bridge"}, {"value", nullptr}});
    EXPECT_EQ(stop.get().json, R"j({"code":"notify_limit","message":"Bildirim sınırı: dakikada en çok 3"})j");
    EXPECT_EQ(patches().back()["body"], nlohmann::json({{"notifyAskMute", true}}));
    const auto events = harness->shell().emitted_named("ext:notify-limit").size();
    EXPECT_EQ(ext_call("acme.bridge", "notify", OJson{{"title", "x"}}).json,
              R"j({"code":"notify_limit","message":"Bildirim sınırı: dakikada en çok 3"})j");
    EXPECT_EQ(harness->shell().emitted_named("ext:notify-limit").size(), events);  // not asked again
    EXPECT_EQ(harness->shell().notifications().size(), 3u);
}

// The new limit's save waits as long as every extension call to the service: the runtime's one wait,
// short here, so that a save the service holds past it fails the ask as unreachable well before a
// wait of its own would have, and the limit stays.
TEST_F(Notify, TheSaveOfTheNewLimitWaitsAsLongAsTheCalls) {
    const auto hold = [this](bool on) {
        ASSERT_TRUE(service().call("POST", "/__test/ext/patch-hold", OJson{{"hold", on}}.dump()));
    };
    struct Lift {
        std::function<void(bool)> hold;
        ~Lift() { hold(false); }
    } lift{hold};
    hold(true);
    std::uint32_t before = 0;
    {
        std::lock_guard lock(state->mutex);
        before = state->registry["acme.bridge"].notify_per_minute;
    }
    auto http = core::net::service_http_client();
    ASSERT_TRUE(http);
    auto asked = std::async(std::launch::async, [&] {
        return app::ext::ext_notify_limit_ask(harness->app(), *state, **http, "acme.bridge", 3, {5, 10}, std::nullopt,
                                              std::nullopt);
    });
    ASSERT_TRUE(question_waiting("acme.bridge"));
    state->service_wait = std::chrono::seconds(1);  // read by the save, made after the answer below
    call("ext_notify_limit_answer", OJson{{"extId", "acme.bridge"}, {"value", 5}});
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto saved = asked.get();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, "network") << saved.error().message;
    // It was the held save that ran out.
    const auto patches = nlohmann::json::parse(service().call("GET", "/__test/ext/patches")->body);
    ASSERT_FALSE(patches.empty());
    EXPECT_EQ(patches.back()["body"], nlohmann::json::parse(R"({"notifyPerMinute":5})"));
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->registry["acme.bridge"].notify_per_minute, before);
}

}  // namespace notify_test
}  // namespace velorn::test_ext_bridge
