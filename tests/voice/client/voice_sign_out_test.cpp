// A sign-out leaves the voice room: the signed-out user's microphone is not sent on, nor the room heard.

#include <gtest/gtest.h>

#include "app/src/voice/service.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/voice_rig.hpp"

namespace voice_sign_out_test {

using namespace voice_rig;

TEST_F(VoiceClientTest, SigningOutEndsTheVoiceConnection) {
    velorn::test::AppHarness h;
    const nlohmann::json body = {{"host", "127.0.0.1"}, {"port", voice.port()}, {"apiKey", "key"},
                                 {"apiSecret", "secret"}, {"userId", "carol"}, {"displayName", "Carol"}};
    ASSERT_TRUE(h.call("voice_connect", body.dump()).resolved);
    ASSERT_TRUE(h.call("voice_join", R"({"roomId":"lobby"})").resolved);
    auto service = h.app().states().get<velorn::app::voice::VoiceService>();
    ASSERT_TRUE(service && service->connected());

    (void)h.call("auth_token_clear");
    EXPECT_FALSE(service->connected());
    const auto left = h.call("voice_leave");
    EXPECT_FALSE(left.resolved);
    EXPECT_EQ(left.json, "\"Bağlı değil\"");
}

}  // namespace voice_sign_out_test
