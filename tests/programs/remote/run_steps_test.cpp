// The steps of an incoming command that need no service: ids, the budget, "from" and the result.

#include <gtest/gtest.h>

#include "app/src/programs/remote/run.hpp"

namespace velorn::app::programs::remote {
namespace run_steps_test {

using namespace std::chrono_literals;

TEST(RemoteRunSteps, CommandIds) {
    EXPECT_EQ(remote_command_id(OJson(42)), "42");
    EXPECT_EQ(remote_command_id(OJson("42")), "42");
    EXPECT_EQ(remote_command_id(OJson(std::string(64, 'a'))), std::string(64, 'a'));
    for (const OJson& bad : {OJson(-1), OJson(1.5), OJson(""), OJson("a_b"), OJson("a.b"), OJson("ç"),
                             OJson(std::string(65, 'a')), OJson(nullptr), OJson(true), OJson::array()})
        EXPECT_FALSE(remote_command_id(bad)) << bad;
}

TEST(RemoteRunSteps, Budget) {
    struct Case {
        std::optional<std::uint64_t> t;
        std::chrono::nanoseconds budget;
    } cases[] = {
        {std::nullopt, 13'500ms},
        {0, 666'666'667ns},
        {3, 2s},
        {600, 58'500ms},
    };
    for (const auto& c : cases) EXPECT_EQ(remote_bridge_budget(c.t), c.budget) << c.t.value_or(99);
}

TEST(RemoteRunSteps, FromAndResultRecords) {
    Command cmd;
    cmd.fromDeviceId = 7;
    cmd.fromDeviceName = "Lap\ntop\t" + std::string(100, 'x');
    const auto line = remote_request_add_from("{\"id\":1,\"method\":\"a\",\"params\":{}}\n", cmd);
    const auto j = OJson::parse(line);
    EXPECT_EQ(j["from"]["deviceId"], "7");
    EXPECT_EQ(j["from"]["deviceName"], "Lap top" + std::string(57, 'x'));
    EXPECT_EQ(OJson::parse(remote_request_add_from("{\"id\":1}\n", Command{}))["from"],
              OJson({{"deviceId", nullptr}, {"deviceName", nullptr}}));

    // {"result":"..."} is 13 bytes around the text.
    EXPECT_EQ(remote_result_record(OJson(std::string(65'536 - 13, 'r')))["result"].get<std::string>().size(), 65'523u);
    EXPECT_EQ(remote_result_record(OJson(std::string(65'536 - 12, 'r')))["error"]["code"], "too_large");
    const programs::bridge::BridgeResult<OJson> failed = programs::bridge::bridge_fail("busy", std::string(600, 'm'));
    EXPECT_EQ(remote_result_record(failed)["error"]["message"].get<std::string>().size(), 500u);
}

}  // namespace run_steps_test
}  // namespace velorn::app::programs::remote
