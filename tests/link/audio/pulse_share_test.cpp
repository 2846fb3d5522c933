// The sharing side's capture task on the private sound server: a share taken over while the older
// capture still puts the sound setup back leaves the user's setup as it was once both have ended.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "app/src/link/audio/open_params.hpp"
#include "app/src/link/audio/share_tasks.hpp"
#include "app/src/link/media/audio/mixer.hpp"
#include "app/src/link/media/audio/player.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "tests/link/audio/pulse_server.hpp"

namespace pulse_share_test {

using namespace velorn::app::link::audio;
namespace fs = std::filesystem;

// Counts the "live" notices the capture sends.
class NoticeSink final : public velorn::core::link::session::ChannelSink {
  public:
    velorn::core::link::chan::ChanResult<void> send(std::uint8_t, std::uint8_t,
                                                    std::span<const std::uint8_t> body) override {
        auto records = velorn::core::link::frame::link_record_read(body);
        if (!records) return {};
        for (const auto& r : *records)
            if (r.kind == k_record_state) {
                auto rec = state_rec_read(std::string_view(reinterpret_cast<const char*>(r.payload.data()),
                                                           r.payload.size()));
                std::lock_guard lock(mutex);
                if (rec) states.push_back(rec->state);
                cv.notify_all();
            }
        return {};
    }
    std::size_t buffered(std::uint8_t) const override { return 0; }
    bool wait_live() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20),
                           [&] { return std::find(states.begin(), states.end(), "live") != states.end(); });
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> states;
};

class LinkAudioShare : public link_audio_pulse::PulseFixture {
  protected:
    void SetUp() override {
        PulseFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        char tmpl[] = "/tmp/velorn-share-XXXXXX";
        folder = mkdtemp(tmpl);
        sound = std::make_shared<SoundBackend>();
        sound->folder = folder;
        AudioDeps deps;
        deps.folder = folder;
        ctl = audio_settings_load(std::move(deps));
    }
    void TearDown() override {
        if (!folder.empty()) fs::remove_all(folder);
    }
    std::shared_ptr<AudioTask> start(std::uint64_t token, std::shared_ptr<NoticeSink> sink) {
        ShareStart s;
        s.token = token;
        s.peer = {"peer", "linux", "c", 7};
        s.sink = std::move(sink);
        s.channel = 3;
        s.gate = std::make_shared<std::atomic<bool>>(true);
        return audio_capture_task_start(sound, ctl, std::move(s));
    }
    fs::path folder;
    std::shared_ptr<SoundBackend> sound;
    std::shared_ptr<AudioCtl> ctl;
};

TEST_F(LinkAudioShare, ATakeOverWaitsForTheOlderCaptureToPutTheSetupBack) {
    ASSERT_EQ(server().pactl("get-default-sink"), "velorn_out");
    auto first_sink = std::make_shared<NoticeSink>();
    auto first = start(1, first_sink);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first_sink->wait_live());
    ASSERT_NE(server().pactl("get-default-sink"), "velorn_out");  // silenced locally

    // The take-over: the older capture is told to stop and dropped off this thread; the newer starts at once.
    first->stop();
    std::thread dropper([old = std::move(first)]() mutable { old.reset(); });
    auto second_sink = std::make_shared<NoticeSink>();
    auto second = start(2, second_sink);
    dropper.join();
    ASSERT_TRUE(second);
    ASSERT_TRUE(second_sink->wait_live());
    EXPECT_NE(server().pactl("get-default-sink"), "velorn_out");  // the newer share keeps it silent

    second->stop();
    second.reset();  // joins its thread: the setup is back once it returns
    EXPECT_EQ(server().pactl("get-default-sink"), "velorn_out");
    EXPECT_EQ(server().pactl("list short sinks").find("velorn_quiet_"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder / "link_audio_restore.json"));
}

// A listening channel opens the player's source off the link's thread at the peer's first packet; a
// peer that sends one packet and closes the channel at once leaves no source, no output stream on
// the sound server and no feed behind, whichever runs first.
TEST_F(LinkAudioShare, AListeningChannelClosedBeforeItsSourceOpensLeavesNoStream) {
    namespace ls = velorn::core::link::session;
    namespace ma = velorn::app::link::media::audio;
    struct Case {
        const char* name;
        bool closed_first;
    };
    for (const Case& c : {Case{"channel open", false}, Case{"closed before the open ran", true}}) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::vector<std::function<void()>> jobs;
        AudioDeps deps;
        deps.folder = folder;
        deps.later = [&](std::chrono::milliseconds, std::function<void()> job) {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        };
        auto listen_ctl = audio_settings_load(std::move(deps));
        auto listen_sound = std::make_shared<SoundBackend>();
        listen_sound->folder = folder;
        auto handler = audio_listen_handler(listen_ctl, listen_sound, 9, nullptr, 1.0f, 40);
        std::vector<std::uint8_t> body;
        velorn::core::link::frame::link_record_write({k_record_packet, audio_packet_record(0, 10'000, {})}, body);
        ASSERT_TRUE(handler->on_message(body, 1));
        if (c.closed_first) handler->on_close(ls::CloseCause::peer(0));
        std::vector<std::function<void()>> run;
        {
            std::lock_guard lock(mutex);
            run.swap(jobs);
        }
        ASSERT_FALSE(run.empty()) << "the first packet asks for the source";
        for (auto& job : run) job();
        const auto player = listen_sound->existing_player();
        const bool playing = player && !ma::audio_mixer_is_empty(*player->mixer);
        EXPECT_EQ(playing, !c.closed_first);
        EXPECT_EQ(player && ma::audio_play_output_running(*player), !c.closed_first);
        EXPECT_EQ(server().pactl("list short sink-inputs").empty(), c.closed_first);
        if (!c.closed_first) {
            handler->on_close(ls::CloseCause::peer(0));
            ma::audio_play_stop_source(*player, 9);
            EXPECT_TRUE(server().wait_until([&] { return server().pactl("list short sink-inputs").empty(); }));
        }
    }
}

}  // namespace pulse_share_test
