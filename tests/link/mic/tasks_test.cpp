// The capture cycles (one capture while a target is active, none after a refusal until it is
// cleared, the capture's own end) and the serving task (the virtual microphone started, the peer
// told, the record ended; one serving task at a time), with a scripted capture and output.

#include "app/src/link/mic/tasks.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "app/src/link/audio/open_params.hpp"
#include "app/src/link/mic/capture.hpp"
#include "app/src/link/mic/channel.hpp"
#include "app/src/link/mic/stream.hpp"
#include "app/src/link/mic/vmic.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "tests/support/temp_home.hpp"

namespace mic_tasks_test {

using namespace velorn::app::link::mic;
namespace ls = velorn::core::link::session;
namespace cr = velorn::core::link::caps_registry;
namespace fr = velorn::core::link::frame;
namespace ma = velorn::app::link::media::audio;
using namespace std::chrono_literals;

// Waits (bounded) until `done` holds, polling at a short step.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class NoticeSink final : public ls::ChannelSink {
  public:
    velorn::core::link::chan::ChanResult<void> send(std::uint8_t, std::uint8_t,
                                                    std::span<const std::uint8_t> body) override {
        std::lock_guard lock(mutex);
        if (auto r = fr::link_record_read(body))
            for (auto& rec : *r)
                if (rec.kind == k_mic_record_state)
                    if (auto s = velorn::app::link::audio::state_rec_read(
                            std::string(rec.payload.begin(), rec.payload.end())))
                        notices.push_back(*s);
        return {};
    }
    std::size_t buffered(std::uint8_t) const override { return 0; }
    std::vector<velorn::app::link::audio::StateRec> snapshot() {
        std::lock_guard lock(mutex);
        return notices;
    }
    std::mutex mutex;
    std::vector<velorn::app::link::audio::StateRec> notices;
};

// A virtual microphone that records its starts and stops.
class ScriptedOutput final : public MicOutput {
  public:
    explicit ScriptedOutput(std::optional<cr::Cap> refuse, std::atomic<int>& running, std::atomic<int>& most)
        : m_refuse(std::move(refuse)), m_running(running), m_most(most) {}
    std::expected<std::shared_ptr<ma::VmicFeed>, cr::Cap> start(const std::string& l) override {
        label = l;
        ++starts;
        if (m_refuse) return std::unexpected(*m_refuse);
        const int now = ++m_running;
        m_most.store(std::max(m_most.load(), now));
        started = true;
        std::lock_guard lock(mutex);
        feed = std::make_shared<ma::VmicFeed>();
        return feed;
    }
    void stop() override {
        if (std::exchange(started, false)) --m_running;
    }
    std::string label;
    bool started = false;
    std::atomic<int> starts{0};
    std::mutex mutex;
    std::shared_ptr<ma::VmicFeed> feed;

  private:
    std::optional<cr::Cap> m_refuse;
    std::atomic<int>& m_running;
    std::atomic<int>& m_most;
};

class LinkMicTasks : public ::testing::Test {
  protected:
    void SetUp() override {
        MicDeps d;
        d.folder = dir.path();
        d.emit = [this](const nlohmann::ordered_json& v) {
            std::lock_guard lock(mutex);
            events.push_back(v);
        };
        d.capture_open = [this](std::shared_ptr<ma::FrameQueue> frames)
            -> std::expected<std::unique_ptr<MicCapture>, cr::Cap> {
            ++opens;
            last_frames = frames;
            if (refuse_capture) return std::unexpected(*refuse_capture);
            auto stop = std::make_shared<ma::MicStop>(1);
            auto t = velorn::NamedThread::spawn("test-cap", [stop, frames] {
                while (!stop->recv_for(100ms) && !stop->closed()) {
                }
                frames->close();
            });
            return std::make_unique<MicCapture>(stop, std::move(*t));
        };
        d.note_local_failure = [this](cr::CapKey k, const cr::Cap&) { local_failures.push_back(k); };
        d.vmic_new = [this]() -> std::shared_ptr<MicOutput> {
            last_output = std::make_shared<ScriptedOutput>(refuse_output, outputs_running, outputs_most);
            return last_output;
        };
        ctl = mic_settings_load(std::move(d));
    }
    void add_target(std::int64_t id, ShareState state) {
        std::lock_guard lock(ctl->m_targets_mutex);
        MicTargetEntry e;
        e.state = state;
        ctl->m_targets[id] = std::move(e);
    }
    bool capture_running() {
        std::lock_guard lock(ctl->m_capture_run_mutex);
        return ctl->m_capture_run != nullptr;
    }
    std::optional<cr::Cap> capture_error() {
        std::lock_guard lock(ctl->m_capture_error_mutex);
        return ctl->m_capture_error;
    }
    // A kick as the controller makes it, run here instead of on the blocking pool.
    void kick() {
        if (ctl->capture_flags.kick()) mic_capture_task(*ctl);
    }
    void serve(std::int64_t device, std::uint64_t token) {
        std::lock_guard lock(ctl->m_serving_mutex);
        ctl->m_serving =
            MicServingRec{device, "dev" + std::to_string(device), std::nullopt, token, 30, false, nullptr};
    }
    MicServeStart start_of(std::int64_t device, std::uint64_t token) {
        return MicServeStart{token,
                             ls::PeerRecord{"dev" + std::to_string(device), "linux", "c", device},
                             sink,
                             30,
                             std::make_shared<std::atomic<bool>>(true),
                             std::make_shared<MicRx>()};
    }

    velorn::test::TempDir dir;
    std::shared_ptr<MicCtl> ctl;
    std::mutex mutex;
    std::vector<nlohmann::ordered_json> events;
    std::atomic<int> opens{0};
    std::shared_ptr<ma::FrameQueue> last_frames;
    std::optional<cr::Cap> refuse_capture;
    std::optional<cr::Cap> refuse_output;
    std::vector<cr::CapKey> local_failures;
    std::atomic<int> outputs_running{0};
    std::atomic<int> outputs_most{0};
    std::shared_ptr<NoticeSink> sink = std::make_shared<NoticeSink>();
    std::shared_ptr<ScriptedOutput> last_output;
};

TEST_F(LinkMicTasks, OneCaptureWhileATargetIsActive) {
    kick();
    EXPECT_EQ(opens.load(), 0);  // no target
    add_target(1, ShareState::Connecting);
    add_target(2, ShareState::Live);
    kick();
    kick();
    EXPECT_EQ(opens.load(), 1);
    EXPECT_TRUE(capture_running());
    // All targets failed: the next cycle stops the capture and its thread.
    ctl->m_targets.at(1).state = ShareState::Failed;
    ctl->m_targets.at(2).state = ShareState::Failed;
    kick();
    EXPECT_FALSE(capture_running());
    EXPECT_TRUE(last_frames->closed());
    EXPECT_FALSE(capture_error());
}

TEST_F(LinkMicTasks, ARefusedCaptureWaitsUntilItsErrorIsCleared) {
    refuse_capture = cr::Cap{cr::CapUnsupported{{"mic_no_input_device", {{"detail", "none"}}}, std::nullopt}};
    add_target(1, ShareState::Live);
    kick();
    EXPECT_EQ(opens.load(), 1);
    ASSERT_TRUE(capture_error());
    EXPECT_EQ(local_failures, std::vector<cr::CapKey>{cr::CapKey::MicSend});
    ASSERT_FALSE(events.empty());
    EXPECT_FALSE(events.back()["captureError"].is_null());
    kick();
    kick();
    EXPECT_EQ(opens.load(), 1);
    refuse_capture.reset();
    mic_settings_set(*ctl, mic_settings_get(*ctl), false);  // clears the error; this kick has no targets left
    add_target(1, ShareState::Live);
    kick();
    EXPECT_EQ(opens.load(), 2);
    EXPECT_TRUE(capture_running());
}

TEST_F(LinkMicTasks, TheCapturesOwnEndIsRecordedAgainstThisDevice) {
    add_target(1, ShareState::Live);
    kick();
    ASSERT_TRUE(capture_running());
    last_frames->close();  // the stream ended by itself
    ASSERT_TRUE(wait_until([&] { return !capture_running(); }));
    auto err = capture_error();
    ASSERT_TRUE(err);
    EXPECT_EQ(std::get<cr::CapUnsupported>(*err).reason,
              (cr::Reason{"mic_failed", {{"detail", "capture_ended"}}}));
    EXPECT_EQ(local_failures, std::vector<cr::CapKey>{cr::CapKey::MicSend});
    kick();
    EXPECT_EQ(opens.load(), 1);
}

TEST_F(LinkMicTasks, ServingGoesLiveThenEndsItsRecord) {
    serve(9, 5);
    auto task = mic_serving_task_start(ctl, start_of(9, 5));
    ASSERT_TRUE(task);
    ASSERT_TRUE(wait_until([&] { return !sink->snapshot().empty(); }));
    auto n = sink->snapshot();
    EXPECT_EQ(n[0].state, "live");
    EXPECT_EQ(n[0].detail, (std::vector<std::pair<std::string, std::string>>{{"via", "pulse_null_sink"}}));
    ASSERT_TRUE(wait_until([&] {
        auto st = mic_status_snapshot(*ctl);
        return st.serving && st.serving->live;
    }));
    EXPECT_EQ(mic_status_snapshot(*ctl).serving->via, std::optional<std::string>("pulse_null_sink"));
    EXPECT_EQ(outputs_running.load(), 1);
    task->stop();
    ASSERT_TRUE(wait_until([&] { return !mic_status_snapshot(*ctl).serving; }));
    EXPECT_TRUE(wait_until([&] { return outputs_running.load() == 0; }));
}

// The sound server lost the output mid-serve (a restart): the virtual microphone is set up again and
// the peer's voice goes into the new feed.
TEST_F(LinkMicTasks, AFailedOutputIsSetUpAgain) {
    serve(9, 5);
    auto start = start_of(9, 5);
    auto rx = start.rx;
    auto task = mic_serving_task_start(ctl, start);
    ASSERT_TRUE(wait_until([&] { return outputs_running.load() == 1; }));
    auto output = last_output;
    std::shared_ptr<ma::VmicFeed> first;
    {
        std::lock_guard lock(output->mutex);
        first = output->feed;
    }
    first->failed.store(true);
    ASSERT_TRUE(wait_until([&] { return output->starts.load() == 2; }));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(rx->mutex);
        return rx->feed && rx->feed != first;
    }));
    EXPECT_EQ(outputs_running.load(), 1);
    EXPECT_TRUE(mic_status_snapshot(*ctl).serving->live);
    task->stop();
    ASSERT_TRUE(
        wait_until([&] { return !mic_status_snapshot(*ctl).serving && outputs_running.load() == 0; }));
}

TEST_F(LinkMicTasks, ARefusedVirtualMicrophoneFailsTheServing) {
    refuse_output = vmic_refusal("audio_module_refused");
    serve(9, 5);
    auto task = mic_serving_task_start(ctl, start_of(9, 5));
    ASSERT_TRUE(wait_until([&] { return !mic_status_snapshot(*ctl).serving; }));
    auto n = sink->snapshot();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].state, "failed");
    EXPECT_EQ(std::get<cr::CapUnsupported>(*n[0].cap).reason.code, "pulse_virtual_mic");
    EXPECT_EQ(local_failures, std::vector<cr::CapKey>{cr::CapKey::MicVirtual});
}

// The peer closed the channel at once: the task, stopped while it waited for its turn, starts nothing.
TEST_F(LinkMicTasks, AServingTaskStoppedBeforeItsTurnStartsNothing) {
    serve(9, 5);
    std::unique_lock turn(ctl->m_serving_turn);  // an earlier serving task still ends
    auto task = mic_serving_task_start(ctl, start_of(9, 5));
    task->stop();
    turn.unlock();
    ASSERT_TRUE(wait_until([&] { return !mic_status_snapshot(*ctl).serving; }));
    EXPECT_EQ(outputs_most.load(), 0);
    EXPECT_TRUE(sink->snapshot().empty());
}

TEST_F(LinkMicTasks, ServingTasksTakeTurns) {
    serve(9, 5);
    auto first = mic_serving_task_start(ctl, start_of(9, 5));
    ASSERT_TRUE(wait_until([&] { return outputs_running.load() == 1; }));
    serve(9, 6);  // the same peer's new channel replaced the record
    auto second = mic_serving_task_start(ctl, start_of(9, 6));
    first->stop();
    ASSERT_TRUE(wait_until([&] {
        auto st = mic_status_snapshot(*ctl);
        return st.serving && st.serving->live;
    }));
    EXPECT_EQ(outputs_most.load(), 1);  // never two virtual microphones at once
    second->stop();
    ASSERT_TRUE(
        wait_until([&] { return !mic_status_snapshot(*ctl).serving && outputs_running.load() == 0; }));
}

TEST(LinkMicOpen, FailuresOfTheChannelOpen) {
    using E = velorn::core::link::chan::ChanError;
    struct Case {
        E error;
        const char* code;
        std::optional<std::string> detail;
    };
    const std::vector<Case> cases = {
        {E::timeout(), "consent_timeout", std::nullopt}, {E::rejected(1), "consent_denied", std::nullopt},
        {E::rejected(6), "not_allowed", std::nullopt},   {E::rejected(10), "not_granted", std::nullopt},
        {E::rejected(11), "key_changed", std::nullopt},  {E::rejected(3), "mic_failed", "rejected:3"},
        {E::closed(), "mic_failed", "closed"},           {E::proto("x"), "mic_failed", "proto:x"},
    };
    for (const auto& c : cases) {
        auto [cap, delay] = mic_open_failure(c.error);
        const auto& reason = std::get<cr::CapUnsupported>(cap).reason;
        EXPECT_EQ(reason.code, c.code) << c.error.to_text();
        EXPECT_EQ(delay, 60s);
        if (c.detail) {
            EXPECT_EQ(reason.params.at("detail"), *c.detail);
        }
    }
    EXPECT_EQ(mic_hello(false), R"({"v":1,"gate":false})");
}

}  // namespace mic_tasks_test
