// programs.call of a companion extension through the door the program bridge registers: the signed
// list, the write-method rules and the 5 s call to the running program.

#include <gtest/gtest.h>

#include "app/src/ext/bridge/methods/programs.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "tests/programs/remote/remote_fixture.hpp"

namespace velorn::test {
namespace extension_call_test {

using nlohmann::json;
using OJson = nlohmann::ordered_json;

class ExtensionCall : public RemoteFixture {
  protected:
    app::ext::BridgeOutcome call_program(const std::string& method, bool background, bool gesture) {
        auto door = m_harness->app().states().get<app::ext::ExtProgramBridge>();
        EXPECT_TRUE(door && door->call);
        auto record = app::programs::installed::programs_list(m_harness->app()).get(k_program);
        EXPECT_TRUE(record);
        return door->call(m_harness->app(), *record, method, OJson{{"q", 1}}, background, gesture);
    }
};

TEST_F(ExtensionCall, SignedMethodsUnderTheirRules) {
    auto r = call_program("list", true, false);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["params"], OJson({{"q", 1}}));
    EXPECT_EQ(call_program("put", true, true).error().message, "Yazma yöntemleri arka plandan çağrılamaz");
    EXPECT_EQ(call_program("put", false, false).error().code, "gesture_required");
    EXPECT_TRUE(call_program("put", false, true));
    EXPECT_EQ(call_program("nope", false, true).error().code, "method_not_allowed");
    // Each call went out on its own connection, as the program saw it.
    EXPECT_EQ(bridge_lines().size(), 2u);
}

TEST_F(ExtensionCall, ProgramGoneIsUnavailable) {
    m_bridge->stop();
    const auto r = call_program("list", false, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "bridge_unavailable");
}

}  // namespace extension_call_test
}  // namespace velorn::test
