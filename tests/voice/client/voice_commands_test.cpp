// The voice commands as the front end calls them: arguments, answers, events to the main window
// only, and the secret kept out of the log.

#include <gtest/gtest.h>

#include "tests/support/app_harness.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/voice_rig.hpp"

namespace voice_commands_test {

using namespace voice_rig;

TEST_F(VoiceClientTest, CommandsAnswerThePageAndTellOnlyTheMainWindow) {
    velorn::test::capture_log();
    velorn::test::AppHarness h;
    const nlohmann::json body = {{"host", "127.0.0.1"}, {"port", voice.port()}, {"apiKey", "key"},
                                 {"apiSecret", "s3cr3t-voice-pass"}, {"userId", "carol"}, {"displayName", "Carol"}};
    const auto connected = h.call("voice_connect", body.dump());
    ASSERT_TRUE(connected.resolved) << connected.json;
    EXPECT_EQ(nlohmann::json::parse(connected.json).get<std::string>().substr(0, 9), "session-1");

    const auto devices = nlohmann::json::parse(h.call("voice_devices").json);
    EXPECT_EQ(devices["inputs"], nlohmann::json::array({"voice_mic"}));
    EXPECT_EQ(devices["default_input"], "voice_mic");
    EXPECT_EQ(devices["default_output"], "voice_spk");
    std::vector<std::string> keys;
    for (auto it = devices.begin(); it != devices.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.size(), 4u);

    struct Call {
        const char* command;
        nlohmann::json args;
        bool resolves;
        std::string answer;
    };
    for (const auto& c : std::vector<Call>{
             {"voice_set_volume", {{"userId", "dave"}, {"volume", 3.5}}, true, "null"},
             {"voice_set_volume", {{"userId", "dave"}, {"volume", -1}}, true, "null"},
             {"voice_set_volume", {{"userId", "dave"}, {"volume", "loud"}}, false, ""},
             {"voice_set_muted", {{"muted", true}}, true, "null"},
             {"voice_set_deafened", {{"deafened", false}}, true, "null"},
             {"voice_join", {{"roomId", "lobby"}, {"maxUsers", 300}}, true, "null"},
             {"voice_mute_player", {{"userId", "dave"}, {"mute", true}}, true, "null"},
             {"voice_leave", nlohmann::json::object(), true, "null"},
             {"voice_disconnect", nlohmann::json::object(), true, "null"},
             {"voice_leave", nlohmann::json::object(), false, "\"Bağlı değil\""},
         }) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        const auto a = h.call(c.command, c.args.dump());
        EXPECT_EQ(a.resolved, c.resolves) << a.json;
        if (!c.answer.empty()) {
            EXPECT_EQ(a.json, c.answer);
        }
    }
    const auto joins = voice.datagrams(0, 3);
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0]["hex"].get<std::string>().substr(132, 4), "012c");  // 300 users

    std::size_t voice_events = 0;
    for (const auto& e : h.shell().emitted()) {
        if (e.name.rfind("voice:", 0) != 0) continue;
        ++voice_events;
        EXPECT_EQ(e.target.kind, velorn::shell::EventTarget::Kind::Label) << e.name;
        EXPECT_EQ(e.target.value, "main") << e.name;
    }
    EXPECT_GT(voice_events, 0u);
    EXPECT_EQ(velorn::test::count_in(velorn::test::logged_text(), "s3cr3t-voice-pass"), 0u);
    EXPECT_EQ(pulse->captures(), 0u);
}

}  // namespace voice_commands_test
