// The virtual microphone on the private sound server: the peer's voice recorded from the default
// input, everything journalled first and undone on stop (or by the replay after a crash at any step),
// the user's later choice of default kept, and the capture that never records the virtual microphone.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <thread>

#include "app/src/link/audio/restore_journal.hpp"
#include "app/src/link/audio/restore_session.hpp"
#include "app/src/link/media/audio/mic_capture.hpp"
#include "app/src/link/mic/vmic.hpp"
#include "platform/include/audio_routing.hpp"
#include "tests/link/audio/pulse_server.hpp"
#include "tests/support/case_folder.hpp"

namespace pulse_vmic_test {

using namespace velorn::app::link;
namespace fs = std::filesystem;
namespace ma = velorn::app::link::media::audio;

class LinkMicVirtual : public link_audio_pulse::PulseFixture {
  protected:
    void SetUp() override {
        PulseFixture::SetUp();
        if (IsSkipped()) return;
        auto r = velorn::platform::open_sound_server_routing("velorn-test");
        ASSERT_TRUE(r) << r.error().text();
        routing = std::shared_ptr<velorn::platform::AudioRouting>(std::move(*r));
        folder = velorn::test::fresh_case_folder("velorn-vmic");
        // The physical microphone: an input on a silent output's loopback (both servers have these).
        // Names of its own in each test: a server's session manager remembers a default by name.
        static int serial = 0;
        mic_out = "lm_phys_out" + std::to_string(++serial);
        mic_in = "lm_phys" + std::to_string(serial);
        add_physical_microphone();
        ASSERT_EQ(default_source(), mic_in);
        // The code under test sees the server through connections of its own.
        ASSERT_TRUE(routing_sees_default(mic_in));
        ASSERT_TRUE(devices_see([&] {
            auto in = devices->default_input();
            return in && *in && (*in)->id == mic_in;
        }));
    }
    void add_physical_microphone() {
        phys_out = server().load_sink(mic_out, "channels=1");
        phys = server().pactl("load-module module-remap-source source_name=" + mic_in + " master=" + mic_out +
                              ".monitor channels=1");
        server().pactl("set-default-source " + mic_in);
    }
    bool routing_sees_default(const std::string& input) {
        return routing->wait_until(link_audio_pulse::k_pulse_wait, [&] {
            auto now = routing->default_input();
            return now && *now == std::optional<std::string>(input);
        });
    }
    // Also after a case that skipped itself once set up: the server is the process's own for all its
    // cases, and a physical microphone left on it would be the next case's input.
    void TearDown() override {
        if (!phys.empty()) server().unload(phys);
        if (!phys_out.empty()) server().unload(phys_out);
        if (!folder.empty()) fs::remove_all(folder);
    }
    std::string modules() { return server().pactl("list short modules"); }
    std::string default_source() { return server().pactl("get-default-source"); }
    // Records the default input (mono) while feeding `feed` with a tone, until the recording holds it:
    // a freshly loaded sink's loopback may give nothing for its first seconds.
    std::vector<float> record_default(std::shared_ptr<ma::VmicFeed> feed, float hz, const std::string& expect) {
        EXPECT_TRUE(devices_see([&] {
            auto now = devices->default_input();
            return now && *now && (*now)->id == expect;
        }));
        auto input = devices->default_input();
        EXPECT_TRUE(input && *input);
        if (!input || !*input) return {};
        link_audio_pulse::Recorder rec;
        auto in = devices->build_input(**input, {1, 48000, velorn::platform::SampleFormat::F32},
                                       [&rec](std::span<const float> d) { rec.add(d); }, {});
        EXPECT_TRUE(in);
        if (!in) return {};
        EXPECT_TRUE((*in)->start());
        std::atomic<bool> done{false};
        std::thread feeder([&] {
            for (std::size_t i = 0; !done.load();) {
                std::vector<float> f;
                for (std::size_t k = 0; k < 480; ++k)
                    f.push_back(0.3f * std::sin(2.0f * std::numbers::pi_v<float> * hz * float(i * 480 + k) /
                                                48000.0f));
                {
                    std::lock_guard lock(feed->mutex);
                    if (feed->jitter.queue.size() < 1920) {
                        ma::jitter_push(feed->jitter, f);
                        ++i;
                        continue;
                    }
                }
                std::this_thread::yield();
            }
        });
        EXPECT_TRUE(rec.wait_for_tone(1, hz));
        done = true;
        feeder.join();
        in->reset();
        return rec.take();
    }

    std::shared_ptr<velorn::platform::AudioRouting> routing;
    fs::path folder;
    std::string phys;
    std::string phys_out;
    std::string mic_out;  // the physical microphone: an output
    std::string mic_in;   // and the input on its loopback
};

TEST_F(LinkMicVirtual, ThePeersVoiceIsTheDefaultInputUntilStopped) {
    mic::VirtualMic vmic(folder, devices, routing);
    auto feed = vmic.start("Velorn — Ali \"x\" mikrofonu");
    ASSERT_TRUE(feed) << std::get<velorn::core::link::caps_registry::CapUnsupported>(feed.error())
                             .reason.params.at("detail");
    EXPECT_EQ(default_source(), vmic.input_name());
    EXPECT_NE(modules().find("module-null-sink"), std::string::npos);
    EXPECT_NE(modules().find("module-remap-source"), std::string::npos);
    // The peer's name reaches the description without its quotes.
    EXPECT_NE(server().pactl("list sources").find("Velorn — Ali x mikrofonu"), std::string::npos);
    auto journal = audio::journal_read(folder / audio::k_mic_journal_file);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->purpose, "mic");
    EXPECT_EQ(journal->actions,
              (std::vector<audio::JournalAction>{
                  link_audio_pulse::loaded_module(*routing, vmic.output_name()),
                  link_audio_pulse::loaded_module(*routing, vmic.input_name()),
                  audio::PulseDefault{"source", mic_in, vmic.input_name()}}));
    EXPECT_EQ(mic::vmic_replaced_default(), std::optional<std::string>(mic_in));

    const auto heard = record_default(*feed, 700.0f, vmic.input_name());
    EXPECT_TRUE(link_audio_pulse::has_tone(heard, 700.0f));

    vmic.stop();
    EXPECT_EQ(default_source(), mic_in);
    EXPECT_EQ(server().pactl("list short sources").find(vmic.input_name()), std::string::npos);
    EXPECT_EQ(server().pactl("list short sinks").find(vmic.output_name()), std::string::npos);
    EXPECT_FALSE(fs::exists(folder / audio::k_mic_journal_file));
    EXPECT_EQ(mic::vmic_replaced_default(), std::nullopt);
    vmic.stop();  // twice: nothing
}

TEST_F(LinkMicVirtual, TheUsersLaterDefaultIsKept) {
    const auto other = server().pactl(
        "load-module module-remap-source source_name=lm_other master=" + mic_out + ".monitor channels=1");
    mic::VirtualMic vmic(folder, devices, routing);
    ASSERT_TRUE(vmic.start("Velorn — B mikrofonu"));
    server().pactl("set-default-source lm_other");
    // The user's choice has reached the code under test before it stops.
    ASSERT_TRUE(routing_sees_default("lm_other"));
    vmic.stop();
    EXPECT_EQ(default_source(), "lm_other");
    EXPECT_EQ(server().pactl("list short sources").find(vmic.input_name()), std::string::npos);
    server().unload(other);
}

// A user who never chose a default input: the server picks one itself, and picks the new input as
// soon as it exists. The one it had picked before is journalled and put back.
TEST_F(LinkMicVirtual, TheServersOwnPickIsPutBackWhenTheUserNeverChoseOne) {
    // The chosen microphone gone, the server falls back on an input of its own choice.
    server().unload(phys);
    phys.clear();
    ASSERT_TRUE(routing->wait_until(link_audio_pulse::k_pulse_wait, [&] {
        auto now = routing->default_input();
        return now && *now && **now != mic_in;
    }));
    const auto before = default_source();
    ASSERT_NE(before, mic_in);
    ASSERT_TRUE(routing_sees_default(before));
    mic::VirtualMic vmic(folder, devices, routing);
    ASSERT_TRUE(vmic.start("Velorn — C mikrofonu"));
    EXPECT_EQ(default_source(), vmic.input_name());
    auto journal = audio::journal_read(folder / audio::k_mic_journal_file);
    ASSERT_TRUE(journal);
    ASSERT_FALSE(journal->actions.empty());
    EXPECT_EQ(journal->actions.back(), audio::JournalAction(audio::PulseDefault{"source", before, vmic.input_name()}));
    vmic.stop();
    EXPECT_EQ(default_source(), before);
}

// A crash at each step of the set-up: the journal on disk then lists what was (or was about to be)
// done; its replay leaves nothing of ours and the user's default back.
TEST_F(LinkMicVirtual, ACrashAtAnyStepIsUndoneByTheReplay) {
    struct Step {
        const char* what;
        int journalled;  // actions written
        int done;        // of them carried out
        int indexed;     // of the modules loaded, those whose index the journal holds
    };
    const std::vector<Step> steps = {
        {"output journalled, not loaded", 1, 0, 0},
        {"output loaded, its index not written", 1, 1, 0},
        {"output loaded", 1, 1, 1},
        {"input journalled, not loaded", 2, 1, 1},
        {"input loaded, its index not written", 2, 2, 1},
        {"input loaded", 2, 2, 2},
        {"default journalled, not set", 3, 2, 2},
        {"default set", 3, 3, 2},
    };
    int run = 0;
    for (const auto& s : steps) {
        // Each crash its own names, as each process has.
        const std::string sink = std::string(mic::k_vmic_prefix) + "crash" + std::to_string(run++);
        const std::string input = sink + "_in";
        std::vector<audio::JournalAction> journalled;
        // Journals the module's arguments as its owner does; the crash comes before the load, or
        // before the index is written.
        auto load = [&](const auto& add, const std::string& name, bool loads, bool indexed) {
            auto index = add([&](const std::string& args) -> velorn::Result<void> {
                journalled.push_back(audio::PulseModule{name, args, std::nullopt});
                if (!loads) return velorn::fail(velorn::Error::message("crash"));
                return {};
            });
            ASSERT_EQ(index.has_value(), loads) << s.what;
            if (indexed) std::get<audio::PulseModule>(journalled.back()).index = *index;
        };
        load([&](const auto& before) { return routing->add_voice_output(sink, before); }, sink, s.done >= 1,
             s.indexed >= 1);
        if (s.journalled >= 2)
            load([&](const auto& before) { return routing->add_loopback_input(input, sink, "crash", before); }, input,
                 s.done >= 2, s.indexed >= 2);
        if (s.journalled >= 3) journalled.push_back(audio::PulseDefault{"source", mic_in, input});
        if (s.done >= 3) {
            ASSERT_TRUE(routing->set_default_input(input)) << s.what;
        }
        auto data = audio::journal_new("mic");
        data.pid = 999'999'999;  // an ended owner
        data.actions = journalled;
        ASSERT_TRUE(audio::journal_write(folder / audio::k_mic_journal_file, data));
        auto failures = audio::audio_journal_replay_file(
            folder / audio::k_mic_journal_file,
            [&]() -> velorn::Result<std::shared_ptr<velorn::platform::AudioRouting>> { return routing; });
        EXPECT_TRUE(failures.empty()) << s.what << ": " << (failures.empty() ? "" : failures[0]);
        EXPECT_EQ(default_source(), mic_in) << s.what;
        EXPECT_EQ(server().pactl("list short sources").find(input), std::string::npos)
            << s.what << "\n"
            << server().pactl("list short sources");
        EXPECT_EQ(server().pactl("list short sinks").find(sink), std::string::npos) << s.what;
        EXPECT_FALSE(fs::exists(folder / audio::k_mic_journal_file)) << s.what;
    }
}

// The sound server restarted mid-serve: the playback reports the loss, the stop undoes nothing that
// is gone, and a new start builds the virtual microphone on the new server.
TEST_F(LinkMicVirtual, ARestartedServerLosesItAndANewStartBuildsItAgain) {
    mic::VirtualMic vmic(folder, devices, routing);
    auto feed = vmic.start("Velorn — D mikrofonu");
    ASSERT_TRUE(feed);
    server().stop();
    server().start();
    ASSERT_TRUE((*feed)->wait_failed(link_audio_pulse::k_pulse_wait));
    vmic.stop();
    EXPECT_FALSE(fs::exists(folder / audio::k_mic_journal_file));
    // The fresh server has neither the physical microphone nor ours: set the first up again.
    add_physical_microphone();
    ASSERT_TRUE(routing_sees_default(mic_in));
    auto again = vmic.start("Velorn — D mikrofonu");
    ASSERT_TRUE(again) << std::get<velorn::core::link::caps_registry::CapUnsupported>(again.error())
                              .reason.params.at("detail");
    EXPECT_EQ(default_source(), vmic.input_name());
    vmic.stop();
    EXPECT_EQ(default_source(), mic_in);
}

TEST_F(LinkMicVirtual, AModuleTheServerRefusesIsReportedWithItsText) {
    if (server().kind() != "pulse")
        GTEST_SKIP() << "PipeWire loads a remapped input before its output exists";
    auto r = routing->add_loopback_input("lm_bad", "lm_no_such_output", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, velorn::platform::k_audio_module_refused);
    EXPECT_NE(r.error().text().find("module-remap-source"), std::string::npos);
}

// Serving a peer and sending this device's microphone at once: the capture records the physical
// input chosen before, never the peer's voice.
TEST_F(LinkMicVirtual, TheCaptureNeverRecordsTheVirtualMicrophone) {
    mic::VirtualMic vmic(folder, devices, routing);
    auto feed = vmic.start("Velorn — C mikrofonu");
    ASSERT_TRUE(feed);
    ASSERT_EQ(default_source(), vmic.input_name());
    // A 500 Hz voice on the physical microphone.
    std::uint64_t n = 0;
    auto voice = devices->build_output(sink(mic_out), {1, 48000, velorn::platform::SampleFormat::F32},
                                       [&n](std::span<float> b) {
                                           for (auto& v : b)
                                               v = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 500.0f *
                                                                   float(n++ % 48000) / 48000.0f);
                                       },
                                       {});
    ASSERT_TRUE(voice);
    ASSERT_TRUE((*voice)->start());
    auto frames = std::make_shared<ma::FrameQueue>(64);
    ma::MicSourcePick pick{mic::vmic_is_ours, mic::vmic_replaced_default};
    auto stream = ma::mic_capture_open(*devices, frames, {}, pick);
    ASSERT_TRUE(stream) << stream.error().text();
    // Its recording stream sits on the physical microphone (500 Hz), not on ours.
    std::vector<float> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < 48000 && std::chrono::steady_clock::now() < deadline)
        if (auto f = frames->recv_for(std::chrono::milliseconds(200)))
            got.insert(got.end(), f->samples.begin(), f->samples.end());
    EXPECT_TRUE(link_audio_pulse::has_tone(got, 500.0f));
    stream->reset();
    voice->reset();
    // Without a physical input to fall back on, no capture at all.
    vmic.stop();
    ma::MicSourcePick nothing{[](const std::string&) { return true; },
                              [] { return std::optional<std::string>{}; }};
    auto none = ma::mic_capture_open(*devices, frames, {}, nothing);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, ma::k_mic_no_input_device);
}

}  // namespace pulse_vmic_test
