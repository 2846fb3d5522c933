// Connecting to a target against the stand-in: every check of the target record in its order, the
// choice between the link road (a test double of the link session, which the link side provides)
// and the service's session, and how a failed link open maps to a refusal or falls back.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/grants/key_forms.hpp"
#include "core/src/kvm/session/audit_log.hpp"
#include "core/src/kvm/session/connect_task.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/temp_home.hpp"

namespace kvm_connect_task_test {
namespace {

using namespace velorn;
using core::kvm::session::ConnectOutcome;
using nlohmann::json;

constexpr std::int64_t k_me = 71;

core::ctx::Key32 key_of(std::uint8_t b) {
    core::ctx::Key32 k{};
    k.fill(b);
    return k;
}

struct Road {
    int opens = 0;      // link sessions the double reports (0: none; it appears after a warm-up when 1)
    bool warmed = false;
    std::optional<std::string> open_error;  // the channel error of the link open
    bool ending = false;  // the session is ending: a renew brings up a new one that opens
    int renews = 0;
};

struct Case {
    const char* name;
    json record;  // the target's entry in the device list (deviceId 5 unless it says otherwise)
    int pin = 1;
    bool granted = true;
    std::string mode = "auto";
    bool link = false;
    bool link_after_warmup = false;
    std::optional<std::string> open_error;
    bool ending = false;
    json faults = json::array();
    std::string expected;  // "linked", "pending", "refused:CODE", "failed:CODE"
};

std::string outcome_text(const ConnectOutcome& o) {
    if (std::holds_alternative<core::kvm::session::ConnectLinked>(o)) return "linked";
    if (std::holds_alternative<core::kvm::session::ConnectPending>(o)) return "pending";
    if (auto* r = std::get_if<core::kvm::session::ConnectRefused>(&o)) return "refused:" + r->code;
    return "failed:" + std::get<core::kvm::session::ConnectFailed>(o).error;
}

json target_record(json extra = json::object()) {
    json r = {{"deviceId", 5}, {"name", "Desk"}, {"platform", "linux"}, {"online", true},
              {"publicKey", core::grants::key_text(key_of(5))}, {"caps", {{"controllable", true}, {"grants", 1}}}};
    for (auto& [k, v] : extra.items()) {
        if (v.is_null()) {
            r.erase(k);
        } else {
            r[k] = v;
        }
    }
    return r;
}

class KvmConnect : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        prepare();
    }
    void prepare() {
        service().add_users({{"token", "tok-c"}, {"userId", 4}});
        service().add_users({{"device", std::to_string(k_me)}, {"key", "key-c"}, {"userId", 4}});
        auto http = service().client();
        ASSERT_TRUE(http);
        auto made = core::grants::api_context_new(service().base_url(), "tok-c", k_me, "key-c", *http);
        ASSERT_TRUE(made);
        base = *made;
    }

    core::kvm::session::ConnectEnv env_for(const Case& c, Road& road) {
        core::kvm::session::ConnectEnv e;
        e.client = [this] {
            auto fresh = base;
            fresh.limiter = std::make_shared<core::link::api::RateLimiter>();
            return Result<core::kvm::session::KvmApiClient>(fresh);
        };
        e.device_cache_set = [this](std::vector<json> list) { cache = std::move(list); };
        e.key_pin = [pin = c.pin](std::int64_t, const std::string&, const core::ctx::Key32&) { return pin; };
        e.audit_dir = dir.path();
        e.input_granted = [granted = c.granted](std::int64_t) { return granted; };
        e.mode = [mode = c.mode] { return mode; };
        road.opens = c.link ? 2 : (c.link_after_warmup ? 1 : 0);
        road.open_error = c.open_error;
        road.ending = c.ending;
        road.renews = 0;
        e.link_warmup = [&road](std::int64_t) { road.warmed = true; };
        e.link_open = [&road](std::int64_t) -> std::optional<core::ctx::Pending<core::kvm::session::LinkOpenResult>> {
            if (road.opens == 0 || (road.opens == 1 && !road.warmed)) return std::nullopt;
            if (road.open_error) return core::ctx::Pending<core::kvm::session::LinkOpenResult>::ready(std::unexpected(*road.open_error));
            return core::ctx::Pending<core::kvm::session::LinkOpenResult>::ready(std::make_shared<int>(7));
        };
        e.link_renew = [&road](std::int64_t, bool) {
            ++road.renews;
            if (!road.ending) return core::ctx::Pending<bool>::ready(false);
            road.opens = 2;
            road.open_error.reset();
            return core::ctx::Pending<bool>::ready(true);
        };
        return e;
    }

    core::kvm::session::KvmApiClient base;
    test::TempDir dir;
    std::vector<json> cache;
};

TEST_F(KvmConnect, ChecksInOrderThenARoad) {
    const Case cases[] = {
        {.name = "ServerRoad", .record = target_record(), .expected = "pending"},
        {.name = "LinkRoad", .record = target_record(), .link = true, .expected = "linked"},
        {.name = "LinkAfterWarmUp", .record = target_record(), .link_after_warmup = true, .expected = "linked"},
        {.name = "RelayMode", .record = target_record(), .mode = "relay", .link = true, .expected = "pending"},
        {.name = "Android", .record = target_record({{"platform", "android-14"}}), .link = true, .expected = "pending"},
        {.name = "NoDevice", .record = target_record({{"deviceId", 6}}), .expected = "failed:no_device"},
        {.name = "IdAsFraction", .record = target_record({{"deviceId", 5.0}}), .expected = "failed:no_device"},
        {.name = "IdAsText", .record = target_record({{"deviceId", "5"}}), .expected = "failed:no_device"},
        {.name = "KeyNotBase64", .record = target_record({{"publicKey", "AAAA"}}), .expected = "failed:bad_key"},
        {.name = "KeyMissing", .record = target_record({{"publicKey", nullptr}}), .expected = "failed:bad_key"},
        {.name = "AnotherKeyPinned", .record = target_record(), .pin = 2, .granted = false, .expected = "refused:key_changed"},
        {.name = "NotGrantedOldApp", .record = target_record({{"caps", {{"controllable", true}}}}), .granted = false,
         .expected = "refused:update_needed"},
        {.name = "NotGrantedNullGrants", .record = target_record({{"caps", {{"grants", nullptr}}}}), .granted = false,
         .expected = "refused:update_needed"},
        {.name = "NotGranted", .record = target_record(), .granted = false, .expected = "refused:not_granted"},
        {.name = "Offline", .record = target_record({{"online", false}}), .expected = "failed:offline"},
        {.name = "OnlineAsText", .record = target_record({{"online", "no"}}), .expected = "pending"},
        {.name = "NotControllable", .record = target_record({{"caps", {{"controllable", false}, {"grants", 1}}}}),
         .expected = "failed:not_controllable"},
        {.name = "LinkBusy", .record = target_record(), .link = true, .open_error = "rejected:5", .expected = "refused:busy"},
        {.name = "LinkKeyMismatch", .record = target_record(), .link = true, .open_error = "cap:key_mismatch",
         .expected = "refused:key_changed"},
        {.name = "LinkClosedFallsBack", .record = target_record(), .link = true, .open_error = "closed", .expected = "pending"},
        {.name = "LinkEndingUnderTheOpenIsRenewed", .record = target_record(), .link = true, .open_error = "closed",
         .ending = true, .expected = "linked"},
        {.name = "LinkEndingWithNoneToOpenIsRenewed", .record = target_record(), .ending = true, .expected = "linked"},
        {.name = "LinkRefusalIsNotRenewed", .record = target_record(), .link = true, .open_error = "rejected:5",
         .ending = true, .expected = "refused:busy"},
        {.name = "LinkOtherReasonFallsBack", .record = target_record(), .link = true, .open_error = "rejected:4",
         .expected = "pending"},
        {.name = "ListFails", .record = target_record(), .faults = {{"method", "GET"}, {"path", "/api/kvm/devices"}, {"status", 503}},
         .expected = "failed:server_error"},
        {.name = "CreateRefusedByService", .record = target_record(),
         .faults = {{"method", "POST"}, {"path", "/api/kvm/sessions"}, {"status", 403}, {"body", {{"error", "not_granted"}}}},
         .expected = "refused:not_granted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service().reset();
        prepare();
        auto set = service().call("POST", "/__test/grants/devices", json::array({c.record, {{"deviceId", k_me}, {"name", "me"}}}).dump());
        ASSERT_TRUE(set && set->status == 200);
        if (!c.faults.empty()) service().set_faults(c.faults);
        std::filesystem::remove(dir.path() / "kvm_audit.jsonl");
        Road road;
        const ConnectOutcome got = test::core_task::run(core::kvm::session::kvm_connect_task(env_for(c, road), 5, true));
        EXPECT_EQ(outcome_text(got), c.expected);
        std::size_t creates = 0;
        for (const auto& r : service().requests())
            if (r["method"] == "POST" && r["path"] == "/api/kvm/sessions") {
                ++creates;
                EXPECT_EQ(r["json"], (json{{"targetDeviceId", 5}}));
            }
        EXPECT_EQ(creates, c.expected == "pending" || c.name == std::string("CreateRefusedByService") ? 1u : 0u);
        if (auto* p = std::get_if<core::kvm::session::ConnectPending>(&got)) {
            EXPECT_TRUE(p->reply.contains("sessionId"));
            EXPECT_EQ(p->target.key, key_of(5));
            EXPECT_EQ(p->target.name, "Desk");
            EXPECT_TRUE(p->enter_when_ready);
        }
        const auto rows = core::kvm::session::kvm_audit_latest(dir.path(), std::nullopt);
        if (c.pin == 2) {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].event, "key_changed");
            EXPECT_EQ(rows[0].role, "controller");
            EXPECT_EQ(rows[0].reason, "server_key_changed");
        } else {
            EXPECT_TRUE(rows.empty());
        }
        if (c.expected != "failed:server_error") {
            EXPECT_EQ(cache.size(), 2u);
        }
    }
}

TEST_F(KvmConnect, ASessionUnderWayIsBusy) {
    auto set = service().call("POST", "/__test/grants/devices", json::array({target_record()}).dump());
    ASSERT_TRUE(set && set->status == 200);
    Road road;
    Case c{.name = "Twice", .record = target_record()};
    EXPECT_EQ(outcome_text(test::core_task::run(core::kvm::session::kvm_connect_task(env_for(c, road), 5, false))), "pending");
    EXPECT_EQ(outcome_text(test::core_task::run(core::kvm::session::kvm_connect_task(env_for(c, road), 5, false))), "failed:busy");
}

TEST(KvmLinkRefusal, ChannelErrors) {
    const struct {
        const char* error;
        std::optional<std::string> refusal;
    } cases[] = {
        {"rejected:1", "denied"},       {"rejected:2", "timeout"},     {"rejected:3", "not_controllable"},
        {"rejected:5", "busy"},         {"rejected:6", "not_granted"}, {"rejected:8", "emergency"},
        {"rejected:10", "not_granted"}, {"rejected:11", "key_changed"}, {"rejected:4", std::nullopt},
        {"rejected:", std::nullopt},    {"rejected:5x", std::nullopt}, {"rejected:-1", std::nullopt},
        {"cap:not_granted", "not_granted"}, {"cap:key_changed", "key_changed"}, {"cap:key_mismatch", "key_changed"},
        {"cap:busy", std::nullopt},     {"closed", std::nullopt},      {"timeout", std::nullopt},
        {"proto:codec", std::nullopt},  {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(core::kvm::session::kvm_link_refusal(c.error), c.refusal) << c.error;
}

}  // namespace
}  // namespace kvm_connect_task_test
