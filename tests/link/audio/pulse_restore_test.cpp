// Putting the sound setup back on the private sound server: a journal's replay (its rules for what the
// user changed since, entries that do not read, a file that does not parse), the guard process after
// its parent was killed, and the ducking of other programs' playback.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/src/link/audio/controller.hpp"
#include "app/src/link/audio/duck.hpp"
#include "app/src/link/audio/guard_launch.hpp"
#include "app/src/link/audio/restore_journal.hpp"
#include "app/src/link/audio/restore_session.hpp"
#include "platform/include/audio_routing.hpp"
#include "platform/include/detached_process.hpp"
#include "platform/include/process_table.hpp"
#include "tests/link/audio/pulse_server.hpp"
#include "tests/support/case_folder.hpp"

namespace pulse_restore_test {

using namespace velorn::app::link::audio;
using velorn::platform::DetachedChild;
namespace fs = std::filesystem;

const fs::path k_velorn = fs::path(VELORN_BINARY_DIR) / "app" / "velorn";

class LinkAudioRestore : public link_audio_pulse::PulseFixture {
  protected:
    void SetUp() override {
        PulseFixture::SetUp();
        if (IsSkipped()) return;
        auto r = velorn::platform::open_sound_server_routing("velorn-test");
        ASSERT_TRUE(r) << r.error().text();
        routing = std::shared_ptr<velorn::platform::AudioRouting>(std::move(*r));
        folder = velorn::test::fresh_case_folder("velorn-restore");
        server().pactl("set-default-sink velorn_out");
    }
    void TearDown() override {
        std::vector<std::uint32_t> pids;
        for (auto& p : players) {
            pids.push_back(p.pid());
            p.terminate();
        }
        // Their streams leave the server a moment later; the next test must not meet them.
        if (!pids.empty())
            (void)routing->wait_until(link_audio_pulse::k_pulse_wait, [&] {
                auto streams = routing->playback_streams();
                if (!streams) return false;
                for (const auto& s : *streams)
                    if (s.pid && std::find(pids.begin(), pids.end(), *s.pid) != pids.end()) return false;
                return true;
            });
        for (const auto& m : modules) server().unload(m);
        if (!folder.empty()) fs::remove_all(folder);
    }

    // Another program playing on `sink`; answers its stream's index once the server lists it.
    std::uint32_t play_on(const std::string& sink) {
        auto before = routing->playback_streams();
        EXPECT_TRUE(before);
        auto child = DetachedChild::spawn("/usr/bin/pacat", {"--raw", "--device=" + sink, "/dev/zero"});
        EXPECT_TRUE(child) << child.error().text();
        if (!child) return 0;
        const auto pid = child->pid();
        players.push_back(std::move(*child));
        std::optional<std::uint32_t> index;  // a fresh server's first stream is 0
        const bool shown = routing->wait_until(link_audio_pulse::k_pulse_wait, [&] {
            auto streams = routing->playback_streams();
            if (streams)
                for (const auto& s : *streams)
                    if (s.pid == pid && !s.output.empty()) index = s.index;
            return index.has_value();
        });
        if (!shown) ADD_FAILURE() << "pacat's stream never showed";
        return index.value_or(0);
    }
    velorn::platform::PlaybackStreamInfo stream(std::uint32_t index) {
        auto streams = routing->playback_streams();
        if (streams)
            for (const auto& s : *streams)
                if (s.index == index) return s;
        ADD_FAILURE() << "no stream " << index;
        return {};
    }
    std::string sink(const std::string& name) {
        modules.push_back(server().load_sink(name));
        return name;
    }
    void write_journal(const fs::path& path, const JournalData& d) { ASSERT_TRUE(journal_write(path, d)); }
    PulseModule loaded(const std::string& name) { return link_audio_pulse::loaded_module(*routing, name); }

    std::shared_ptr<velorn::platform::AudioRouting> routing;
    fs::path folder;
    std::vector<DetachedChild> players;
    std::vector<std::string> modules;
};

RoutingOpener opener(std::shared_ptr<velorn::platform::AudioRouting> r) {
    return [r]() -> velorn::Result<std::shared_ptr<velorn::platform::AudioRouting>> { return r; };
}

TEST_F(LinkAudioRestore, ReplayUndoesWhatStillStandsAndReportsEntriesThatDoNotRead) {
    const auto quiet = sink("velorn_quiet_replay");
    const auto muted = play_on("velorn_out");
    const auto moved = play_on("velorn_out");
    ASSERT_TRUE(routing->set_playback_muted(muted, true));
    ASSERT_TRUE(routing->move_playback_stream(moved, quiet));
    ASSERT_TRUE(routing->set_default_output(quiet));
    JournalData d = journal_new("audio");
    d.pid = 0x7ffffffe;
    d.actions = {loaded(quiet),
                 PulseDefault{"sink", "velorn_out", quiet},
                 PulseMove{moved, "velorn_out", quiet},
                 PulseInputMute{muted},
                 PulseInputMute{987654},
                 PulseModule{"velorn_gone_already", "sink_name=velorn_gone_already", 4'000'000}};
    auto text = journal_serialise(d);
    text.insert(text.rfind(']'), R"(, {"kind": "nope", "x": 1}, {"kind": "pulse_move", "input": "7"})");
    const auto path = folder / k_audio_journal_file;
    std::ofstream(path) << text;

    const auto failures = audio_journal_replay_file(path, opener(routing));
    EXPECT_EQ(failures, (std::vector<std::string>{R"(eylem okunamadı: {"kind":"nope","x":1})",
                                                  R"(eylem okunamadı: {"kind":"pulse_move","input":"7"})"}));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(server().pactl("get-default-sink"), "velorn_out");
    EXPECT_EQ(stream(moved).output, "velorn_out");
    EXPECT_FALSE(stream(muted).muted);
    EXPECT_TRUE(server().module_of(quiet).empty());
    modules.clear();
}

// A journal names devices, but only the module this program loaded goes: the one at the recorded
// index with the recorded arguments. The user's own outputs stay, whatever an entry says of them.
TEST_F(LinkAudioRestore, ReplayRemovesOnlyTheModulesThisProgramLoaded) {
    const auto spk2 = sink("spk2");
    const auto users = loaded(spk2);
    const auto out = loaded("velorn_out");
    std::string args;
    const auto index = routing->add_null_output("velorn_quiet_2147483640", [&](const std::string& a) {
        args = a;
        return velorn::Result<void>{};
    });
    ASSERT_TRUE(index);
    const PulseModule ours{"velorn_quiet_2147483640", args, *index};
    EXPECT_EQ(loaded(ours.name), ours);
    JournalData d = journal_new("audio");
    d.pid = 0x7ffffffe;
    d.actions = {
        PulseModule{spk2},                              // a name alone, as an older journal has it
        PulseModule{"velorn_out", "sink_name=velorn_out", std::nullopt},  // arguments of another load
        PulseModule{spk2, users.args, *index},          // its arguments, another module's index
        PulseModule{"velorn_out", out.args, users.index},
        ours,
    };
    const auto path = folder / k_audio_journal_file;
    write_journal(path, d);
    EXPECT_EQ(audio_journal_replay_file(path, opener(routing)),
              std::vector<std::string>{"PulseModule { name: \"spk2\" }: modülün yükleme kaydı yok"});
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(server().module_of(ours.name), "");
    EXPECT_EQ(loaded(spk2), users);
    EXPECT_EQ(loaded("velorn_out"), out);
}

// An audio journal that does not read: the local mute's silent output of the ended process goes by
// its name, with the streams on it moved to another output, and the server picks a default that
// sounds again.
TEST_F(LinkAudioRestore, AnUnreadableAudioJournalStillTakesTheSilentOutputAway) {
    const auto quiet = std::string(k_quiet_output_prefix) + "2147483644";
    const auto module = server().load_sink(quiet);
    const auto moved = play_on("velorn_out");
    ASSERT_TRUE(routing->move_playback_stream(moved, quiet));
    ASSERT_TRUE(routing->set_default_output(quiet));
    const auto path = folder / k_audio_journal_file;
    std::ofstream(path) << R"({"version": 1, "pid": 2147483644, "actions": [{"kind": "pulse_mod)";
    const auto failures = audio_journal_replay_file(path, opener(routing));
    if (!server().module_of(quiet).empty()) server().unload(module);
    EXPECT_EQ(failures, std::vector<std::string>{"günlük okunamadı"});
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(folder / (std::string(k_audio_journal_file) + ".corrupt-1")));
    EXPECT_EQ(server().module_of(quiet), "");
    EXPECT_EQ(stream(moved).output, "velorn_out");
    EXPECT_EQ(server().pactl("get-default-sink"), "velorn_out");
}

TEST_F(LinkAudioRestore, ReplayLeavesTheUsersLaterChoices) {
    const auto quiet = sink("velorn_quiet_user");
    const auto other = sink("velorn_other_user");
    const auto moved = play_on("velorn_out");
    ASSERT_TRUE(routing->move_playback_stream(moved, other));  // the user moved it on
    ASSERT_TRUE(routing->set_default_output(other));           // and chose another default
    JournalData d = journal_new("audio");
    d.pid = 0x7ffffffe;
    d.actions = {PulseDefault{"sink", "velorn_out", quiet}, PulseMove{moved, "velorn_out", quiet}};
    const auto path = folder / k_audio_journal_file;
    write_journal(path, d);
    EXPECT_TRUE(audio_journal_replay_file(path, opener(routing)).empty());
    EXPECT_EQ(server().pactl("get-default-sink"), other);
    EXPECT_EQ(stream(moved).output, other);
}

// The guard of a process that died and the next run's start both find its journal: a new owner's
// journal written while the older one is undone is not removed with it.
TEST_F(LinkAudioRestore, ReplayLeavesAJournalWrittenMeanwhile) {
    const auto quiet = sink("velorn_quiet_meanwhile");
    const auto path = folder / k_mic_journal_file;
    JournalData dead = journal_new("mic");
    dead.pid = 0x7ffffffe;
    dead.actions = {loaded(quiet)};
    write_journal(path, dead);
    const JournalData fresh = journal_new("mic");
    const RoutingOpener meanwhile = [&]() -> velorn::Result<std::shared_ptr<velorn::platform::AudioRouting>> {
        EXPECT_TRUE(journal_write(path, fresh));  // the new owner starts while the undo runs
        return routing;
    };
    EXPECT_TRUE(audio_journal_replay_file(path, meanwhile).empty());
    modules.clear();  // the undo removed it
    EXPECT_EQ(server().module_of(quiet), "");
    auto left = journal_read(path);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->started_at, fresh.started_at);
    EXPECT_EQ(left->pid, fresh.pid);
}

TEST_F(LinkAudioRestore, FileThatDoesNotParseIsKeptAside) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"cut short", R"({"version": 1, "pid": 5, "startedAt": 3, "platform": "linux", "purp)"},
        {"duplicate key", R"({"version": 1, "pid": 5, "pid": 6, "startedAt": 3, "platform": "linux",
                             "purpose": "audio", "actions": []})"},
        {"empty", ""}};
    int n = 0;
    for (const auto& c : cases) {
        const auto path = folder / k_duck_journal_file;
        std::ofstream(path) << c.text;
        EXPECT_EQ(audio_journal_replay_file(path, opener(routing)),
                  std::vector<std::string>{"günlük okunamadı"})
            << c.name;
        EXPECT_FALSE(fs::exists(path)) << c.name;
        const auto aside = folder / (std::string(k_duck_journal_file) + ".corrupt-" + std::to_string(++n));
        ASSERT_TRUE(fs::exists(aside)) << c.name;
        std::ifstream in(aside);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text) << c.name;
    }
}

// A ducking journal that does not read as a whole: what of it reads is undone, the silent outputs of
// ended processes go by their names (the streams on them back to the default output), and the
// ducking of a running process stays.
TEST_F(LinkAudioRestore, AnUnreadableDuckJournalStillPutsTheSoundBack) {
    const auto journalled = sink("velorn_duck_2147483646");
    const auto unjournalled = sink("velorn_duck_2147483645");
    const auto running = sink("velorn_duck_1");
    const auto prev = sink("velorn_prev_duck");
    struct Case {
        const char* name;
        bool salvaged;  // the journal's moves read
    };
    for (const auto& c : {Case{"a member of the wrong type", true}, Case{"not JSON", false}}) {
        SCOPED_TRACE(c.name);
        if (server().module_of(journalled).empty()) modules.push_back(server().load_sink(journalled));
        if (server().module_of(unjournalled).empty()) modules.push_back(server().load_sink(unjournalled));
        const auto moved = play_on("velorn_out");
        const auto caught = play_on("velorn_out");
        const auto kept = play_on("velorn_out");
        ASSERT_TRUE(routing->move_playback_stream(moved, journalled));
        ASSERT_TRUE(routing->move_playback_stream(caught, unjournalled));
        ASSERT_TRUE(routing->move_playback_stream(kept, running));
        JournalData d = journal_new("duck");
        d.pid = 2147483646;
        d.actions = {loaded(journalled), PulseMove{moved, prev, journalled}};
        auto text = journal_serialise(d);
        text.replace(text.find("\"platform\": \"linux\""), 19,
                     c.salvaged ? "\"platform\": 7" : "\"platform\": \"linux\" {");
        const auto path = folder / k_duck_journal_file;
        std::ofstream(path) << text;

        EXPECT_EQ(audio_journal_replay_file(path, opener(routing)),
                  std::vector<std::string>{"günlük okunamadı"});
        EXPECT_FALSE(fs::exists(path));
        EXPECT_TRUE(server().module_of(journalled).empty());
        EXPECT_TRUE(server().module_of(unjournalled).empty());
        EXPECT_FALSE(server().module_of(running).empty());
        EXPECT_EQ(stream(moved).output, c.salvaged ? prev : "velorn_out");
        EXPECT_EQ(stream(caught).output, "velorn_out");
        EXPECT_EQ(stream(kept).output, running);
    }
}

// A microphone journal that does not read: the virtual microphone's input and output of an ended process
// go by their names, a running one's stay, and a default input left on the ended one moves to an input
// that records (not another virtual microphone), with the recording program on it. A default the user
// chose stays.
TEST_F(LinkAudioRestore, AnUnreadableMicJournalStillTakesTheVirtualMicrophoneAway) {
    const std::string dead = std::string(k_vmic_output_prefix) + "2147483643";
    const std::string dead_in = dead + std::string(k_vmic_input_suffix);
    const std::string running = std::string(k_vmic_output_prefix) + "1";
    const std::string running_in = running + std::string(k_vmic_input_suffix);
    const auto default_at_start = server().pactl("get-default-source");
    ASSERT_TRUE(routing->add_voice_output(running));
    ASSERT_TRUE(routing->add_loopback_input(running_in, running, "running"));
    modules.push_back(std::to_string(routing->module_of(running_in).value().value().index));
    modules.push_back(server().module_of(running));
    // Inputs that record, listed after the running microphone so that the fallback is not simply the
    // server's first input.
    for (const char* mic : {"velorn_mic_user", "velorn_mic_chosen"}) {
        ASSERT_TRUE(routing->add_loopback_input(mic, "velorn_out", mic));
        modules.push_back(std::to_string(routing->module_of(mic).value().value().index));
    }

    // The input the recording program `pid` records from, by name; empty while it records nothing.
    const auto recording_from = [&](std::uint32_t pid) -> std::string {
        std::string source_index, block;
        std::istringstream outputs(server().pactl("list source-outputs"));
        for (std::string line; std::getline(outputs, line);) {
            if (line.starts_with("Source Output #")) block.clear();
            if (const auto at = line.find("Source: "); at != std::string::npos && block.empty()) block = line.substr(at + 8);
            if (line.find("application.process.id = \"" + std::to_string(pid) + "\"") != std::string::npos)
                source_index = block;
        }
        std::istringstream sources(server().pactl("list short sources"));
        for (std::string line; std::getline(sources, line);) {
            std::istringstream cols(line);
            std::string index, name;
            cols >> index >> name;
            if (!source_index.empty() && index == source_index) return name;
        }
        return "";
    };

    struct Case {
        const char* name;
        std::string default_before;  // empty: the ended microphone's input
        std::string default_after;
    };
    const Case cases[] = {
        {"left on the ended microphone", "", "velorn_mic_user"},
        {"the user's own choice", "velorn_mic_chosen", "velorn_mic_chosen"},
        {"a running microphone", running_in, running_in},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(routing->add_voice_output(dead));
        ASSERT_TRUE(routing->add_loopback_input(dead_in, dead, "ended"));
        const auto on_default = c.default_before.empty() ? dead_in : c.default_before;
        ASSERT_TRUE(routing->set_default_input(on_default));
        auto recorder = DetachedChild::spawn("/usr/bin/parec", {"--raw", "--device=" + dead_in});
        ASSERT_TRUE(recorder) << recorder.error().text();
        const auto pid = recorder->pid();
        ASSERT_TRUE(server().wait_until([&] { return recording_from(pid) == dead_in; }));
        const auto path = folder / k_mic_journal_file;
        std::ofstream(path) << R"({"version": 1, "pid": 2147483643, "actions": [{"kind": "pulse_def)";

        EXPECT_EQ(audio_journal_replay_file(path, opener(routing)), std::vector<std::string>{"günlük okunamadı"});
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(server().module_of(dead), "");
        EXPECT_FALSE(routing->module_of(dead_in).value_or(std::nullopt).has_value());
        EXPECT_NE(server().module_of(running), "");
        EXPECT_TRUE(routing->module_of(running_in).value_or(std::nullopt).has_value());
        EXPECT_EQ(server().pactl("get-default-source"), c.default_after);
        EXPECT_TRUE(server().wait_until([&] { return recording_from(pid) == c.default_after; }))
            << "recording from " << recording_from(pid);
        recorder->terminate();
        ASSERT_TRUE(server().wait_until([&] { return recording_from(pid).empty(); }));
    }
    server().pactl("set-default-source " + default_at_start);
}

TEST_F(LinkAudioRestore, SweepLeavesThisRunsJournalsAndUndoesLeftOnes) {
    const auto muted = play_on("velorn_out");
    ASSERT_TRUE(routing->set_playback_muted(muted, true));
    JournalData mine = journal_new("audio");
    mine.actions = {PulseInputMute{muted}};
    write_journal(folder / k_audio_journal_file, mine);
    EXPECT_TRUE(audio_journal_sweep(folder, opener(routing)).empty());
    EXPECT_TRUE(fs::exists(folder / k_audio_journal_file));
    EXPECT_TRUE(stream(muted).muted);
    JournalData earlier = mine;
    earlier.start_token = mine.start_token - 1;  // an earlier process with this id
    write_journal(folder / k_duck_journal_file, earlier);
    EXPECT_TRUE(audio_journal_sweep(folder, opener(routing)).empty());
    EXPECT_FALSE(fs::exists(folder / k_duck_journal_file));
    EXPECT_FALSE(stream(muted).muted);
    EXPECT_TRUE(fs::exists(folder / k_audio_journal_file));
}

// The guard as the application starts it, waited on here (this process is its parent).
class GuardRun {
  public:
    GuardRun(const std::vector<std::string>& args) {
        auto c = DetachedChild::spawn(k_velorn.string(), args);
        EXPECT_TRUE(c) << c.error().text();
        if (c) child = std::move(*c);
    }
    int code() { return child.wait_exit(std::chrono::seconds(30)).value_or(-99); }
    DetachedChild child;
};

TEST_F(LinkAudioRestore, GuardArguments) {
    if (!fs::exists(k_velorn)) GTEST_SKIP() << "velorn is not built at " << k_velorn;
    const auto path = (folder / k_audio_journal_file).string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {
        {"nothing", {"--link-audio-guard"}, 2},
        {"journal only", {"--link-audio-guard", path}, 2},
        {"pid with letters", {"--link-audio-guard", path, "12a"}, 2},
        {"negative pid", {"--link-audio-guard", path, "-5"}, 2},
        {"pid 0", {"--link-audio-guard", path, "0"}, 2},
        {"an extra argument", {"--link-audio-guard", path, "42", "x"}, 2},
        {"no journal", {"--link-audio-guard", path, "+42"}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(GuardRun(c.args).code(), c.code) << c.name;
}

TEST_F(LinkAudioRestore, GuardRestoresWhenItsParentIsKilled) {
    if (!fs::exists(k_velorn)) GTEST_SKIP() << "velorn is not built at " << k_velorn;
    const auto quiet = sink("velorn_quiet_guard");
    const auto muted = play_on("velorn_out");
    ASSERT_TRUE(routing->set_playback_muted(muted, true));
    ASSERT_TRUE(routing->set_default_output(quiet));
    auto parent = DetachedChild::spawn("/bin/sleep", {"600"});
    ASSERT_TRUE(parent);
    auto info = velorn::platform::process_info(parent->pid());
    ASSERT_TRUE(info);
    JournalData d = journal_new("audio");
    d.pid = parent->pid();
    d.start_token = info->start_time;
    d.actions = {loaded(quiet), PulseDefault{"sink", "velorn_out", quiet}, PulseInputMute{muted}};
    const auto path = folder / k_audio_journal_file;
    write_journal(path, d);
    GuardRun guard({"--link-audio-guard", path.string(), std::to_string(parent->pid())});
    // Still waiting while the parent runs.
    EXPECT_FALSE(guard.child.wait_exit(std::chrono::milliseconds(700)));
    EXPECT_TRUE(fs::exists(path));
    parent->terminate();  // kill -9
    EXPECT_EQ(guard.code(), 0);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(server().pactl("get-default-sink"), "velorn_out");
    EXPECT_FALSE(stream(muted).muted);
    EXPECT_TRUE(server().module_of(quiet).empty());
    modules.clear();
}

TEST_F(LinkAudioRestore, GuardDoesNotWaitOnAReusedIdAndEndsWhenTheJournalGoes) {
    if (!fs::exists(k_velorn)) GTEST_SKIP() << "velorn is not built at " << k_velorn;
    const auto muted = play_on("velorn_out");
    ASSERT_TRUE(routing->set_playback_muted(muted, true));
    auto other = DetachedChild::spawn("/bin/sleep", {"600"});
    ASSERT_TRUE(other);
    auto info = velorn::platform::process_info(other->pid());
    ASSERT_TRUE(info);
    const auto path = folder / k_audio_journal_file;

    // The journal's owner had this id once; the process now behind it started at another time.
    JournalData stale = journal_new("audio");
    stale.pid = other->pid();
    stale.start_token = info->start_time + 1;
    stale.actions = {PulseInputMute{muted}};
    write_journal(path, stale);
    EXPECT_EQ(GuardRun({"--link-audio-guard", path.string(), std::to_string(other->pid())}).code(), 0);
    EXPECT_FALSE(stream(muted).muted);

    // The owner is alive and finishes on its own: the guard ends without undoing anything.
    ASSERT_TRUE(routing->set_playback_muted(muted, true));
    JournalData live = stale;
    live.start_token = info->start_time;
    write_journal(path, live);
    GuardRun waiting({"--link-audio-guard", path.string(), std::to_string(other->pid())});
    EXPECT_FALSE(waiting.child.wait_exit(std::chrono::milliseconds(700)));
    fs::remove(path);
    EXPECT_EQ(waiting.code(), 0);
    EXPECT_TRUE(stream(muted).muted);

    // An unreadable journal of a parent that is gone: kept aside, and the failure on standard error.
    other->terminate();
    std::ofstream(path) << "{";
    EXPECT_EQ(GuardRun({"--link-audio-guard", path.string(), std::to_string(other->pid())}).code(), 1);
    EXPECT_TRUE(fs::exists(folder / (std::string(k_audio_journal_file) + ".corrupt-1")));
}

TEST_F(LinkAudioRestore, SessionStartsItsGuardAndEndsIt) {
    if (!fs::exists(k_velorn)) GTEST_SKIP() << "velorn is not built at " << k_velorn;
    audio_guard_set_executable(k_velorn);
    auto session = RestoreSession::start(folder, k_mic_journal_file, "mic", routing);
    audio_guard_set_executable(std::nullopt);
    ASSERT_TRUE(session);
    auto pid = (*session)->guard_pid();
    ASSERT_TRUE(pid);
    auto held = velorn::platform::process_info(*pid);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->exe, k_velorn.string());
    EXPECT_TRUE((*session)->finish().empty());
    EXPECT_FALSE((*session)->guard_pid());
    EXPECT_FALSE(fs::exists(folder / k_mic_journal_file));
    // Ended and reaped: the id names no process of ours any more.
    auto after = velorn::platform::process_info(*pid);
    EXPECT_TRUE(!after || after->start_time != held->start_time);
}

TEST_F(LinkAudioRestore, DuckingSilencesOtherProgramsAndPutsThemBack) {
    const auto playing = play_on("velorn_out");
    const auto user_muted = play_on("velorn_out");
    ASSERT_TRUE(routing->set_playback_muted(user_muted, true));
    auto duck = audio_duck_start(folder, routing);
    ASSERT_TRUE(duck);
    const auto quiet = audio_duck_output_name();
    EXPECT_EQ((*duck)->output(), "velorn_out");
    EXPECT_EQ(stream(playing).output, quiet);
    EXPECT_EQ(stream(user_muted).output, "velorn_out");
    auto journal = journal_read(folder / k_duck_journal_file);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->purpose, "duck");
    EXPECT_EQ(journal->actions,
              (std::vector<JournalAction>{loaded(quiet), PulseMove{playing, "velorn_out", quiet}}));

    // A program that starts later is caught by the next pass.
    const auto late = play_on("velorn_out");
    EXPECT_TRUE(routing->wait_until(link_audio_pulse::k_pulse_wait, [&] { return stream(late).output == quiet; }));
    // One moved back meanwhile is moved again, and stays one entry of the journal.
    ASSERT_TRUE(routing->move_playback_stream(playing, "velorn_out"));
    EXPECT_TRUE(
        routing->wait_until(link_audio_pulse::k_pulse_wait, [&] { return stream(playing).output == quiet; }));
    journal = journal_read(folder / k_duck_journal_file);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->actions,
              (std::vector<JournalAction>{loaded(quiet), PulseMove{playing, "velorn_out", quiet},
                                          PulseMove{late, "velorn_out", quiet}}));

    (*duck)->stop();
    for (const auto index : {playing, late, user_muted}) {
        EXPECT_EQ(stream(index).output, "velorn_out") << index;
        EXPECT_EQ(stream(index).muted, index == user_muted) << index;
    }
    EXPECT_EQ(server().module_of(quiet), "");
    EXPECT_FALSE(fs::exists(folder / k_duck_journal_file));
    (*duck)->stop();  // a second stop does nothing
}

// A stop of all link audio (the emergency stop, the exit) while the ducking is starting: the ducking
// does not outlive it.
TEST_F(LinkAudioRestore, AStopDuringTheDuckingsStartEndsIt) {
    const auto playing = play_on("velorn_out");
    AudioDeps deps;
    deps.folder = folder;
    std::weak_ptr<AudioCtl> weak;
    deps.duck_start = [&]() -> std::expected<std::unique_ptr<DuckHandle>, velorn::core::link::caps_registry::Cap> {
        if (auto c = weak.lock()) audio_stop_all(*c, 8);  // arrives while the start runs
        return audio_duck_start(folder, routing);
    };
    deps.later = [](std::chrono::milliseconds, std::function<void()> job) { job(); };
    auto ctl = audio_settings_load(std::move(deps));
    weak = ctl;
    audio_duck_request(*ctl, true);
    EXPECT_FALSE(audio_status_build(*ctl).ducked);
    EXPECT_EQ(stream(playing).output, "velorn_out");
    EXPECT_FALSE(fs::exists(folder / k_duck_journal_file));
}

// The sound server keeps a program's last volume and mute for its next stream: a program whose stream
// ended while ducked is not left silent afterwards.
TEST_F(LinkAudioRestore, AProgramThatStoppedWhileDuckedPlaysAloudAfter) {
    const auto restore = server().pactl("load-module module-stream-restore");
    if (!restore.empty() && std::isdigit(static_cast<unsigned char>(restore[0]))) modules.push_back(restore);
    const auto first = play_on("velorn_out");
    auto duck = audio_duck_start(folder, routing);
    ASSERT_TRUE(duck);
    ASSERT_EQ(stream(first).output, audio_duck_output_name());
    players.back().terminate();
    players.pop_back();
    ASSERT_TRUE(routing->wait_until(link_audio_pulse::k_pulse_wait, [&] {
        auto streams = routing->playback_streams();
        return streams && std::none_of(streams->begin(), streams->end(),
                                       [&](const auto& s) { return s.index == first; });
    }));
    // Its next stream while ducked stays silent; after the stop it plays where the output is.
    const auto again = play_on("velorn_out");
    EXPECT_TRUE(routing->wait_until(link_audio_pulse::k_pulse_wait,
                                    [&] { return stream(again).output == audio_duck_output_name(); }));
    (*duck)->stop();
    EXPECT_EQ(stream(again).output, "velorn_out");
    EXPECT_FALSE(stream(again).muted);
    const auto after = play_on("velorn_out");
    EXPECT_EQ(stream(after).output, "velorn_out");
    EXPECT_FALSE(stream(after).muted);
}

}  // namespace pulse_restore_test
