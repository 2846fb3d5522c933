// Routing controls on the private sound server: an output's mute, a null output of this process made
// the default, and another program's playback moved onto it and back.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

#include "platform/include/audio_routing.hpp"
#include "tests/link/audio/pulse_server.hpp"

extern char** environ;

namespace pulse_routing_test {

using namespace velorn::platform;

using LinkAudioRouting = link_audio_pulse::PulseFixture;

TEST_F(LinkAudioRouting, MuteRoundTripAndRefusals) {
    auto routing = open_sound_server_routing("velorn-test");
    ASSERT_TRUE(routing) << routing.error().text();
    auto& r = **routing;
    ASSERT_TRUE(r.set_output_muted("velorn_out", true));
    auto m = r.output_muted("velorn_out");
    ASSERT_TRUE(m);
    EXPECT_TRUE(*m);
    ASSERT_TRUE(r.set_output_muted("velorn_out", false));
    EXPECT_FALSE(*r.output_muted("velorn_out"));
    struct Case {
        const char* name;
        const char* code;
    };
    const Case cases[] = {{"no_such_output", k_audio_device_gone},
                          {"velorn_out sink_name=evil", k_audio_invalid_argument},
                          {"", k_audio_invalid_argument},
                          {"a;b", k_audio_invalid_argument}};
    for (const auto& c : cases) {
        auto got = r.output_muted(c.name);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().code, c.code) << c.name;
        auto set = r.set_output_muted(c.name, true);
        ASSERT_FALSE(set) << c.name;
        EXPECT_EQ(set.error().code, c.code) << c.name;
        auto def = r.set_default_output(c.name);
        ASSERT_FALSE(def) << c.name;
        EXPECT_EQ(def.error().code, c.code) << c.name;
        if (std::string(c.code) == k_audio_invalid_argument) {
            auto add = r.add_null_output(c.name);
            ASSERT_FALSE(add) << c.name;
            EXPECT_EQ(add.error().code, c.code) << c.name;
        }
    }
    EXPECT_FALSE(r.remove_null_output(987654));
}

TEST_F(LinkAudioRouting, NullOutputTakesOtherProgramsPlayback) {
    auto routing = open_sound_server_routing("velorn-test");
    ASSERT_TRUE(routing);
    auto& r = **routing;
    // Another program plays on the default output.
    pid_t pid = 0;
    const char* argv[] = {"pacat", "--raw", "--device=velorn_out", "/dev/zero", nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "pacat", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    std::optional<PlaybackStreamInfo> other;
    (void)r.wait_until(link_audio_pulse::k_pulse_wait, [&] {
        auto streams = r.playback_streams();
        // A loaded server may list the stream a moment before it is linked to its output.
        if (streams)
            for (const auto& s : *streams)
                if (!s.this_process && !s.output.empty()) other = s;
        return other.has_value();
    });
    ASSERT_TRUE(other);
    EXPECT_EQ(other->output, "velorn_out");

    auto handle = r.add_null_output("velorn_quiet_test");
    ASSERT_TRUE(handle) << handle.error().text();
    ASSERT_TRUE(r.set_default_output("velorn_quiet_test"));
    auto def = r.default_output();
    ASSERT_TRUE(def && *def);
    EXPECT_EQ(**def, "velorn_quiet_test");
    // Another client of the server sees it once its events arrived.
    EXPECT_TRUE(devices_see([&] {
        auto d = devices->default_output();
        return d && *d && (*d)->id == "velorn_quiet_test";
    }));
    ASSERT_TRUE(r.move_playback_stream(other->index, "velorn_quiet_test"));
    // A loaded server may list the stream on its old output a moment after the move was answered.
    EXPECT_TRUE(r.wait_until(link_audio_pulse::k_pulse_wait, [&] {
        auto streams = r.playback_streams();
        bool moved = false;
        if (streams)
            for (const auto& s : *streams) moved = moved || (s.index == other->index && s.output == "velorn_quiet_test");
        return moved;
    }));
    // Put back: the stream returns, the default returns, the null output goes.
    ASSERT_TRUE(r.move_playback_stream(other->index, "velorn_out"));
    ASSERT_TRUE(r.set_default_output("velorn_out"));
    ASSERT_TRUE(r.remove_null_output(*handle));
    EXPECT_TRUE(devices_see([&] {
        auto outputs = devices->list_outputs();
        if (!outputs) return false;
        for (const auto& o : *outputs)
            if (o.id == "velorn_quiet_test") return false;
        return true;
    }));
    EXPECT_FALSE(r.move_playback_stream(987654, "velorn_out"));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace pulse_routing_test
