// Events reach the page with their members in the order they were built, through the application's
// emitter: the text the page receives is compared byte for byte.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/src/startup/link_services.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/link/session/listeners.hpp"
#include "core/src/link/signal/signal_out.hpp"
#include "tests/support/app_harness.hpp"

namespace velorn::test {
namespace event_order_test {

std::vector<std::string> payloads(AppHarness& h, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : h.shell().emitted_named(name))
        if (e.window == "main") out.push_back(e.payload);
    return out;
}

TEST(EventOrder, MembersReachThePageInTheOrderTheyWereSet) {
    AppHarness h;
    app::startup::core_host_install(h.application().app_handle());
    h.shell().clear_events();

    core::ctx::core_emit("order:test", nlohmann::ordered_json{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}});
    EXPECT_EQ(payloads(h, "order:test"), std::vector<std::string>{R"({"z":1,"a":{"y":true,"b":null}})"});

    core::link::signal::SignalOut out(core::ctx::core_host()->env_emitter());
    ASSERT_TRUE(out.send("s-1", core::link::signal::SigIce{"cand", "0", 0}));
    EXPECT_EQ(payloads(h, "link:signal-out"),
              std::vector<std::string>{
                  R"({"sessionId":"s-1","payload":{"t":"candidate","candidate":"cand","sdpMid":"0","sdpMLineIndex":0}})"});

    core::link::session::emit_link_session({"s-2", {3}, 7, 0, 255, std::nullopt});
    EXPECT_EQ(payloads(h, "link:session"),
              std::vector<std::string>{
                  R"({"deviceId":7,"sessionId":"s-2","state":"signaling","path":null,"rttMs":null,"channels":["files"]})"});
}

}  // namespace event_order_test
}  // namespace velorn::test
