// The hub credential against the stand-in: every ticket answer and failure, before and after the
// first ticket of the process. The device key goes out only while the service has no ticket endpoint.

#include <gtest/gtest.h>

#include "app/src/sync/sync_feature.hpp"
#include "core/src/hub/hub_ticket.hpp"
#include "core/src/net/service_http.hpp"
#include "tests/agent/agent_service.hpp"
#include "tests/support/app_harness.hpp"

namespace velorn::app::agent::jobs {
namespace hub_test {

using nlohmann::json;

class Hub : public agent_service::AgentServiceTest {
protected:
    Result<core::hub::HubCredential> fetch(const json& rule) {
        control("DELETE", "/__test/faults");
        if (!rule.is_null()) control("POST", "/__test/faults", rule);
        auto client = m_services.client();
        EXPECT_TRUE(client);
        return core::hub::hub_credential_fetch(*client, 501, agent_service::k_key);
    }
};

json answer(int status, const json& body = nullptr) {
    json rule{{"path", "/api/device-agent/hub-ticket"}, {"status", status}};
    if (!body.is_null()) rule["body"] = body;
    return rule;
}

// One test: the order of the cases is the point (a ticket, once seen, ends the fall-back for good).
TEST_F(Hub, EachAnswerBeforeAndAfterTheFirstTicket) {
    // The answers before a ticket can be seen once per process: a repeated run starts at the ticket.
    static int runs = 0;
    const bool first = runs++ == 0;
    if (first) {
        ASSERT_FALSE(core::hub::hub_ticket_seen()) << "another case of this process obtained a ticket first";
    }
    struct Case {
        json rule;
        std::string kind;   // "legacy", or "" for an error
        std::string error;
    };
    const std::vector<Case> before = {
        {answer(404), "legacy", ""},
        {answer(405), "", "hub_ticket_unavailable"},
        {answer(501), "", "hub_ticket_unavailable"},
        {answer(200, json{{"ticket", ""}}), "", "hub_ticket_unavailable"},
        {answer(200, json{{"other", 1}}), "", "hub_ticket_unavailable"},
        {json{{"path", "/api/device-agent/hub-ticket"}, {"malformed", true}}, "", "hub_ticket_unavailable"},
        {answer(500), "", "hub_ticket_unavailable"},
        {answer(503), "", "hub_ticket_unavailable"},
        {json{{"path", "/api/device-agent/hub-ticket"}, {"drop", true}}, "", "hub_ticket_unavailable"},
        {answer(401, json{{"error", "device_required"}}), "", "device_required"},
        {answer(401), "", "HTTP 401"},
        {answer(403, json{{"error", ""}}), "", ""},
    };
    if (first) {
        for (const auto& c : before) {
            auto r = fetch(c.rule);
            if (c.kind.empty()) {
                ASSERT_FALSE(r) << c.rule.dump();
                EXPECT_EQ(r.error().text(), c.error) << c.rule.dump();
                EXPECT_EQ(r.error().text().find(agent_service::k_key), std::string::npos);
            } else {
                ASSERT_TRUE(r) << c.rule.dump() << ": " << r.error().text();
                EXPECT_EQ(r->kind, c.kind);
                EXPECT_EQ(r->credential, agent_service::k_key);
            }
        }
        // A time-out is no sign of a missing endpoint.
        auto slow = fetch(json{{"path", "/api/device-agent/hub-ticket"}, {"delayMs", 8000}});
        control("POST", "/__test/faults/release");
        ASSERT_FALSE(slow);
        EXPECT_EQ(slow.error().text(), "hub_ticket_unavailable");
    }

    auto ticket = fetch(nullptr);
    ASSERT_TRUE(ticket) << ticket.error().text();
    EXPECT_EQ(ticket->kind, "ticket");
    EXPECT_TRUE(ticket->credential.starts_with("hub-"));
    EXPECT_EQ(ticket->device_id, 501);
    EXPECT_TRUE(core::hub::hub_ticket_seen());

    // After a ticket: no fall-back, not even on a 404.
    for (const json& rule : {answer(404), answer(503)}) {
        auto r = fetch(rule);
        ASSERT_FALSE(r) << rule.dump();
        EXPECT_EQ(r.error().text(), "hub_ticket_unavailable");
    }
    EXPECT_EQ(fetch(answer(401, json{{"error", "no"}})).error().text(), "no");

    // Through the page's command: a secret answer, which the shell overwrites once sent.
    control("DELETE", "/__test/faults");
    core::net::set_service_http_options(
        {.extra_ca_file = service().ca_file(), .resolve = {service().curl_resolve_entry()}});
    test::AppHarness h;
    test::sync_as_device(h, 501, std::string(agent_service::k_key));
    h.app().states().get<sync::SyncFeature>()->state().with([&](core::sync::SyncRecord& r) {
        r.api_base = service().base_url();
        r.session_token.assign(agent_service::k_token);
    });
    const auto reply = h.call("agent_hub_credential");
    ASSERT_TRUE(reply.resolved) << reply.json;
    EXPECT_TRUE(reply.secret);
    const auto got = json::parse(reply.json);
    EXPECT_EQ(got["deviceId"], 501);
    EXPECT_EQ(got["kind"], "ticket");
    EXPECT_TRUE(got["credential"].get<std::string>().starts_with("hub-")) << got.dump();
}

TEST(HubOutcome, LogTextNamesTheVariantNeverTheTicket) {
    using core::hub::HubTicketKind;
    EXPECT_EQ(core::hub::hub_outcome_text({HubTicketKind::Ok, "secret-ticket", false}), "Ok");
    EXPECT_EQ(core::hub::hub_outcome_text({HubTicketKind::Missing, {}, true}), "Missing");
    // The service's refusal text as it is logged: quoted, its quotes and control characters escaped.
    const struct {
        std::string text;
        std::string logged;
    } denied[] = {
        {"no", R"(Denied("no"))"},
        {"a\nb\r\tc", R"(Denied("a\nb\r\tc"))"},
        {"x\x1b[2J\x7f", R"(Denied("x\u{1b}[2J\u{7f}"))"},
        {"no\"), Ok(\\", R"(Denied("no\"), Ok(\\"))"},
    };
    for (const auto& c : denied)
        EXPECT_EQ(core::hub::hub_outcome_text({HubTicketKind::Denied, c.text, false}), c.logged) << c.text;
}

}  // namespace hub_test
}  // namespace velorn::app::agent::jobs
