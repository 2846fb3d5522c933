// The KVM API request step against the stand-in service: credentials, replies to values or codes,
// the service's error text cleaned, the rate-limit scopes and Retry-After, and the session requests.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/ctx/spawn.hpp"
#include "core/src/kvm/api.hpp"
#include "core/src/kvm/live_cleanup.hpp"
#include "tests/support/temp_home.hpp"
#include "core/src/net/http.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/test_clock.hpp"

namespace kvm_api_test {
namespace {

using namespace velorn;
using namespace std::chrono_literals;
using core::kvm::KvmApiClient;
using nlohmann::json;

template <class T>
T run_on_core(boost::asio::awaitable<T> task) {
    auto joined = core::ctx::core_spawn(std::move(task)).join();
    if (!joined) throw std::runtime_error(joined.error().what);
    return std::move(*joined);
}

class KvmApi : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        service().add_users({{"token", "tok-a"}, {"userId", 7}});
        service().add_users({{"token", "tok-b"}, {"userId", 7}});
        service().add_users({{"device", "11"}, {"key", "key-tok-a"}, {"userId", 7}});
        service().add_users({{"device", "22"}, {"key", "key-tok-b"}, {"userId", 7}});
        a = make_client("tok-a", 11);
        b = make_client("tok-b", 22);
    }

    KvmApiClient make_client(const std::string& token, std::int64_t device) {
        core::net::HttpClientOptions o;
        o.extra_ca_file = service().ca_file();
        o.resolve = {service().curl_resolve_entry()};
        auto http = core::net::make_http_client(o);
        EXPECT_TRUE(http);
        auto made = core::grants::api_context_new(service().base_url() + "/", token, device, "key-" + token,
                                                  std::shared_ptr<core::net::HttpClient>(std::move(*http)));
        EXPECT_TRUE(made);
        made->clock = &clock;
        made->limiter = limiter;
        return *made;
    }

    Result<json> request(const KvmApiClient& c, const std::string& method, const std::string& path,
                         std::optional<json> body = std::nullopt) {
        return run_on_core(core::kvm::kvm_api_request(c, method, path, std::move(body)));
    }

    std::size_t logged(const std::string& path_prefix) const {
        std::size_t n = 0;
        for (const auto& r : service().requests())
            if (r["path"].get<std::string>().starts_with(path_prefix)) ++n;
        return n;
    }

    test::TestClock clock;
    std::shared_ptr<core::link::api::RateLimiter> limiter = std::make_shared<core::link::api::RateLimiter>();
    KvmApiClient a, b;
};

TEST_F(KvmApi, SendsTheThreeCredentials) {
    ASSERT_TRUE(request(a, "GET", "/api/kvm/sessions?live=1"));
    const json log = service().requests();
    ASSERT_FALSE(log.empty());
    const json& headers = log.back()["headers"];
    EXPECT_EQ(headers.value("authorization", ""), "Bearer tok-a");
    EXPECT_EQ(headers.value("x-sync-device", ""), "11");
    EXPECT_EQ(headers.value("x-sync-key", ""), "key-tok-a");
}

struct ReplyCase {
    const char* name;
    json fault;
    std::optional<json> value;
    std::string code;
};

class KvmApiReplies : public KvmApi, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(KvmApiReplies, MapsTheReply) {
    const ReplyCase& c = GetParam();
    json rule = c.fault;
    rule["path"] = "/api/kvm/sessions/abc";
    service().set_faults(rule);
    auto result = request(a, "GET", "/api/kvm/sessions/abc");
    if (c.value) {
        ASSERT_TRUE(result) << result.error().code;
        EXPECT_EQ(*result, *c.value);
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, c.code);
    }
}

const ReplyCase k_reply_cases[] = {
    {"NotFoundEmpty", {{"status", 404}}, {}, "server_unavailable"},
    {"NotFoundWithCode", {{"status", 404}, {"body", {{"error", "no_session"}}}}, {}, "no_session"},
    {"Unauthorized", {{"status", 401}}, {}, "unauthorized"},
    {"Forbidden", {{"status", 403}}, {}, "forbidden"},
    {"Conflict", {{"status", 409}}, {}, "conflict"},
    {"ConflictWithCode", {{"status", 409}, {"body", {{"error", "version_conflict"}}}}, {}, "version_conflict"},
    {"ServerError", {{"status", 500}, {"body", {{"error", "daily_cap"}}}}, {}, "daily_cap"},
    {"OtherStatus", {{"status", 418}}, {}, "server_error"},
    {"EmptyErrorText", {{"status", 400}, {"body", {{"error", ""}}}}, {}, "server_error"},
    {"LongErrorText", {{"status", 400}, {"body", {{"error", std::string(33, 'a')}}}}, {}, "error"},
    {"LongestPlainCode", {{"status", 400}, {"body", {{"error", std::string(32, 'a')}}}}, {}, std::string(32, 'a')},
    {"ControlCharacters", {{"status", 400}, {"body", {{"error", "bad\r\nX-Injected: 1"}}}}, {}, "error"},
    {"Html", {{"status", 400}, {"body", {{"error", "<script>alert(1)</script>"}}}}, {}, "error"},
    {"NonAscii", {{"status", 400}, {"body", {{"error", "hata_ç"}}}}, {}, "error"},
    {"Blank", {{"status", 400}, {"body", {{"error", "a b"}}}}, {}, "error"},
    {"NumericError", {{"status", 500}, {"body", {{"error", 5}}}}, {}, "server_error"},
    {"MalformedErrorBody", {{"status", 502}, {"malformed", true}}, {}, "server_error"},
    {"EmptyOk", {{"status", 200}}, json(nullptr), ""},
    {"NoContent", {{"status", 204}}, json(nullptr), ""},
    {"MalformedOk", {{"status", 200}, {"malformed", true}}, json(nullptr), ""},
    {"OkWithErrorMember", {{"status", 200}, {"body", {{"error", "daily_cap"}}}}, json{{"error", "daily_cap"}}, ""},
    {"Dropped", {{"drop", true}}, {}, "network"},
};

INSTANTIATE_TEST_SUITE_P(Replies, KvmApiReplies, ::testing::ValuesIn(k_reply_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(KvmApi, ASlowServiceTimesOut) {
    EXPECT_EQ(core::grants::ApiContext{}.timeout, 20s);  // the product's limit; the case waits a shorter one
    a.timeout = 1500ms;
    service().set_faults({{"path", "/api/kvm/devices"}, {"delayMs", 60'000}});
    const auto started = std::chrono::steady_clock::now();
    auto result = request(a, "GET", "/api/kvm/devices");
    service().release_delays();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
}

// Every form of Retry-After, and the back-off it sets on its scope only.
TEST_F(KvmApi, RetryAfterFormsSetTheBackOff) {
    const struct {
        json retry_after;  // null: no header
        int secs;
    } cases[] = {
        {"7", 7},         {"0", 1},    {"600", 120}, {"+7", 7},  {" 9 ", 9},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 5}, {"-3", 5}, {"  ", 5}, {"+", 5}, {"1.5", 5}, {"7 8", 5}, {"0x10", 5},
        {"99999999999999999999999", 5}, {"\t8\t", 8}, {nullptr, 5},
    };
    for (const auto& c : cases) {
        limiter = std::make_shared<core::link::api::RateLimiter>();
        a.limiter = limiter;
        json rule = {{"path", "/api/kvm/sessions"}, {"status", 429}, {"times", 1}};
        if (!c.retry_after.is_null()) rule["retryAfter"] = c.retry_after;
        service().set_faults(rule);
        auto first = request(a, "POST", "/api/kvm/sessions", json{{"targetDeviceId", 22}});
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().code, "rate_limited");
        service().clear_requests();
        // Held back locally until the back-off has passed; other scopes go out.
        clock.advance(std::chrono::seconds(c.secs) - 1ms);
        auto held = request(a, "POST", "/api/kvm/sessions", json{{"targetDeviceId", 22}});
        ASSERT_FALSE(held) << c.retry_after;
        EXPECT_EQ(held.error().code, "rate_limited") << c.retry_after;
        EXPECT_EQ(logged("/api/kvm/sessions"), 0u) << c.retry_after;
        EXPECT_TRUE(request(a, "GET", "/api/kvm/sessions?live=1")) << c.retry_after;
        clock.advance(1ms);
        auto after = request(a, "POST", "/api/kvm/sessions", json{{"targetDeviceId", 22}});
        ASSERT_TRUE(after) << c.retry_after << " " << after.error().code;
        auto ended = run_on_core(core::kvm::kvm_api_end_session(a, (*after)["sessionId"].get<std::string>(), "done"));
        EXPECT_TRUE(ended);
    }
}

TEST_F(KvmApi, TheLocalBudgetStopsWritesBeforeTheNetwork) {
    test::capture_log();
    service().set_faults({{"method", "PUT"}, {"path", "/api/kvm/devices/self"}, {"status", 200}, {"body", json::object()}});
    for (int i = 0; i < 54; ++i) ASSERT_TRUE(request(a, "PUT", "/api/kvm/devices/self", json::object())) << i;
    service().clear_requests();
    auto refused = request(a, "PUT", "/api/kvm/devices/self", json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "rate_limited");
    EXPECT_EQ(logged("/api/"), 0u);
    EXPECT_GE(test::count_in(test::logged_text(), "kvm: kvm-write yerel hız sınırı"), 1u);
    EXPECT_TRUE(request(a, "GET", "/api/kvm/sessions?live=1"));  // reads have a budget of their own
}

TEST_F(KvmApi, SessionRoadThroughTheService) {
    auto created = request(a, "POST", "/api/kvm/sessions", json{{"targetDeviceId", 22}});
    ASSERT_TRUE(created) << created.error().code;
    const std::string sid = (*created)["sessionId"];
    auto relay = core::kvm::kvm_on_ticket(*created);
    ASSERT_TRUE(relay);
    EXPECT_TRUE(relay->relay_url.starts_with("wss://"));

    auto again = request(a, "POST", "/api/kvm/sessions", json{{"targetDeviceId", 22}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "conflict");

    auto live = request(b, "GET", "/api/kvm/sessions?live=1");
    ASSERT_TRUE(live);
    ASSERT_EQ((*live)["items"].size(), 1u);
    EXPECT_EQ((*live)["items"][0]["sessionId"], sid);

    auto accepted = request(b, "POST", "/api/kvm/sessions/" + sid + "/accept", json::object());
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(core::kvm::kvm_on_ticket(*accepted));
    auto ticket = request(a, "POST", "/api/kvm/sessions/" + sid + "/ticket");
    ASSERT_TRUE(ticket);
    EXPECT_TRUE((*ticket)["ticket"].is_string());

    ASSERT_TRUE(run_on_core(core::kvm::kvm_api_end_session(b, sid, "a reason with blanks")));
    const json log = service().requests();
    EXPECT_EQ(log.back()["method"], "DELETE");
    EXPECT_EQ(log.back()["json"], (json{{"reason", "error"}}));
    auto gone = request(a, "POST", "/api/kvm/sessions/" + sid + "/ticket");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, "not_live");

    // The hub events each side's front end hands in through kvm_signal_in.
    auto feed = service().call("GET", "/__test/hub?since=0");
    ASSERT_TRUE(feed);
    std::vector<std::pair<std::int64_t, std::string>> events;
    const json fed = json::parse(feed->body);
    for (const auto& e : fed["events"])
        if (e["payload"].value("sessionId", "") == sid) events.emplace_back(e["toDeviceId"], e["event"]);
    EXPECT_EQ(events, (std::vector<std::pair<std::int64_t, std::string>>{
                          {22, "KvmSessionRequest"}, {11, "KvmSessionAccepted"}, {11, "KvmSessionEnded"}}))
        << feed->body;
}

TEST_F(KvmApi, RejectSendsOnlyKnownReasons) {
    const struct {
        const char* given;
        const char* sent;
    } cases[] = {{"busy", "busy"}, {"no_emergency", "no_emergency"}, {"timeout", "timeout"}, {"user", "denied"},
                 {"", "denied"}};
    for (const auto& c : cases) {
        auto created = request(a, "POST", "/api/kvm/sessions", json{{"targetDeviceId", 22}});
        ASSERT_TRUE(created);
        ASSERT_TRUE(run_on_core(core::kvm::kvm_api_reject_session(b, (*created)["sessionId"], c.given)));
        const json log = service().requests();
        EXPECT_EQ(log.back()["json"], (json{{"reason", c.sent}})) << c.given;
    }
}

TEST_F(KvmApi, SessionIdsPlacedInPathsAreChecked) {
    const char* bad[] = {"", "3f2a_0b", "g", "../devices", "a/b", "a?b", "a%2F", "a b", "3f2a\n0b"};
    for (const char* id : bad) {
        service().clear_requests();
        auto ended = run_on_core(core::kvm::kvm_api_end_session(a, id, "x"));
        ASSERT_FALSE(ended) << id;
        EXPECT_EQ(ended.error().code, "bad_session") << id;
        auto rejected = run_on_core(core::kvm::kvm_api_reject_session(a, id, "busy"));
        ASSERT_FALSE(rejected) << id;
        EXPECT_EQ(rejected.error().code, "bad_session") << id;
        EXPECT_EQ(logged("/api/"), 0u) << id;
    }
    EXPECT_FALSE(core::kvm::kvm_api_session_code(std::string(65, 'a')));
    EXPECT_TRUE(core::kvm::kvm_api_session_code(std::string(64, 'a')));
    EXPECT_EQ(*core::kvm::kvm_api_session_code("3f2a-0B"), "3f2a-0B");
}

TEST_F(KvmApi, DeviceListAndLayouts) {
    service().set_faults({{"path", "/api/kvm/devices"}, {"status", 200}, {"times", 1}});
    auto empty = run_on_core(core::kvm::kvm_api_list_devices(a));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code, "server_error");
    service().set_faults({{"path", "/api/kvm/devices"}, {"status", 200}, {"body", json::array({{{"deviceId", 1}}})}});
    auto listed = run_on_core(core::kvm::kvm_api_list_devices(a));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
    service().clear_faults();

    // A write names the version it builds on; the service answers with the one it stored.
    auto put = run_on_core(core::kvm::kvm_api_put_layout(a, 0, json{{"grid", json::array({11, 22})}}));
    ASSERT_TRUE(put) << put.error().code;
    EXPECT_EQ((*put)["version"], 1);
    EXPECT_EQ(service().requests().back()["json"], (json{{"version", 0}, {"layout", {{"grid", {11, 22}}}}}));
    auto stale = run_on_core(core::kvm::kvm_api_put_layout(a, 0, json::object()));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, "version_conflict");
    auto read = request(b, "GET", "/api/kvm/devices/11/layout");
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["version"], 1);
}

// The start-up clean-up ends what this device recorded, never a peer's fresh request the service lists.
TEST_F(KvmApi, CleanupEndsOnlyRecordedSessions) {
    for (const json& s : {json{{"sessionId", "aa-1"}, {"fromDeviceId", 11}, {"toDeviceId", 22}, {"state", "live"}},
                          json{{"sessionId", "bb-2"}, {"fromDeviceId", 22}, {"toDeviceId", 11}, {"state", "pending"}}})
        ASSERT_EQ(service().call("POST", "/__test/kvm/sessions", s.dump())->status, 200);
    test::TempDir dir;
    core::kvm::LiveSessions live(dir.path(), {"aa-1", "cc-3", "zz/../x", "aa-1"});
    ASSERT_TRUE(live.save("current-1"));
    auto kept = run_on_core(core::kvm::kvm_live_cleanup(a, {"aa-1", "cc-3", "zz/../x", "aa-1"}, live));
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(core::kvm::kvm_live_read(dir.path()), (std::vector<std::string>{"current-1"}));
    auto sessions = service().call("GET", "/__test/kvm/sessions");
    ASSERT_TRUE(sessions);
    std::map<std::string, std::string> states;
    for (const auto& s : json::parse(sessions->body)) states[s["sessionId"]] = s["state"];
    EXPECT_EQ(states, (std::map<std::string, std::string>{{"aa-1", "ended"}, {"bb-2", "pending"}}));
    std::size_t deletes = 0;
    for (const auto& r : service().requests())
        if (r["method"] == "DELETE") ++deletes;
    EXPECT_EQ(deletes, 2u);  // aa-1 once, cc-3; the bad id never leaves the process
}

TEST_F(KvmApi, CleanupKeepsWhatTheNetworkLost) {
    service().set_faults({{"method", "DELETE"}, {"path", "/api/kvm/sessions/*"}, {"drop", true}});
    test::TempDir dir;
    core::kvm::LiveSessions live(dir.path(), {"aa-1", "bb-2"});
    auto kept = run_on_core(core::kvm::kvm_live_cleanup(a, {"aa-1", "bb-2"}, live));
    EXPECT_EQ(kept, (std::vector<std::string>{"aa-1", "bb-2"}));
    EXPECT_EQ(live.ids(), (std::vector<std::string>{"aa-1", "bb-2"}));
    service().set_faults({{"method", "DELETE"}, {"path", "/api/kvm/sessions/*"}, {"status", 429}});
    kept = run_on_core(core::kvm::kvm_live_cleanup(a, {"aa-1"}, live));
    EXPECT_TRUE(kept.empty());  // a refusal other than the network's leaves the record
    EXPECT_EQ(live.ids(), (std::vector<std::string>{"bb-2"}));
}

TEST(KvmApiForms, ErrorCodeSanitize) {
    const struct {
        std::string in, out;
    } cases[] = {{"daily_cap", "daily_cap"}, {"", "error"},          {std::string(32, 'Z'), std::string(32, 'Z')},
                 {std::string(33, 'Z'), "error"}, {"a-b", "error"}, {"<b>", "error"},
                 {"a\x7f", "error"},        {std::string("a\0b", 3), "error"}};
    for (const auto& c : cases) EXPECT_EQ(core::kvm::api_error_code_sanitize(c.in), c.out) << c.in;
}

TEST(KvmApiForms, DeviceAddresses) {
    const json value = json::array({
        {{"ip", "192.168.1.5"}, {"port", 40123}},
        {{"ip", "fe80::1"}, {"port", 1024}},
        {{"ip", "10.0.0.1"}, {"port", 80}},
        {{"ip", "8.8.8.8"}, {"port", 5000}},
        {{"ip", "127.0.0.1"}, {"port", 5000}},
        {{"ip", "::1"}, {"port", 5000}},
        {{"ip", "[fe80::1]"}, {"port", 5000}},
        {{"ip", "fe80::1%eth0"}, {"port", 5000}},
        {{"ip", "192.168.1.5:80"}, {"port", 5000}},
        {{"ip", "192.168.001.5"}, {"port", 5000}},
        {{"ip", "fd00::5"}, {"port", 65535}},
        {{"ip", "172.31.0.1"}, {"port", 65536}},
        {{"ip", "172.32.0.1"}, {"port", 5000}},
        {{"ip", "169.254.3.3"}, {"port", -1}},
        {{"ip", "169.254.3.3"}, {"port", 5000.5}},
        {{"ip", 3232235781}, {"port", 5000}},
        "192.168.1.9",
    });
    using core::kvm::DeviceAddr;
    EXPECT_EQ(core::kvm::device_addr_json(value, false),
              (std::vector<DeviceAddr>{{"192.168.1.5", 40123}, {"fe80::1", 1024}, {"fd00::5", 65535}}));
    EXPECT_EQ(core::kvm::device_addr_json(value, true).size(), 5u);
    json many = json::array();
    for (int i = 0; i < 12; ++i) many.push_back({{"ip", "10.0.0." + std::to_string(i)}, {"port", 2000}});
    EXPECT_EQ(core::kvm::device_addr_json(many, false).size(), 8u);
    EXPECT_TRUE(core::kvm::device_addr_json(json::object(), true).empty());
}

TEST(KvmApiForms, SelfDeviceMerge) {
    using ojson = nlohmann::ordered_json;
    ojson record = {{"name", "a"}, {"caps", {{"x", 1}, {"y", 2}}}, {"screens", ojson::array()}, {"publicKey", "k"}};
    core::kvm::kvm_self_device_json(record, {{"caps", {{"y", 3}, {"z", 4}}}, {"screens", 5}, {"publicKey", "evil"},
                                             {"name", "b"}, {"link", {{"v", 1}}}});
    EXPECT_EQ(record, (ojson{{"name", "b"}, {"caps", {{"x", 1}, {"y", 3}, {"z", 4}}}, {"screens", ojson::array()},
                            {"publicKey", "k"}, {"link", {{"v", 1}}}}));
    ojson bare = {{"name", "a"}};
    core::kvm::kvm_self_device_json(bare, {{"caps", {{"y", 3}}}});
    EXPECT_EQ(bare, (ojson{{"name", "a"}}));
    core::kvm::kvm_self_device_json(bare, {{"caps", 7}});
    EXPECT_EQ(bare, (ojson{{"name", "a"}, {"caps", 7}}));
}

}  // namespace
}  // namespace kvm_api_test
