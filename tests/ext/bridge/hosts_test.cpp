#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "app/src/ext/bridge/perms.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "tests/support/bridge_fixture.hpp"
#include "tests/support/peer_injection.hpp"

namespace velorn::test_ext_bridge {
namespace hosts_test {

class Hosts : public BridgeTest {
  protected:
    bool question_waiting() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(state->mutex);
                if (state->pending_host_requests.contains("acme.hosts")) return true;
            }
            std::this_thread::yield();
        }
        return false;
    }
    std::future<test::CallAnswer> later(const std::string& host) {
        return std::async(std::launch::async,
                          [this, host] { return ext_call("acme.hosts", "net.requestHost", OJson{{"host", host}}); });
    }
};

TEST_F(Hosts, TheUserApprovesHostsForFetches) {
    const std::string no_hosts =
        R"j({"code":"permission_required","message":"Bu işlem için net.user izni gerekli","permission":"net.user"})j";
    EXPECT_EQ(ext_call("acme.hosts", "net.fetch", OJson{{"url", "https://api.example.com/"}}).json, no_hosts);
    EXPECT_EQ(ext_call("acme.plain", "net.requestHost", OJson{{"host", "api.example.com"}}).json, no_hosts);
    EXPECT_EQ(ext_call("acme.hosts", "net.requestHost", OJson{{"host", "127.0.0.1"}}).json,
              R"j({"code":"bad_request","message":"geçersiz alan adı (tam ad; IP, localhost, yerel ağ yok)"})j");

    auto declined = later("other.example.com");
    ASSERT_TRUE(question_waiting());
    call("ext_host_answer", OJson{{"extId", "acme.hosts"}, {"allow", false}});
    EXPECT_EQ(declined.get().json, "false");

    auto approved = later(" Api.Example.COM. ");
    ASSERT_TRUE(question_waiting());
    EXPECT_EQ(ext_call("acme.hosts", "net.requestHost", OJson{{"host", "x.example.com"}}).json,
              R"j({"code":"busy","message":"başka bir alan adı onayı bekleniyor"})j");
    EXPECT_EQ(harness->shell().emitted_named("ext:host-request").back().payload,
              R"({"extId":"acme.hosts","name":"Bridge Test","host":"api.example.com","askId":2})");
    call("ext_host_answer", OJson{{"extId", "acme.hosts"}, {"allow", true}});
    EXPECT_EQ(approved.get().json, "true");
    const auto patches = nlohmann::json::parse(service().call("GET", "/__test/ext/patches")->body);
    ASSERT_FALSE(patches.empty());
    EXPECT_EQ(patches.back()["id"], "acme.hosts");
    EXPECT_EQ(patches.back()["body"], nlohmann::json::parse(R"({"grants":{"net.user":{"hosts":["api.example.com"]}}})"));
    // Approved once: no second question, and fetches may go there now.
    const auto asked = harness->shell().emitted_named("ext:host-request").size();
    EXPECT_EQ(ext_call("acme.hosts", "net.requestHost", OJson{{"host", "api.example.com"}}).json, "true");
    EXPECT_EQ(harness->shell().emitted_named("ext:host-request").size(), asked);
    EXPECT_EQ(ext_call("acme.hosts", "net.fetch", OJson{{"url", "https://api.example.com:8443/"}}).json,
              R"j({"code":"net_error","message":"yalnız 443 bağlantı noktası"})j");
    EXPECT_EQ(harness->shell().emitted_named("ext:host-request-done").size(), 2u);
    EXPECT_EQ(harness->shell().emitted_named("ext:host-request-done").back().payload, R"({"extId":"acme.hosts","askId":2})");
}

// While a peer's input is injected here, approvals of every question are refused ("remote_input") and
// the question stays; refusals are taken. Once the injection ends, the user's approval counts.
TEST_F(Hosts, ApprovalsWaitWhileAPeerDrivesTheInput) {
    auto approved = later("api.example.com");
    ASSERT_TRUE(question_waiting());
    auto injecting = velorn::test::start_peer_injection();
    ASSERT_TRUE(injecting) << injecting.error().text();
    const struct {
        const char* command;
        OJson args;
        bool taken;
    } cases[] = {
        {"ext_host_answer", {{"extId", "acme.hosts"}, {"allow", true}}, false},
        {"ext_open_answer", {{"extId", "acme.other"}, {"allow", true}, {"remember", true}}, false},
        {"ext_notify_limit_answer", {{"extId", "acme.other"}, {"value", 60}}, false},
        {"ext_open_answer", {{"extId", "acme.other"}, {"allow", false}, {"remember", false}}, true},
        {"ext_notify_limit_answer", {{"extId", "acme.other"}, {"value", nullptr}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        const auto got = call(c.command, c.args);
        EXPECT_EQ(got.resolved, c.taken);
        EXPECT_EQ(got.json, c.taken ? "null" : R"("remote_input")");
    }
    ASSERT_TRUE(question_waiting());
    EXPECT_EQ(approved.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    injecting->finish();
    EXPECT_TRUE(call("ext_host_answer", OJson{{"extId", "acme.hosts"}, {"allow", true}}).resolved);
    EXPECT_EQ(approved.get().json, "true");
}

// A click on the first question that lands after a second one took its place names the first ask:
// it approves nothing.
TEST_F(Hosts, AnAnswerNamingAnEarlierAskApprovesNothing) {
    const auto ask_of = [this](std::size_t n) {
        while (harness->shell().emitted_named("ext:host-request").size() < n) std::this_thread::yield();
        return nlohmann::json::parse(harness->shell().emitted_named("ext:host-request").at(n - 1).payload)["askId"];
    };
    auto first = later("a.example.com");
    ASSERT_TRUE(question_waiting());
    const auto first_ask = ask_of(1);
    EXPECT_TRUE(call("ext_host_answer", OJson{{"extId", "acme.hosts"}, {"allow", false}, {"askId", first_ask}}).resolved);
    EXPECT_EQ(first.get().json, "false");
    auto second = later("b.example.com");
    ASSERT_TRUE(question_waiting());
    const auto second_ask = ask_of(2);
    ASSERT_NE(first_ask, second_ask);
    EXPECT_TRUE(call("ext_host_answer", OJson{{"extId", "acme.hosts"}, {"allow", true}, {"askId", first_ask}}).resolved);
    ASSERT_TRUE(question_waiting());
    EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_TRUE(call("ext_host_answer", OJson{{"extId", "acme.hosts"}, {"allow", true}, {"askId", second_ask}}).resolved);
    EXPECT_EQ(second.get().json, "true");
    const auto done = harness->shell().emitted_named("ext:host-request-done");
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(done[0].payload), nlohmann::json({{"extId", "acme.hosts"}, {"askId", first_ask}}));
    EXPECT_EQ(nlohmann::json::parse(done[1].payload), nlohmann::json({{"extId", "acme.hosts"}, {"askId", second_ask}}));
}

TEST_F(Hosts, AQuestionOfOneUserEndsWhenAnotherSignsIn) {
    const auto patches = [this] { return nlohmann::json::parse(service().call("GET", "/__test/ext/patches")->body).size(); };
    const auto before = patches();
    auto asked = later("api.example.com");
    ASSERT_TRUE(question_waiting());
    // Another user signs in with the same extension; whatever is answered now, the first user's question
    // grants nothing to the second user's install.
    ASSERT_NO_FATAL_FAILURE(sign_in_other_user());
    call("ext_host_answer", OJson{{"extId", "acme.hosts"}, {"allow", true}});
    EXPECT_EQ(asked.get().json, "false");
    EXPECT_EQ(patches(), before);
    EXPECT_TRUE(app::ext::ext_user_hosts(*app::ext::ext_find_install(*state, "acme.hosts")).empty());
}

TEST_F(Hosts, RevokeSavesTheRemainingListAndMirrorsIt) {
    {
        std::lock_guard lock(state->mutex);
        state->registry["acme.hosts"].grants["net.user"] = OJson{{"hosts", {"data.example", "keep.example"}}};
    }
    const auto patches = [this] {
        return nlohmann::json::parse(service().call("GET", "/__test/ext/patches")->body);
    };
    struct Row {
        std::string id, host, label;
        std::string answer;       // the resolved value or the rejection
        std::string saved_hosts;  // the list sent to the service; empty: nothing sent
    };
    for (const Row& r : std::vector<Row>{
             // Only the letters are lowered: no trimming, no dot removal.
             {"acme.hosts", "Data.Example", "main", "null", R"(["keep.example"])"},
             {"acme.hosts", " keep.example", "main", "null", R"(["keep.example"])"},
             {"acme.hosts", "keep.example.", "main", "null", R"(["keep.example"])"},
             {"acme.hosts", "KEEP.example", "main", "null", "[]"},
             // Neither the manifest switch nor the grant is checked: the member is written as an object.
             {"acme.plain", "data.example", "main", "null", "[]"},
             {"acme.gone", "data.example", "main", R"j({"code":"not_found","message":"uzantı yok"})j", ""},
             {"acme.hosts", "data.example", "pip-acme.hosts", R"("forbidden")", ""},
         }) {
        const auto sent = patches().size();
        const auto changed = harness->shell().emitted_named("ext:changed").size();
        const auto a = call("ext_host_revoke", OJson{{"extId", r.id}, {"host", r.host}}, r.label);
        EXPECT_EQ(a.json, r.answer) << r.id << " " << r.host;
        EXPECT_EQ(a.resolved, r.answer == "null") << r.host;
        const auto now = patches();
        if (r.saved_hosts.empty()) {
            EXPECT_EQ(now.size(), sent) << r.host;
            EXPECT_EQ(harness->shell().emitted_named("ext:changed").size(), changed) << r.host;
            continue;
        }
        ASSERT_EQ(now.size(), sent + 1) << r.host;
        EXPECT_EQ(now.back()["id"], r.id);
        EXPECT_EQ(now.back()["body"]["grants"]["net.user"],
                  nlohmann::json::parse(R"({"hosts":)" + r.saved_hosts + "}"))
            << r.host;
        const auto events = harness->shell().emitted_named("ext:changed");
        ASSERT_EQ(events.size(), changed + 1) << r.host;
        EXPECT_EQ(events.back().payload, "null");
        std::lock_guard lock(state->mutex);
        EXPECT_EQ(state->registry[r.id].grants["net.user"].dump(), R"({"hosts":)" + r.saved_hosts + "}")
            << r.host;
    }
    for (const std::string bad : {R"({"extId":"acme.hosts"})", R"({"extId":"acme.hosts","host":1})"})
        EXPECT_FALSE(harness->call("ext_host_revoke", bad, "main").resolved) << bad;
}

TEST_F(Hosts, ConcurrentChangesOfTheListAreBothKept) {
    {
        std::lock_guard lock(state->mutex);
        state->registry["acme.hosts"].grants["net.user"] = OJson{{"hosts", {"data.example", "keep.example"}}};
    }
    const auto hold = [this](bool on) {
        ASSERT_TRUE(service().call("POST", "/__test/ext/patch-hold", OJson{{"hold", on}}.dump()));
    };
    struct Lift {
        std::function<void(bool)> hold;
        ~Lift() { hold(false); }
    } lift{hold};
    hold(true);
    // The approval's save reaches the service and is kept there...
    auto added = later("new.example");
    ASSERT_TRUE(question_waiting());
    call("ext_host_answer", OJson{{"extId", "acme.hosts"}, {"allow", true}});
    ASSERT_EQ(nlohmann::json::parse(service().call("GET", "/__test/ext/patches-held?count=1&waitMs=20000")->body)["held"], 1);
    // ...while a revoke starts: it either waits its turn or sends a list of its own.
    auto revoked = std::async(std::launch::async, [this] {
        return call("ext_host_revoke", OJson{{"extId", "acme.hosts"}, {"host", "keep.example"}});
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            auto it = state->user_hosts_turns.find("41:acme.hosts");
            if (it != state->user_hosts_turns.end() && it->second.next - it->second.serving >= 2) break;
        }
        const auto held = nlohmann::json::parse(service().call("GET", "/__test/ext/patches-held?count=2&waitMs=50")->body);
        if (held["held"] == 2) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    hold(false);
    EXPECT_EQ(added.get().json, "true");
    EXPECT_EQ(revoked.get().json, "null");
    const auto patches = nlohmann::json::parse(service().call("GET", "/__test/ext/patches")->body);
    ASSERT_GE(patches.size(), 2u);
    EXPECT_EQ(patches.back()["body"]["grants"]["net.user"].dump(), R"({"hosts":["data.example","new.example"]})");
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->registry["acme.hosts"].grants["net.user"].dump(), R"({"hosts":["data.example","new.example"]})");
    EXPECT_TRUE(state->user_hosts_turns.empty());
}

// A change waiting its turn belongs to the user who asked for it: once another signs in it sends
// nothing, and the one under way leaves the new user's install alone.
TEST_F(Hosts, AChangeWaitingItsTurnEndsWhenAnotherUserSignsIn) {
    {
        std::lock_guard lock(state->mutex);
        state->registry["acme.hosts"].grants["net.user"] = OJson{{"hosts", {"data.example", "keep.example"}}};
    }
    const auto hold = [this](bool on) {
        ASSERT_TRUE(service().call("POST", "/__test/ext/patch-hold", OJson{{"hold", on}}.dump()));
    };
    struct Lift {
        std::function<void(bool)> hold;
        ~Lift() { hold(false); }
    } lift{hold};
    const auto patches = [this] { return nlohmann::json::parse(service().call("GET", "/__test/ext/patches")->body).size(); };
    const auto before = patches();
    hold(true);
    auto added = later("new.example");
    ASSERT_TRUE(question_waiting());
    call("ext_host_answer", OJson{{"extId", "acme.hosts"}, {"allow", true}});
    ASSERT_EQ(nlohmann::json::parse(service().call("GET", "/__test/ext/patches-held?count=1&waitMs=20000")->body)["held"], 1);
    auto revoked = std::async(std::launch::async, [this] {
        return call("ext_host_revoke", OJson{{"extId", "acme.hosts"}, {"host", "keep.example"}});
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            auto it = state->user_hosts_turns.find("41:acme.hosts");
            if (it != state->user_hosts_turns.end() && it->second.next - it->second.serving >= 2) break;
        }
        std::this_thread::yield();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    ASSERT_NO_FATAL_FAILURE(sign_in_other_user());
    const auto second_user_grants = [this] {
        std::lock_guard lock(state->mutex);
        return state->registry["acme.hosts"].grants.dump();
    };
    const auto grants_before = second_user_grants();
    hold(false);
    const auto gone = R"j({"code":"session_revoked","message":"Oturum sona erdi"})j";
    EXPECT_EQ(added.get().json, gone);
    EXPECT_EQ(revoked.get().json, gone);
    EXPECT_EQ(patches(), before + 1);
    EXPECT_EQ(second_user_grants(), grants_before);
    std::lock_guard lock(state->mutex);
    EXPECT_TRUE(state->user_hosts_turns.empty());
}

}  // namespace hosts_test
}  // namespace velorn::test_ext_bridge
