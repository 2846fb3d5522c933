// The background restart of a failed playback output: tried again with a growing back-off while
// peers are listened to, until it succeeds; nothing while the output is healthy or no source is open.

#include <gtest/gtest.h>

#include "app/src/link/media/audio/player.hpp"
#include "platform/fake/scripted_audio_devices.hpp"

namespace player_retry_test {

using namespace velorn::app::link::media::audio;
using namespace velorn::platform;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(LinkAudioPlayerRetry, BackOffUntilTheOutputReturns) {
    auto d = std::make_shared<ScriptedAudioDevices>();
    d->outputs = {AudioDevice{"spk1", "Speakers", AudioFlow::Output, 2, 48000}};
    d->default_output_id = "spk1";
    AudioPlayer player(d);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(audio_play_retry(player, t0), RetryOutcome::Idle);  // nothing open
    ASSERT_TRUE(audio_play_open_source(player, 1, 40, 1.0f, true));
    EXPECT_EQ(audio_play_retry(player, t0), RetryOutcome::Idle);  // healthy

    // The device fails and will not start again for a while.
    d->start_failures.emplace("spk1", velorn::Error{k_audio_device_gone, {}, k_text_device_gone, 0});
    player.failed->store(true);
    struct Step {
        milliseconds at;
        RetryOutcome outcome;
    };
    const Step steps[] = {
        {milliseconds(0), RetryOutcome::Failed},     {milliseconds(0), RetryOutcome::Waiting},
        {milliseconds(999), RetryOutcome::Waiting},  {milliseconds(1000), RetryOutcome::Failed},
        {milliseconds(2999), RetryOutcome::Waiting}, {milliseconds(3000), RetryOutcome::Failed},
        {milliseconds(7000), RetryOutcome::Failed},  {milliseconds(15000), RetryOutcome::Failed},
        {milliseconds(31000), RetryOutcome::Failed},  // 16 s
        {milliseconds(60999), RetryOutcome::Waiting}, {milliseconds(61000), RetryOutcome::Failed},  // 30 s at most
        {milliseconds(91000), RetryOutcome::Failed},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(audio_play_retry(player, t0 + s.at), s.outcome) << s.at.count();
        EXPECT_TRUE(player.failed->load()) << s.at.count();  // received sound does not stay dead
    }
    d->start_failures.clear();
    EXPECT_EQ(audio_play_retry(player, t0 + seconds(121)), RetryOutcome::Restarted);
    EXPECT_TRUE(audio_play_output_running(player));
    EXPECT_FALSE(player.failed->load());
    EXPECT_EQ(audio_play_retry(player, t0 + seconds(121)), RetryOutcome::Idle);

    // A later failure starts the back-off afresh; closing the last source ends the retries.
    d->start_failures.emplace("spk1", velorn::Error{k_audio_device_gone, {}, k_text_device_gone, 0});
    player.failed->store(true);
    EXPECT_EQ(audio_play_retry(player, t0 + seconds(200)), RetryOutcome::Failed);
    EXPECT_EQ(audio_play_retry(player, t0 + seconds(201)), RetryOutcome::Failed);
    audio_play_stop_source(player, 1);
    EXPECT_EQ(audio_play_retry(player, t0 + seconds(300)), RetryOutcome::Idle);
    EXPECT_FALSE(player.failed->load());
}

}  // namespace player_retry_test
