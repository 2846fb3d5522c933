// Registering this device for the KVM: the record's screens and switches, the request against the
// stand-in (exact body, then the layout), and what stops it: no client, no key, a 429 and its back-off,
// a failing layout.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "core/src/kvm/session/registration.hpp"
#include "core/src/kvm/session/self_record.hpp"
#include "core/src/net/http.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/test_clock.hpp"

namespace kvm_registration_test {
namespace {

using namespace velorn;
using core::kvm::session::DesktopBounds;
using core::kvm::session::KvmApiClient;
using core::kvm::session::ScreenDto;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::int64_t k_self = 11;

core::ctx::Key32 test_key() {
    core::ctx::Key32 key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
    return key;
}
constexpr const char* k_key_text = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

struct ScreensCase {
    const char* name;
    std::vector<ScreenDto> screens;
    DesktopBounds desktop;
    const char* expected;
};

TEST(KvmRegistrationScreens, FromTheMonitorsOrTheDesktop) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string long_id(70, 'm');
    const ScreensCase cases[] = {
        {"EmptyIdsNumbered", {{"", {}, 0, 0, 1920, 1080, {}}, {"", {}, 1920, -200, 1280, 1024, {}}}, {},
         R"([{"id":"0","x":0,"y":0,"w":1920,"h":1080,"scalePct":100},)"
         R"({"id":"1","x":1920,"y":-200,"w":1280,"h":1024,"scalePct":100}])"},
        {"LongIdCut", {{long_id, {}, 0, 0, 10, 10, 1.25}}, {},
         R"([{"id":")" "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm" R"(","x":0,"y":0,"w":10,"h":10,"scalePct":125}])"},
        {"HalfRoundsAway", {{"a", {}, 0, 0, 1, 1, 1.375}, {"b", {}, 0, 0, 1, 1, -1.375}}, {},
         R"([{"id":"a","x":0,"y":0,"w":1,"h":1,"scalePct":138},{"id":"b","x":0,"y":0,"w":1,"h":1,"scalePct":-138}])"},
        {"NanAndHuge", {{"a", {}, 0, 0, 1, 1, nan}, {"b", {}, 0, 0, 1, 1, 1e300}}, {},
         R"([{"id":"a","x":0,"y":0,"w":1,"h":1,"scalePct":0},{"id":"b","x":0,"y":0,"w":1,"h":1,"scalePct":2147483647}])"},
        {"NoMonitorZeroWidth", {}, {-5, 7, 0, 900},
         R"([{"id":0,"w":1,"h":900,"x":-5,"y":7,"scalePct":100}])"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::kvm::session::kvm_registration_screens(c.screens, c.desktop).dump(), c.expected) << c.name;
}

TEST(KvmRegistrationScreens, RecordCarriesTheSwitches) {
    const struct {
        core::kvm::session::RegistrationSwitches switches;
        const char* caps;
    } cases[] = {
        {{true, true}, R"({"control":true,"controllable":true,"platform":"linux","protoVer":1,"grants":1})"},
        {{false, true}, R"({"control":false,"controllable":true,"platform":"linux","protoVer":1,"grants":1})"},
        {{false, false}, R"({"control":false,"controllable":false,"platform":"linux","protoVer":1,"grants":1})"},
    };
    for (const auto& c : cases) {
        const ojson record = core::kvm::session::kvm_registration_record(test_key(), c.switches, ojson::array());
        EXPECT_EQ(record.dump(), std::string(R"({"publicKey":")") + k_key_text + R"(","caps":)" + c.caps +
                                     R"(,"screens":[]})");
    }
}

class KvmRegistration : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        core::kvm::session::self_record_reset();
        service().add_users({{"token", "tok-r"}, {"userId", 3}});
        service().add_users({{"device", std::to_string(k_self)}, {"key", "key-r"}, {"userId", 3}});
        auto reply = service().call("POST", "/__test/grants/devices",
                                    json::array({{{"deviceId", k_self}, {"name", "me"}, {"publicKey", "OLD"}}}).dump());
        ASSERT_TRUE(reply && reply->status == 200);
        auto http = service().client();
        ASSERT_TRUE(http);
        auto made = core::grants::api_context_new(service().base_url(), "tok-r", k_self, "key-r", *http);
        ASSERT_TRUE(made);
        made->clock = &clock;
        made->limiter = std::make_shared<core::link::api::RateLimiter>();
        client = *made;
    }

    core::kvm::session::RegistrationEnv env(core::kvm::session::RegistrationSwitches switches) const {
        core::kvm::session::RegistrationEnv e;
        e.client = [c = client] { return Result<KvmApiClient>(c); };
        e.public_key = [] { return std::optional<core::ctx::Key32>(test_key()); };
        e.switches = [switches] { return switches; };
        e.monitors = [] { return std::vector<ScreenDto>{{"DP-1", std::string("Left"), 0, 0, 2560, 1440, 1.5}}; };
        e.desktop = [] { return DesktopBounds{}; };
        e.link_record = [] { return ojson{{"link", {{"schema", 1}, {"features", ojson::object()}}}}; };
        e.layout_load = [](KvmApiClient c) -> boost::asio::awaitable<Result<json>> {
            co_return co_await core::kvm::session::kvm_api_request(c, "GET", "/api/kvm/devices/self/layout", std::nullopt);
        };
        return e;
    }

    // The bodies of the registration's requests as sent, members in their order.
    std::vector<std::string> sent_bodies() const {
        auto reply = service().call("GET", "/__test/requests");
        EXPECT_TRUE(reply);
        std::vector<std::string> out;
        if (!reply) return out;
        for (const auto& e : ojson::parse(reply->body))
            if (e["method"] == "PUT" && e["path"] == "/api/kvm/devices/self") out.push_back(e["json"].dump());
        return out;
    }

    std::size_t layout_reads() const {
        std::size_t n = 0;
        for (const auto& e : service().requests())
            if (e["path"] == "/api/kvm/devices/self/layout") ++n;
        return n;
    }

    test::TestClock clock;
    KvmApiClient client;
};

TEST_F(KvmRegistration, SendsTheRecordThenLoadsTheLayout) {
    auto outcome = test::core_task::run(core::kvm::session::kvm_register_device(env({false, true})));
    ASSERT_TRUE(outcome.done) << outcome.done.error().code;
    ASSERT_TRUE(outcome.layout);
    EXPECT_EQ(*outcome.layout, (json{{"version", 0}, {"layout", nullptr}}));
    const auto bodies = sent_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], std::string(R"({"publicKey":")") + k_key_text +
                             R"(","caps":{"control":false,"controllable":true,"platform":"linux","protoVer":1,)"
                             R"("grants":1},"screens":[{"id":"DP-1","x":0,"y":0,"w":2560,"h":1440,"scalePct":150}],)"
                             R"("link":{"schema":1,"features":{}}})");
    // The service lists what was registered.
    auto list = test::core_task::run(core::kvm::session::kvm_api_list_devices(client));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["publicKey"], k_key_text);
    EXPECT_EQ((*list)[0]["caps"]["controllable"], true);
    // Its members are the ones the capability publisher sends with its record.
    auto part = core::kvm::session::self_record_kvm_part();
    ASSERT_TRUE(part);
    EXPECT_FALSE(part->contains("link"));
    EXPECT_EQ((*part)["caps"]["control"], false);
}

TEST_F(KvmRegistration, NothingIsSentWithoutAClientOrAKey) {
    auto no_client = env({true, true});
    no_client.client = [] { return Result<KvmApiClient>(fail("not_ready")); };
    auto no_key = env({true, true});
    no_key.public_key = [] { return std::optional<core::ctx::Key32>(); };
    EXPECT_TRUE(core::kvm::session::kvm_registration_ready(env({true, true})));
    for (auto* e : {&no_client, &no_key}) {
        EXPECT_FALSE(core::kvm::session::kvm_registration_ready(*e));
        auto outcome = test::core_task::run(core::kvm::session::kvm_register_device(*e));
        ASSERT_FALSE(outcome.done);
        EXPECT_EQ(outcome.done.error().code, "not_ready");
        EXPECT_FALSE(outcome.layout);
    }
    EXPECT_TRUE(sent_bodies().empty());
    EXPECT_EQ(layout_reads(), 0u);
    EXPECT_FALSE(core::kvm::session::self_record_kvm_part());
}

TEST_F(KvmRegistration, ARateLimitedAnswerHoldsTheNextAttemptBack) {
    service().set_faults({{"path", "/api/kvm/devices/self"}, {"method", "PUT"}, {"status", 429}, {"retryAfter", 30}, {"times", 1}});
    auto first = test::core_task::run(core::kvm::session::kvm_register_device(env({true, false})));
    ASSERT_FALSE(first.done);
    EXPECT_EQ(first.done.error().code, "rate_limited");
    EXPECT_EQ(layout_reads(), 0u);
    // During the back-off the client refuses without asking the service.
    auto second = test::core_task::run(core::kvm::session::kvm_register_device(env({true, false})));
    ASSERT_FALSE(second.done);
    EXPECT_EQ(second.done.error().code, "rate_limited");
    EXPECT_EQ(sent_bodies().size(), 1u);
    clock.advance(std::chrono::seconds(31));
    auto third = test::core_task::run(core::kvm::session::kvm_register_device(env({true, false})));
    EXPECT_TRUE(third.done);
    EXPECT_EQ(sent_bodies().size(), 2u);
}

TEST_F(KvmRegistration, AFailedLayoutLoadLeavesTheRegistrationDone) {
    service().set_faults({{"path", "/api/kvm/devices/self/layout"}, {"status", 500}});
    auto outcome = test::core_task::run(core::kvm::session::kvm_register_device(env({true, true})));
    EXPECT_TRUE(outcome.done);
    EXPECT_FALSE(outcome.layout);
    EXPECT_EQ(layout_reads(), 1u);
}

}  // namespace
}  // namespace kvm_registration_test
