// The assistant's device setting: what widens it (and is asked), what is forwarded unchanged, and the
// dialog's texts, against the stand-in.

#include <gtest/gtest.h>

#include "app/src/agent/jobs/device_enable.hpp"
#include "tests/agent/agent_service.hpp"

namespace velorn::app::agent::jobs {
namespace device_enable_test {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(EnableScope, WhatWidens) {
    struct Case {
        const char* current;  // "" for no record
        const char* body;
        std::optional<EnableScope> scope;
    };
    const std::vector<Case> cases = {
        {"", R"({"enabled":false})", std::nullopt},
        {"", R"([1])", std::nullopt},
        {"", R"({"enabled":"true","allowAllConnections":true})", std::nullopt},
        {"", R"({"enabled":true,"allowAllConnections":true})", EnableScope{true, {}}},
        {R"({"enabled":true,"allowAll":true})", R"({"enabled":true,"allowAllConnections":true})", std::nullopt},
        {R"({"enabled":true,"connectionIds":[5]})", R"({"enabled":true,"allowAllConnections":true})", EnableScope{true, {}}},
        {R"({"enabled":true,"allowAll":"yes","allowAllConnections":true})", R"({"enabled":true,"allowAllConnections":true})",
         EnableScope{true, {}}},
        {R"({"enabled":true,"allowAllConnections":true})", R"({"enabled":true,"connectionIds":[1]})", std::nullopt},
        {R"({"enabled":true,"connectionIds":[5]})", R"({"enabled":true,"connectionIds":[5,7]})", EnableScope{false, {7}}},
        {R"({"enabled":true,"connectionIds":[5,7,9]})", R"({"enabled":true,"connectionIds":[5,7]})", std::nullopt},
        {R"({"enabled":true,"allowAll":true})", R"({"enabled":true,"connectionIds":[5,7]})", std::nullopt},
        {"", R"({"enabled":true,"connectionIds":[]})", EnableScope{false, {}}},
        {R"({"enabled":false,"connectionIds":[5]})", R"({"enabled":true,"connectionIds":[5]})", EnableScope{false, {5}}},
        {"", R"({"enabled":true,"connectionIds":["5",7.5,7,7,9223372036854775808]})", EnableScope{false, {7, 7}}},
    };
    for (const auto& c : cases) {
        const json current = *c.current ? json::parse(c.current) : json();
        EXPECT_EQ(agent_enable_scope(*c.current ? &current : nullptr, json::parse(c.body)), c.scope)
            << c.current << " -> " << c.body;
    }
}

TEST(EnableScope, LabelsAndPrompt) {
    std::map<std::int64_t, std::string> labels;
    add_connection_labels(labels, json::parse(R"([{"id":1,"name":"prod","connectionData":{"host":"10.0.0.5"}},
        {"id":2,"connectionData":{"host":"h"}},{"id":3,"name":"prod","connectionData":{"host":""}},
        {"id":4,"name":""},{"name":"no id"},{"id":5,"name":"ssh"}])"));
    add_connection_labels(labels, json::parse(R"([{"id":5,"name":"redis"}])"));
    EXPECT_EQ(labels, (std::map<std::int64_t, std::string>{{1, "prod (10.0.0.5)"}, {2, "h"}, {3, "prod ()"}, {4, "#4"},
                                                            {5, "redis"}}));
    auto tr = agent_enable_prompt(false, {"prod (10.0.0.5)", "#42"}, false);
    EXPECT_EQ(tr.title, "Asistan bu cihazı kullanabilsin mi?");
    EXPECT_EQ(tr.body, "Asistan (sunucu üzerinden) bu cihazdan şu bağlantılara erişebilecek:\n\n• prod (10.0.0.5)\n• #42"
                       "\n\nKomut, yazma ve dosya yükleme işleri yine her seferinde sorulur.\nYalnız bunu sen "
                       "değiştirdiysen onayla.");
    EXPECT_EQ(tr.severity, confirm::Severity::Warning);
    auto en = agent_enable_prompt(true, {}, true);
    EXPECT_NE(en.body.find("\n\n• ALL saved connections (SSH, database, Redis), including ones added later\n\n"),
              std::string::npos);
    EXPECT_EQ(en.confirm, "Allow");
    EXPECT_EQ(en.cancel, "Cancel");
    EXPECT_EQ(en.severity, confirm::Severity::Error);
    EXPECT_NE(agent_enable_prompt(false, {}, true).body.find("\n\n—\n\n"), std::string::npos);
}

// However the service names the connections, and however many are added, the dialog's closing lines
// stay in view: a label shows its first and last 100 characters, the list its first 30 labels.
TEST(EnableScope, APromptOfManyOrLongLabelsKeepsItsEndInView) {
    const std::string closing = "\n\nCommands, writes and file uploads still ask each time.\nOnly confirm if you changed this yourself.";
    const std::string long_name = "prod-" + std::string(4990, 'x') + "-end (db.example)";
    std::vector<std::string> many;
    for (int i = 0; i < 100; ++i) many.push_back("#" + std::to_string(i));
    std::string first30;
    for (int i = 0; i < 30; ++i) first30 += "\n• #" + std::to_string(i);
    const struct {
        std::vector<std::string> labels;
        std::string list;
    } cases[] = {
        {{long_name}, "\n• prod-" + std::string(95, 'x') + "…" + std::string(83, 'x') + "-end (db.example)"},
        {many, first30 + "\n• … and 70 more"},
        {std::vector<std::string>(many.begin(), many.begin() + 30), first30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.labels.size());
        const auto t = agent_enable_prompt(false, c.labels, true);
        EXPECT_EQ(t.body, "The assistant (through the server) will be able to reach these connections from this device:\n" +
                              c.list + closing);
    }
}

TEST(EnableScope, WhatTurnsTheAssistantOff) {
    struct Case {
        const char* sent;
        const char* answer;
        bool off;
    };
    const std::vector<Case> cases = {
        {R"({"enabled":false})", R"({"enabled":false})", true},
        {R"({"enabled":false})", "null", true},
        {R"({"enabled":true})", R"({"enabled":true})", false},
        {R"({"connectionIds":[5]})", R"({"enabled":true,"connectionIds":[5]})", false},
        {R"({"connectionIds":[5]})", "null", false},
        {R"({"allowAllConnections":false})", R"({"deviceId":501})", false},
        {R"({"enabled":"false"})", R"({"enabled":false})", true},
        {R"({"connectionIds":[5]})", R"({"enabled":false,"connectionIds":[5]})", true},
        {"[1]", "null", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agent_turned_off(json::parse(c.sent), json::parse(c.answer)), c.off) << c.sent << " " << c.answer;
    }
}

class DevicePut : public agent_service::AgentServiceTest {
protected:
    Result<json> put(std::int64_t id, const char* body) {
        auto client = m_services.client();
        EXPECT_TRUE(client);
        DevicePutInputs in;
        in.registered_id = 501;
        in.ask = [this](const confirm::ConfirmTexts& t) {
            m_read_asked.push_back(t);
            return m_allow;
        };
        return agent_device_put(*client, in, id, ordered_json::parse(body));
    }
    json puts() { return control("GET", "/__test/device-agent/puts"); }
};

TEST_F(DevicePut, WideningIsAskedAndTheBodyGoesUnchanged) {
    control("POST", "/__test/device-agent/devices",
            json::parse(R"([{"deviceId":9,"enabled":true,"allowAll":true},{"deviceId":501,"enabled":true,"connectionIds":[5]}])"));
    control("POST", "/__test/device-agent/lists",
            json::parse(R"({"ssh":[{"id":7,"name":"web","connectionData":{"host":"w"}}],"redis":[{"id":7,"name":"cache"}]})"));
    // Another device's setting: refused before any request.
    service().clear_requests();
    EXPECT_EQ(put(9, R"({"enabled":false})").error().text(), "not_this_device");
    EXPECT_TRUE(service().requests().empty());

    // Narrowing: no dialog, the body as sent.
    auto narrowed = put(501, R"({"enabled":false,"z":1,"a":2})");
    ASSERT_TRUE(narrowed) << narrowed.error().text();
    EXPECT_TRUE(m_read_asked.empty());
    EXPECT_EQ(puts().back()["raw"], R"({"enabled":false,"z":1,"a":2})");

    // Adding 7 and 42: asked, listing only what is added.
    auto widened = put(501, R"({"enabled":true,"connectionIds":[5,7,42]})");
    ASSERT_TRUE(widened) << widened.error().text();
    ASSERT_EQ(m_read_asked.size(), 1u);
    EXPECT_NE(m_read_asked[0].body.find("\n\n• cache\n• #42\n\n"), std::string::npos) << m_read_asked[0].body;
    EXPECT_EQ((*widened)["deviceId"], 501);

    // Refused: nothing stored.
    m_allow = false;
    const auto before = puts().size();
    EXPECT_EQ(put(501, R"({"enabled":true,"allowAllConnections":true})").error().text(), "cancelled");
    EXPECT_EQ(m_read_asked.back().severity, confirm::Severity::Error);
    EXPECT_EQ(puts().size(), before);

    // The service's refusals.
    control("POST", "/__test/faults", json{{"path", "/api/device-agent/devices/501"}, {"status", 403},
                                           {"body", {{"error", "not_owner"}}}});
    EXPECT_EQ(put(501, R"({"enabled":false})").error().text(), "not_owner");
    control("POST", "/__test/faults", json{{"path", "/api/device-agent/devices/501"}, {"status", 403},
                                           {"body", {{"error", ""}}}});
    EXPECT_EQ(put(501, R"({"enabled":false})").error().text(), "HTTP 403");
}

TEST_F(DevicePut, AMemberTheQuestionWouldMisreadIsRefusedUnsent) {
    // Each of these would have read as "nothing widens" (no question) while a lenient service could take
    // it for an enabled assistant, all connections or connection 5.
    control("POST", "/__test/device-agent/devices", json::parse(R"([{"deviceId":501,"enabled":true,"connectionIds":[1]}])"));
    for (const char* body : {R"({"enabled":"true"})", R"({"enabled":1,"allowAllConnections":true})",
                             R"({"enabled":true,"allowAllConnections":"true"})",
                             R"({"enabled":true,"connectionIds":[1,5.0]})", R"({"enabled":true,"connectionIds":["5"]})",
                             R"({"enabled":true,"connectionIds":[18446744073709551615]})",
                             R"({"enabled":true,"connectionIds":5})", R"({"enabled":false,"connectionIds":null})"}) {
        const auto before = puts().size();
        const auto r = put(501, body);
        ASSERT_FALSE(r) << body;
        EXPECT_NE(r.error().text().find("invalid args `body` for command `agent_device_put`"), std::string::npos)
            << r.error().text();
        EXPECT_EQ(puts().size(), before) << body;
        EXPECT_TRUE(m_read_asked.empty()) << body;
    }
    // What the page sends is taken as before, members it does not read passing unread.
    ASSERT_TRUE(put(501, R"({"enabled":false,"allowAllConnections":false,"connectionIds":[],"note":"x"})"));
    ASSERT_TRUE(put(501, R"({"enabled":true,"connectionIds":[1],"extra":{"a":[1.5]}})"));
    EXPECT_TRUE(m_read_asked.empty());
}

}  // namespace device_enable_test
}  // namespace velorn::app::agent::jobs
