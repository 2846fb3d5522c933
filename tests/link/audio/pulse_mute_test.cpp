// The local mute of shared sound on the private sound server: a sink whose loopback goes silent when
// muted gets the redirect (this process's silent output as the default, the other programs' playback
// moved onto it, the share still hearing it), a sink known to keep its loopback gets the mute; a new
// default output is handled the same way; every change is journalled and put back by the stop, or
// after a crash by the start-up sweep.

#include <gtest/gtest.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "app/src/link/audio/restore_journal.hpp"
#include "app/src/link/audio/restore_session.hpp"
#include "app/src/link/media/audio/local_mute.hpp"
#include "app/src/link/media/audio/loopback_capture.hpp"
#include "app/src/link/media/audio/selftest_cache.hpp"
#include "tests/link/audio/pulse_server.hpp"

extern char** environ;

namespace pulse_mute_test {

using namespace velorn::app::link::media::audio;
using namespace velorn::app::link::audio;
using namespace velorn::platform;
namespace fs = std::filesystem;

class LinkAudioMute : public link_audio_pulse::PulseFixture {
protected:
    void SetUp() override {
        PulseFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto r = open_sound_server_routing("velorn-test");
        ASSERT_TRUE(r) << r.error().text();
        routing = std::shared_ptr<AudioRouting>(std::move(*r));
        char tmpl[] = "/tmp/velorn-mute-XXXXXX";
        folder = mkdtemp(tmpl);
        // Another program plays a tone on the default output.
        const auto tone = folder / "tone.raw";
        {
            std::ofstream out(tone, std::ios::binary);
            for (int i = 0; i < 48000; ++i) {
                const auto v = static_cast<std::int16_t>(16000.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0));
                out.write(reinterpret_cast<const char*>(&v), 2);
            }
        }
        const std::string cmd = "while :; do cat " + tone.string() +
                                "; done | exec pacat --raw --format=s16le --rate=48000 --channels=1 "
                                "--client-name=velorn-tone --device=velorn_out";
        const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        ASSERT_EQ(posix_spawn(&player, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ), 0);
        posix_spawnattr_destroy(&attr);
        ASSERT_TRUE(settles([&] { return !tone_output().empty(); }));
        ASSERT_EQ(tone_output(), "velorn_out");
    }
    void TearDown() override {
        if (player > 0) {
            ::kill(-player, SIGTERM);
            int status = 0;
            ::waitpid(player, &status, 0);
        }
        server().pactl("set-default-sink velorn_out");
        server().pactl("set-sink-mute velorn_out 0");
        std::error_code ec;
        if (!folder.empty()) fs::remove_all(folder, ec);
    }
    // The other program's stream.
    std::optional<PlaybackStreamInfo> tone_stream() {
        auto streams = routing->playback_streams();
        if (streams)
            for (const auto& st : *streams)
                if (st.program == "velorn-tone") return st;
        return std::nullopt;
    }
    std::string tone_output() {
        auto st = tone_stream();
        return st ? st->output : std::string();
    }
    void move_tone(const std::string& sink) {
        auto st = tone_stream();
        ASSERT_TRUE(st);
        ASSERT_TRUE(routing->move_playback_stream(st->index, sink));
    }
    std::string default_output() {
        auto d = routing->default_output();
        return d && *d ? **d : std::string();
    }
    bool muted(const std::string& output) {
        auto m = routing->output_muted(output);
        return m && *m;
    }
    // As the routing connection sees the server: the one the code under test waited on.
    bool has_output(const std::string& id) {
        auto m = routing->output_muted(id);
        return m || m.error().code != velorn::platform::k_audio_device_gone;
    }
    // Until `done` holds as the routing connection sees the server.
    bool settles(const std::function<bool()>& done) {
        return routing->wait_until(std::chrono::seconds(30), done);
    }
    // The user's new default output has reached both connections of the code under test.
    void default_seen(const std::string& name) {
        ASSERT_TRUE(settles([&] { return default_output() == name; })) << name;
        ASSERT_TRUE(devices_see([&] {
            auto d = devices->default_output();
            return d && *d && (*d)->id == name;
        })) << name;
    }
    std::vector<JournalAction> journal() {
        auto d = journal_read(folder / k_audio_journal_file);
        return d ? d->actions : std::vector<JournalAction>{};
    }
    // The capture hears the tone: the local mute did not silence the share.
    void expect_tone(FrameQueue& frames) {
        while (frames.recv_for(std::chrono::milliseconds(0))) {
        }  // what a stream before the last change recorded
        std::vector<float> left;
        for (int i = 0; i < 150; ++i) {
            auto f = frames.recv_for(std::chrono::seconds(20));
            ASSERT_TRUE(f) << i;
            for (std::size_t k = 0; k < f->samples.size(); k += 2) left.push_back(f->samples[k]);
        }
        EXPECT_TRUE(link_audio_pulse::has_tone(left, 1000.0f));
    }

    std::shared_ptr<AudioRouting> routing;
    fs::path folder;
    pid_t player = 0;
};

TEST_F(LinkAudioMute, SilentLoopbackGetsTheRedirectAndStopPutsItBack) {
    SystemAudioCapturer capturer(devices, CaptureMuteSetup{routing, folder});
    auto frames = std::make_shared<FrameQueue>(256);
    auto handle = loopback_capture_start(capturer, frames);
    ASSERT_TRUE(handle) << handle.error().text();
    const std::string quiet = local_mute_null_name();
    ASSERT_TRUE(handle->route());
    EXPECT_EQ(handle->route()->debug(), "Redirect { name: \"" + quiet + "\" }");
    // This server silences a muted sink's loopback: the test found it and stored the answer.
    EXPECT_EQ(audio_selftest_load(folder, "velorn_out"), std::optional<bool>(false));
    EXPECT_FALSE(muted("velorn_out"));
    EXPECT_EQ(default_output(), quiet);
    EXPECT_EQ(tone_output(), quiet);
    const auto actions = journal();
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0], JournalAction(link_audio_pulse::loaded_module(*routing, quiet)));
    ASSERT_TRUE(std::holds_alternative<PulseMove>(actions[1]));
    EXPECT_EQ(std::get<PulseMove>(actions[1]).prev_sink, "velorn_out");
    EXPECT_EQ(actions[2], JournalAction(PulseDefault{"sink", "velorn_out", quiet}));
    expect_tone(*frames);

    handle->stop();
    EXPECT_EQ(tone_output(), "velorn_out");
    EXPECT_EQ(default_output(), "velorn_out");
    EXPECT_FALSE(has_output(quiet));
    EXPECT_FALSE(fs::exists(folder / k_audio_journal_file));
}

// The self-test decides per sink. PipeWire keeps the sound in the loopback of a sink whose monitor
// leaves out its volumes, so there that sink is muted; every other sink, and every sink of PulseAudio,
// goes silent when muted and gets the redirect. Either way the share keeps hearing the sound.
TEST_F(LinkAudioMute, SelfTestDecidesTheRoute) {
    struct Case {
        const char* sink;
        const char* properties;
        bool keeps_on_pipewire;
    };
    const Case cases[] = {{"la_plain", "", false}, {"la_monitor_raw", " monitor.channel-volumes=false", true}};
    const bool pipewire = server().kind() == "pipewire-pulse";
    for (const auto& c : cases) {
        const auto module = server().pactl(std::string("load-module module-null-sink sink_name=") + c.sink +
                                           " \"sink_properties='device.description=" + c.sink + c.properties + "'\"");
        server().pactl(std::string("set-default-sink ") + c.sink);
        default_seen(c.sink);
        move_tone(c.sink);
        SystemAudioCapturer capturer(devices, CaptureMuteSetup{routing, folder});
        auto frames = std::make_shared<FrameQueue>(256);
        auto handle = loopback_capture_start(capturer, frames);
        ASSERT_TRUE(handle) << handle.error().text();
        const auto answer = audio_selftest_load(folder, c.sink);
        ASSERT_TRUE(answer) << c.sink;
        EXPECT_EQ(*answer, pipewire && c.keeps_on_pipewire) << c.sink;
        ASSERT_TRUE(handle->route());
        EXPECT_EQ(handle->route()->kind,
                  *answer ? LocalMutePath::Kind::EndpointMute : LocalMutePath::Kind::Redirect)
            << c.sink;
        EXPECT_EQ(muted(c.sink), *answer) << c.sink;
        expect_tone(*frames);
        handle->stop();
        EXPECT_FALSE(muted(c.sink)) << c.sink;
        EXPECT_EQ(tone_output(), c.sink);
        move_tone("velorn_out");
        server().pactl("set-default-sink velorn_out");
        default_seen("velorn_out");
        server().unload(module);
    }
}

// A stored answer that the loopback keeps the sound: the output itself is muted (no tone played), and
// the stop unmutes it unless the user had muted it before.
TEST_F(LinkAudioMute, KnownAudibleLoopbackGetsTheMute) {
    for (const bool user_muted : {false, true}) {
        audio_selftest_save(folder, "velorn_out", true);
        server().pactl(std::string("set-sink-mute velorn_out ") + (user_muted ? "1" : "0"));
        ASSERT_TRUE(settles([&] { return muted("velorn_out") == user_muted; }));
        SystemAudioCapturer capturer(devices, CaptureMuteSetup{routing, folder});
        auto handle = loopback_capture_start(capturer, std::make_shared<FrameQueue>(64));
        ASSERT_TRUE(handle) << handle.error().text();
        ASSERT_TRUE(handle->route());
        EXPECT_EQ(handle->route()->debug(), "EndpointMute");
        EXPECT_TRUE(muted("velorn_out"));
        EXPECT_EQ(default_output(), "velorn_out");
        EXPECT_EQ(tone_output(), "velorn_out");
        const std::vector<JournalAction> mute_only{EndpointMute{"velorn_out", user_muted}};
        EXPECT_EQ(journal(), mute_only);
        handle->stop();
        EXPECT_EQ(muted("velorn_out"), user_muted) << user_muted;
        EXPECT_FALSE(fs::exists(folder / k_audio_journal_file));
    }
}

// The user picks another output while sharing: an untested one is tested (silent here) and the
// sound goes back to the silent output; one known to keep its loopback is muted and captured.
TEST_F(LinkAudioMute, NewDefaultOutputIsTestedNotMutedBlindly) {
    const auto fresh = server().load_sink("la_fresh");
    const auto keeps = server().load_sink("la_keeps");
    audio_selftest_save(folder, "la_keeps", true);
    SystemAudioCapturer capturer(devices, CaptureMuteSetup{routing, folder});
    auto frames = std::make_shared<FrameQueue>(256);
    auto handle = loopback_capture_start(capturer, frames);
    ASSERT_TRUE(handle) << handle.error().text();
    const std::string quiet = local_mute_null_name();

    move_tone("la_fresh");
    server().pactl("set-default-sink la_fresh");
    // The capture thread tests the new output (it mutes and unmutes it, then stores the answer) and
    // moves the sound back to the silent output: each step is an event here.
    EXPECT_TRUE(settles([&] { return audio_selftest_load(folder, "la_fresh").has_value(); }));
    EXPECT_EQ(audio_selftest_load(folder, "la_fresh"), std::optional<bool>(false));
    EXPECT_TRUE(settles([&] { return tone_output() == quiet && default_output() == quiet; }));
    EXPECT_EQ(tone_output(), quiet);
    EXPECT_EQ(default_output(), quiet);
    EXPECT_FALSE(muted("la_fresh"));
    expect_tone(*frames);

    server().pactl("set-default-sink la_keeps");
    EXPECT_TRUE(settles([&] { return muted("la_keeps"); }));
    EXPECT_TRUE(muted("la_keeps"));
    EXPECT_EQ(default_output(), "la_keeps");
    const auto now_on = tone_output();  // the server may move playback along with the user's new default

    handle->stop();
    EXPECT_FALSE(muted("la_keeps"));
    EXPECT_EQ(default_output(), "la_keeps");  // the user's choice stands
    EXPECT_EQ(tone_output(), now_on == quiet ? "la_fresh" : now_on);
    EXPECT_FALSE(has_output(quiet));
    server().unload(fresh);
    server().unload(keeps);
}

// A change whose journal entry cannot be written is not made.
TEST_F(LinkAudioMute, NothingChangesWithoutTheJournal) {
    auto session = RestoreSession::start(folder, k_audio_journal_file, "audio", routing);
    ASSERT_TRUE(session);
    const auto path = folder / k_audio_journal_file;
    fs::remove(path);
    fs::create_directories(path / "blocked");  // the journal can no longer be replaced
    LocalMute mute(devices, routing, folder, *session);
    auto m = mute.endpoint_mute("velorn_out", false);
    EXPECT_FALSE(m);
    EXPECT_FALSE(muted("velorn_out"));
    auto r = mute.apply("velorn_out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, k_audio_route_failed);
    EXPECT_FALSE(has_output(local_mute_null_name()));
    EXPECT_EQ(default_output(), "velorn_out");
    EXPECT_EQ(tone_output(), "velorn_out");
    fs::remove_all(path);
    EXPECT_TRUE((*session)->finish().empty());
}

constexpr int k_child_redirected = 42;

// The child side of the crash case: redirects, then dies without putting anything back.
TEST(LinkAudioMuteChild, DISABLED_DiesWhileRedirected) {
    const char* folder = std::getenv("VELORN_MUTE_CHILD_FOLDER");
    if (!folder) GTEST_SKIP();
    auto devices = open_sound_server_devices("velorn-test-child");
    auto routing = open_sound_server_routing("velorn-test-child");
    if (!devices || !routing) std::_Exit(3);
    auto session = RestoreSession::start(folder, k_audio_journal_file, "audio", std::move(*routing));
    if (!session) std::_Exit(4);
    auto r2 = open_sound_server_routing("velorn-test-child");
    LocalMute mute(std::move(*devices), std::shared_ptr<AudioRouting>(std::move(*r2)), folder, *session);
    auto path = mute.apply("velorn_out");
    std::_Exit(path && path->kind == LocalMutePath::Kind::Redirect ? k_child_redirected : 5);
}

TEST_F(LinkAudioMute, CrashLeftoversAreRestoredAtStartup) {
    ::setenv("VELORN_MUTE_CHILD_FOLDER", folder.c_str(), 1);
    const std::string self = fs::read_symlink("/proc/self/exe");
    const char* argv[] = {self.c_str(), "--gtest_filter=LinkAudioMuteChild.DISABLED_DiesWhileRedirected",
                          "--gtest_also_run_disabled_tests", nullptr};
    // The child runs the one case whatever shard this process is.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("GTEST_")) env.push_back(*e);
    env.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, const_cast<char**>(argv), env.data()), 0);
    ::unsetenv("VELORN_MUTE_CHILD_FOLDER");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == k_child_redirected) << status;
    const std::string quiet = "velorn_quiet_" + std::to_string(pid);
    // The child's changes reach this connection through its events.
    EXPECT_TRUE(settles([&] { return default_output() == quiet && tone_output() == quiet; }));
    EXPECT_EQ(default_output(), quiet);
    EXPECT_EQ(tone_output(), quiet);
    auto left = journal_read(folder / k_audio_journal_file);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->pid, static_cast<std::uint32_t>(pid));
    EXPECT_TRUE(journal_left_over(*left));

    const auto failures = audio_journal_sweep(folder, [this]() -> velorn::Result<std::shared_ptr<AudioRouting>> {
        return routing;
    });
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(tone_output(), "velorn_out");
    EXPECT_EQ(default_output(), "velorn_out");
    EXPECT_FALSE(has_output(quiet));
    EXPECT_FALSE(fs::exists(folder / k_audio_journal_file));
}

}  // namespace pulse_mute_test
