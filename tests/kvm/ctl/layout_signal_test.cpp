// The service's layout-changed signal: this device's layout is loaded again when the change names it,
// or names no device while the service holds no layout for it; the controller announces what comes
// back to the window "main".

#include <gtest/gtest.h>

#include "tests/support/ctl_fixture.hpp"

namespace velorn::core::kvm::ctl {
namespace layout_signal_test {

using testing::CtlFixture;

TEST(KvmLayoutSignal, ReloadsOnlyForThisDevice) {
    const struct {
        const char* payload;
        bool absent;
        bool reload;
    } cases[] = {
        {R"({"deviceId":1,"version":3})", false, true},
        {R"({"deviceId":2,"version":3})", true, false},
        {R"({"deviceId":"1"})", false, false},
        {R"({"version":3})", true, true},
        {R"({"version":3})", false, false},
        {"null", true, true},
    };
    for (const auto& c : cases) {
        CtlFixture f;
        f.layout_absent = c.absent;
        f.ctl->handle(ev::ServerSignal{"KvmLayoutChanged", nlohmann::json::parse(c.payload)});
        EXPECT_EQ(f.layout_reloads, c.reload ? 1 : 0) << c.payload << " absent " << c.absent;
    }
}

TEST(KvmLayoutSignal, ANewLayoutIsAnnouncedToMain) {
    CtlFixture f;
    f.ctl->handle(ev::LayoutChanged{nlohmann::ordered_json::parse(R"({"version":4,"layout":{"devices":{}}})")});
    ASSERT_FALSE(f.emitted.empty());
    EXPECT_EQ(f.emitted.back().event, "kvm:layout-changed");
    EXPECT_EQ(f.emitted.back().payload, nlohmann::json::parse(R"({"version":4,"layout":{"devices":{}}})"));
    f.ctl->handle(ev::LayoutChanged{nlohmann::ordered_json::parse(R"({"other":1})")});
    EXPECT_EQ(f.emitted.back().payload, nlohmann::json::parse(R"({"version":null,"layout":null})"));
}

}  // namespace layout_signal_test
}  // namespace velorn::core::kvm::ctl
