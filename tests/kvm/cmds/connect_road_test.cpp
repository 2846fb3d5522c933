// kvm_connect in the running application against the stand-in: the command starts the controller's
// connect task and answers; a device the service does not list is then the controller's "kvm:error",
// with nothing opened, and the request it made is over.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/src/kvm/controller_start.hpp"
#include "app/src/kvm/kvm_state.hpp"
#include "app/src/kvm/session_roads.hpp"
#include "tests/kvm/cmds/kvm_road.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/service_fixture.hpp"

namespace kvm_connect_road_test {
namespace {

using namespace velorn;
using nlohmann::json;
using test::core_task::eventually;

constexpr std::int64_t k_self = 31;

class KvmConnectRoad : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped()) return;
        h = test::kvm_road::app_on(service());
        test::kvm_road::sign_in(service(), "tok-c", k_self, "ckey", true);
        ASSERT_TRUE(app::kvm::kvm_controller_start(h->app(), test::kvm_road::still_capture_ports()));
        auto kvm = h->app().states().get<app::kvm::KvmShared>();
        (void)kvm->set_enabled(true, true);
        ASSERT_TRUE(kvm->post_settings_changed());
    }

    std::unique_ptr<test::AppHarness> h;
};

TEST_F(KvmConnectRoad, AnUnlistedDeviceIsTheControllersErrorAndEndsTheRequest) {
    service().clear_requests();
    const auto errors = [&] {
        std::vector<json> out;
        for (const auto& e : h->shell().emitted_named("kvm:error")) {
            const json j = json::parse(e.payload);
            if (j["code"] == "no_device") out.push_back(j);
        }
        return out;
    };
    const auto answer = h->call("kvm_connect", R"({"deviceId": 4242})");
    ASSERT_TRUE(answer.resolved) << answer.json;
    EXPECT_EQ(answer.json, "null");
    ASSERT_TRUE(eventually([&] { return !errors().empty(); }));

    bool listed = false;
    for (const auto& r : service().requests()) listed |= r["path"] == "/api/kvm/devices";
    EXPECT_TRUE(listed);
    EXPECT_TRUE(h->shell().emitted_named("kvm:rejected").empty());  // a failure, not the target's refusal
    for (const auto& r : service().requests()) EXPECT_NE(r["path"], "/api/kvm/sessions") << "a session was created";
    EXPECT_TRUE(h->app().states().get<app::kvm::KvmShared>()->live().ids().empty());

    // The request ended with the report: the next connect asks the service again.
    const auto lists = [&] {
        std::size_t n = 0;
        for (const auto& r : service().requests()) n += r["path"] == "/api/kvm/devices";
        return n;
    };
    // (Its end is posted right after the error, so the connect is asked until it lists.)
    const std::size_t before = lists();
    ASSERT_TRUE(eventually([&] {
        EXPECT_TRUE(h->call("kvm_connect", R"({"deviceId": 4242})").resolved);
        return lists() > before;
    }));
}

TEST_F(KvmConnectRoad, ASessionIdNotOfTheServicesFormOpensNothing) {
    auto kvm = h->app().states().get<app::kvm::KvmShared>();
    std::vector<std::string> posted;
    app::kvm::SessionRoads roads;
    roads.app = &h->app();
    roads.kvm = kvm;
    roads.post = [&posted](core::kvm::ctl::KvmEvent e) {
        posted.push_back(std::to_string(e.index()));
        return true;
    };
    const std::string relay = service().base_url() + "/relay";
    for (const std::string& id : std::vector<std::string>{"link-5-1", "../a", "ab cd", std::string(65, 'a'), ""}) {
        core::kvm::session::ConnectPending pending;
        pending.target.device_id = 5;
        pending.reply = {{"sessionId", id}, {"relayUrl", relay}, {"ticket", "t"}};
        auto opened = app::kvm::kvm_open_controlling(roads, pending);
        ASSERT_FALSE(opened) << id;
        EXPECT_EQ(opened.error().code, "bad_session") << id;
    }
    EXPECT_TRUE(posted.empty());
    EXPECT_TRUE(kvm->live().ids().empty());
}

}  // namespace
}  // namespace kvm_connect_road_test
