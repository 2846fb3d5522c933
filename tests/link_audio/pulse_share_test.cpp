// The sharing side's capture task on the private sound server: a share taken over while the older
// capture still puts the sound setup back leaves the user's setup as it was once both have ended.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "app/src/link/audio/open_params.hpp"
#include "app/src/link/audio/share_tasks.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "tests/link_audio/pulse_server.hpp"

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

}  // namespace pulse_share_test
