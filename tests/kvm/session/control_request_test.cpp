// The controlled side's answer to a control request against the stand-in: every check of the table
// (busy, session id, the record, key and fingerprints, grant, the controller's admission, emergency
// watcher, accept), what the service is sent (a reject with its reason, or the accept), the audit rows
// and the page's events.
// A test double stands in for the input side's watcher only.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>

#include "core/src/grants/store.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/kvm/session/audit_log.hpp"
#include "core/src/kvm/session/control_request.hpp"
#include "core/src/net/http.hpp"
#include "core/src/sync/block_hash.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_clock.hpp"

namespace kvm_control_request_test {
namespace {

using namespace velorn;
using core::grants::GrantFeature;
using nlohmann::json;

constexpr std::int64_t k_me = 22;
constexpr std::int64_t k_laptop = 11;    // granted input
constexpr std::int64_t k_stranger = 12;  // no grant

core::ctx::Key32 filled(std::uint8_t b) {
    core::ctx::Key32 k{};
    k.fill(b);
    return k;
}

const core::ctx::Key32 k_laptop_key = filled(0x11);
const core::ctx::Key32 k_stranger_key = filled(0x12);
const core::ctx::Key32 k_other_key = filled(0x99);

std::string hex_of(const core::ctx::Key32& k) { return core::sync::sha256_hex(k); }

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string with_colons(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) out += (i ? ":" : "") + hex.substr(i, 2);
    return out;
}

struct CountingWatch final : core::kvm::session::EmergencyWatch {
    void stop() override { ++stops; }
    int stops = 0;
};

struct Case {
    const char* name;
    std::string session_id = "ab-12";
    std::int64_t from = k_laptop;
    json record = json::object();  // laid over the service's record (null: left out)
    bool busy = false;
    std::optional<std::string> held;  // the busy check's answer
    std::optional<std::string> message_fp;
    bool watcher_fails = false;
    bool capture_running = false;
    json faults = json::array();
    std::string code;                     // "" : accepted
    std::optional<std::string> rejected;  // the reason sent to the service
    std::optional<std::pair<std::string, std::string>> audit;  // event, reason
    std::optional<std::string> event;     // code of kvm:error or kvm:notice
    std::string name_seen = "Laptop";     // the name in the audit row and events
    std::vector<core::kvm::session::RefusedPeer> refused_lately;  // the controller's memo handed in
    std::optional<core::kvm::session::RefusedPeer> told;           // the refusal reported for the memo
    bool list_read = true;                                // the device list is read (when it is reached)
};

class KvmControlRequest : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        prepare();
    }

    void prepare() {
        service().add_users({{"token", "tok-me"}, {"userId", 5}});
        service().add_users({{"device", std::to_string(k_me)}, {"key", "key-me"}, {"userId", 5}});
        auto reply = service().call(
            "POST", "/__test/grants/devices",
            json::array({{{"deviceId", k_laptop}, {"name", "Laptop"}, {"platform", "linux"},
                          {"publicKey", core::grants::key_text(k_laptop_key)}},
                         {{"deviceId", k_stranger}, {"name", "Stranger"}, {"publicKey", core::grants::key_text(k_stranger_key)}},
                         {{"deviceId", k_me}, {"name", "me"}, {"publicKey", core::grants::key_text(filled(0x22))}}})
                .dump());
        ASSERT_TRUE(reply && reply->status == 200);
        auto http = service().client();
        ASSERT_TRUE(http);
        auto made = core::grants::api_context_new(service().base_url(), "tok-me", k_me, "key-me", *http);
        ASSERT_TRUE(made);
        made->clock = &clock;
        client = *made;
    }

    core::kvm::session::ControlRequestEnv env_for(const Case& c) {
        made_watch = std::make_shared<CountingWatch>();
        core::kvm::session::ControlRequestEnv e;
        e.client = [this] {
            auto fresh = client;
            fresh.limiter = std::make_shared<core::link::api::RateLimiter>();
            return Result<core::kvm::session::KvmApiClient>(fresh);
        };
        e.own_device_id = [] { return std::optional<std::int64_t>(k_me); };
        e.busy_check = [this, held = c.held](std::int64_t) {
            ++admissions;
            return held;
        };
        e.device_cache_set = [this](std::vector<json> list) { cache = std::move(list); };
        e.grant_check = [this](std::int64_t id, const core::ctx::Key32& key) {
            return core::grants::grant_allows(&store, id, key, GrantFeature::Input);
        };
        e.emergency_watch_start = [this, c]() -> std::expected<std::shared_ptr<core::kvm::session::EmergencyWatch>, std::string> {
            if (c.watcher_fails) return std::unexpected(std::string("hook_failed"));
            if (c.capture_running) return nullptr;
            return made_watch;
        };
        e.audit_dir = dir.path();
        e.emit = [this](std::string_view name, const nlohmann::ordered_json& payload) {
            std::lock_guard lock(events_mutex);
            events.emplace_back(std::string(name), json::parse(payload.dump()));
        };
        e.notify_no_emergency = [this] { ++notified; };
        e.refused_lately = c.refused_lately;
        e.refused = [this](core::kvm::session::RefusedPeer peer) { told.push_back(std::move(peer)); };
        return e;
    }

    std::vector<json> logged(const std::string& method, const std::string& suffix) const {
        std::vector<json> out;
        for (const auto& r : service().requests())
            if (r["method"] == method && r["path"].get<std::string>().ends_with(suffix)) out.push_back(r);
        return out;
    }

    static core::grants::Grant laptop_grant() {
        core::grants::Grant g;
        g.grantee = k_laptop;
        g.grantee_pk = core::grants::key_text(k_laptop_key);
        g.grantee_fp16 = core::grants::key_fp16(k_laptop_key);
        g.features = {GrantFeature::Input};
        g.version = 2;
        return g;
    }

    test::TestClock clock;
    test::TempDir dir;
    core::grants::GrantsStore store{dir.path(), core::grants::GrantsFile{{laptop_grant()}, {}}, {}};
    core::kvm::session::KvmApiClient client;
    std::shared_ptr<CountingWatch> made_watch;
    std::vector<json> cache;
    std::mutex events_mutex;
    std::vector<std::pair<std::string, json>> events;
    int notified = 0;
    int admissions = 0;  // the controller's admission asked
    std::vector<core::kvm::session::RefusedPeer> told;
};

std::vector<Case> control_cases() {
    using core::kvm::session::RefusedPeer;
    const std::string laptop_hex = hex_of(k_laptop_key);
    const std::string laptop_text = core::grants::key_text(k_laptop_key);
    const std::string stranger_text = core::grants::key_text(k_stranger_key);
    const std::string other_text = core::grants::key_text(k_other_key);
    std::vector<Case> cases;
    cases.push_back({.name = "Accepted"});
    cases.push_back({.name = "FingerprintsUpperCaseWithNewline",
                     .record = {{"controllerKeyFingerprint", upper(laptop_hex) + "\n"}},
                     .message_fp = " " + upper(laptop_hex)});
    cases.push_back({.name = "CaptureRunningAlready", .capture_running = true});
    cases.push_back({.name = "BusyFlag", .busy = true, .code = "busy", .rejected = "busy"});
    cases.push_back({.name = "BusyFlagBadId", .session_id = "zz", .busy = true, .code = "busy"});
    for (const char* bad : {"", "ab/../x", "ab?live=1", "ab 12", "g1"})
        cases.push_back({.name = "BadSessionId", .session_id = bad, .code = "bad_session"});
    cases.push_back({.name = "SessionIdOf65", .session_id = std::string(65, 'a'), .code = "bad_session"});
    cases.push_back({.name = "StateAccepted", .record = {{"state", "accepted"}}, .code = "bad_session"});
    cases.push_back({.name = "AnotherTarget", .record = {{"targetDeviceId", 33}}, .code = "bad_session"});
    cases.push_back({.name = "FromItself", .record = {{"controllerDeviceId", k_me}}, .code = "bad_session"});
    cases.push_back({.name = "FractionalController", .record = {{"controllerDeviceId", 11.0}}, .code = "bad_session"});
    cases.push_back({.name = "ControllerAsText", .record = {{"controllerDeviceId", "11"}}, .code = "bad_session"});
    cases.push_back({.name = "RecordNotAnObject", .faults = {{"method", "GET"}, {"path", "/api/kvm/sessions/ab-12"}, {"status", 200}, {"body", json::array()}}, .code = "bad_session"});
    cases.push_back({.name = "UnknownSession", .faults = {{"method", "GET"}, {"path", "/api/kvm/sessions/ab-12"}, {"status", 404}}, .code = "server_unavailable"});
    cases.push_back({.name = "StoppedMomentsAgo", .held = "stopped", .code = "stopped", .rejected = "busy"});
    cases.push_back({.name = "ControllingThatDevice", .held = "busy", .code = "busy", .rejected = "busy"});
    cases.push_back({.name = "KeyNotBase64", .record = {{"controllerPublicKey", "not a key"}}, .code = "bad_key", .rejected = "denied",
                     .told = RefusedPeer{k_laptop, "not a key", laptop_hex, "bad_key"}});
    cases.push_back({.name = "KeyMissing", .record = {{"controllerPublicKey", nullptr}}, .code = "bad_key", .rejected = "denied",
                     .told = RefusedPeer{k_laptop, "", laptop_hex, "bad_key"}});
    cases.push_back({.name = "FingerprintWithColons",
                     .record = {{"controllerKeyFingerprint", with_colons(laptop_hex)}},
                     .code = "key_fp_mismatch", .rejected = "denied",
                     .audit = std::pair<std::string, std::string>{"key_mismatch", "fingerprint"},
                     .event = "key_fp_mismatch", .name_seen = "",
                     .told = RefusedPeer{k_laptop, laptop_text, with_colons(laptop_hex), "key_fp_mismatch"}});
    cases.push_back({.name = "RecordFingerprintMissing", .record = {{"controllerKeyFingerprint", nullptr}},
                     .code = "key_fp_mismatch", .rejected = "denied",
                     .audit = std::pair<std::string, std::string>{"key_mismatch", "fingerprint"},
                     .event = "key_fp_mismatch", .name_seen = "",
                     .told = RefusedPeer{k_laptop, laptop_text, "", "key_fp_mismatch"}});
    cases.push_back({.name = "MessageFingerprintEmpty", .message_fp = "", .code = "key_fp_mismatch", .rejected = "denied",
                     .audit = std::pair<std::string, std::string>{"key_mismatch", "fingerprint"},
                     .event = "key_fp_mismatch", .name_seen = ""});
    cases.push_back({.name = "MessageFingerprintOfAnotherKey", .message_fp = hex_of(k_other_key), .code = "key_fp_mismatch",
                     .rejected = "denied", .audit = std::pair<std::string, std::string>{"key_mismatch", "fingerprint"},
                     .event = "key_fp_mismatch", .name_seen = ""});
    // The service vouches for another key (both fingerprints fit it): the grant pins the laptop's.
    cases.push_back({.name = "KeyOtherThanTheGrantPins",
                     .record = {{"controllerPublicKey", core::grants::key_text(k_other_key)},
                                {"controllerKeyFingerprint", hex_of(k_other_key)}},
                     .code = "key_changed", .rejected = "denied",
                     .audit = std::pair<std::string, std::string>{"reject", "key_changed"}, .event = "incoming_refused",
                     .told = RefusedPeer{k_laptop, other_text, hex_of(k_other_key), "key_changed"}});
    cases.push_back({.name = "NoGrant", .from = k_stranger, .code = "not_granted", .rejected = "denied",
                     .audit = std::pair<std::string, std::string>{"reject", "not_granted"}, .event = "incoming_refused",
                     .name_seen = "Stranger",
                     .told = RefusedPeer{k_stranger, stranger_text, hex_of(k_stranger_key), "not_granted"}});
    cases.push_back({.name = "NoGrantDeviceListDown", .from = k_stranger,
                     .faults = {{"method", "GET"}, {"path", "/api/kvm/devices"}, {"status", 500}},
                     .code = "not_granted", .rejected = "denied",
                     .audit = std::pair<std::string, std::string>{"reject", "not_granted"}, .event = "incoming_refused",
                     .name_seen = "?",
                     .told = RefusedPeer{k_stranger, stranger_text, hex_of(k_stranger_key), "not_granted"}});
    // A device refused lately whose record vouches for the same key is refused again at once, answered
    // all the same: no device list, no second audit row or notice. The memo holds only for that device
    // with that key: the same device with its right key, and another device, go the whole way.
    cases.push_back({.name = "RefusedLatelyWithTheSameKey", .from = k_stranger,
                     .code = "not_granted", .rejected = "denied",
                     .refused_lately = {RefusedPeer{k_stranger, stranger_text, hex_of(k_stranger_key), "not_granted"}},
                     .list_read = false});
    cases.push_back({.name = "RefusedLatelyForABadKeyAgain", .record = {{"controllerPublicKey", "not a key"}},
                     .code = "bad_key", .rejected = "denied",
                     .refused_lately = {RefusedPeer{k_laptop, "not a key", laptop_hex, "bad_key"}}});
    cases.push_back({.name = "RefusedLatelyForAnotherKey",
                     .refused_lately = {RefusedPeer{k_laptop, other_text, hex_of(k_other_key), "key_changed"},
                                        RefusedPeer{k_laptop, laptop_text, with_colons(laptop_hex), "key_fp_mismatch"}}});
    cases.push_back({.name = "AnotherDeviceRefusedLately",
                     .refused_lately = {RefusedPeer{k_stranger, laptop_text, laptop_hex, "not_granted"}}});
    cases.push_back({.name = "EmergencyWatcherFails", .watcher_fails = true, .code = "no_emergency", .rejected = "no_emergency",
                     .audit = std::pair<std::string, std::string>{"reject", "no_emergency"}, .event = "no_emergency"});
    cases.push_back({.name = "AcceptConflict",
                     .faults = {{"method", "POST"}, {"path", "/api/kvm/sessions/ab-12/accept"}, {"status", 409}},
                     .code = "not_pending", .audit = std::pair<std::string, std::string>{"reject", "timeout"},
                     .event = "not_pending"});
    cases.push_back({.name = "AcceptRateLimited",
                     .faults = {{"method", "POST"}, {"path", "/api/kvm/sessions/ab-12/accept"}, {"status", 429}},
                     .code = "rate_limited", .audit = std::pair<std::string, std::string>{"reject", "rate_limited"},
                     .event = "rate_limited"});
    cases.push_back({.name = "AcceptServerError",
                     .faults = {{"method", "POST"}, {"path", "/api/kvm/sessions/ab-12/accept"}, {"status", 500},
                                {"body", {{"error", "<b>x</b>"}}}},
                     .code = "error"});
    return cases;
}

TEST_F(KvmControlRequest, EveryCheckInItsOrder) {
    for (const Case& c : control_cases()) {
        SCOPED_TRACE(c.name);
        service().reset();
        prepare();
        std::filesystem::remove(dir.path() / "kvm_audit.jsonl");
        events.clear();
        notified = 0;
        admissions = 0;
        told.clear();
        json add = {{"sessionId", "ab-12"}, {"fromDeviceId", c.from}, {"toDeviceId", k_me}, {"announce", false},
                    {"record", c.record}};
        auto added = service().call("POST", "/__test/kvm/sessions", add.dump());
        ASSERT_TRUE(added && added->status == 200);
        if (!c.faults.empty()) service().set_faults(c.faults);
        service().clear_requests();

        auto got = test::core_task::run(core::kvm::session::kvm_control_request(env_for(c), c.session_id, c.message_fp, c.busy));
        if (c.code.empty()) {
            ASSERT_TRUE(got) << got.error().code;
            EXPECT_EQ(got->session_id, "ab-12");
            EXPECT_EQ(got->controller_id, k_laptop);
            EXPECT_EQ(got->controller_name, "Laptop");
            EXPECT_EQ(got->controller_platform, "linux");
            EXPECT_EQ(got->controller_key, k_laptop_key);
            EXPECT_TRUE(got->accept_reply.contains("ticket"));
            EXPECT_EQ(got->watcher != nullptr, !c.capture_running);
            EXPECT_EQ(made_watch->stops, 0);
            EXPECT_EQ(logged("POST", "/accept").size(), 1u);
            EXPECT_FALSE(cache.empty());
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().code, c.code);
            EXPECT_EQ(made_watch->stops, c.code == "not_pending" || c.code == "rate_limited" || c.code == "error" ? 1 : 0);
        }
        const auto rejects = logged("POST", "/reject");
        if (c.rejected) {
            ASSERT_EQ(rejects.size(), 1u);
            EXPECT_EQ(rejects[0]["json"]["reason"], *c.rejected);
        } else {
            EXPECT_TRUE(rejects.empty());
        }
        // A malformed id reaches no endpoint.
        if (c.session_id != "ab-12") {
            EXPECT_TRUE(service().requests().empty());
        }
        const auto rows = core::kvm::session::kvm_audit_latest(dir.path(), std::nullopt);
        if (c.audit) {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].event, c.audit->first);
            EXPECT_EQ(rows[0].reason, c.audit->second);
            EXPECT_EQ(rows[0].role, "target");
            EXPECT_EQ(rows[0].device_id, c.from);
            EXPECT_EQ(rows[0].name, c.name_seen);
        } else {
            EXPECT_TRUE(rows.empty());
        }
        if (c.event) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].second["code"], *c.event);
            if (events[0].first == "kvm:notice") {
                EXPECT_EQ(events[0].second, (json{{"code", "incoming_refused"}, {"deviceId", c.from},
                                                  {"name", c.name_seen}, {"reason", c.code}}));
            } else if (*c.event != "key_fp_mismatch") {
                EXPECT_EQ(events[0].second["message"], c.name_seen);
            }
        } else {
            EXPECT_TRUE(events.empty());
        }
        EXPECT_EQ(notified, c.code == "no_emergency" ? 1 : 0);
        // A request whose key or grant fails never reaches the admission, which would make the running
        // session with that device give way.
        const bool proven = c.code.empty() || c.held || c.code == "no_emergency" || c.code == "not_pending" ||
                            c.code == "rate_limited" || c.code == "error";
        EXPECT_EQ(admissions, proven ? 1 : 0);
        // What the controller keeps names the record's device, and only for a refusal the record earned.
        EXPECT_EQ(told, c.told ? std::vector<core::kvm::session::RefusedPeer>{*c.told} : std::vector<core::kvm::session::RefusedPeer>{});
        if (!c.list_read) {
            EXPECT_TRUE(logged("GET", "/api/kvm/devices").empty());
        }
        service().clear_faults();
    }
}

}  // namespace
}  // namespace kvm_control_request_test
