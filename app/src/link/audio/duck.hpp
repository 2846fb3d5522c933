#pragma once
// Ducking of the local sound: every other program's playback on the default output (as it was when
// ducking started) moves to a silent output of this process ("velorn_duck_<pid>"), and programs that
// start playing later are caught by a keeper thread within about a second. The output and each move
// are journalled ("pulse_module", "pulse_move" in "link_duck_restore.json") before they are made; the
// stop moves exactly those streams back and removes the output. Moving rather than muting: the sound
// server keeps a program's last mute for its next stream, so a stream that ended while muted would
// leave that program silent for good.

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "app/src/link/audio/restore_session.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/link/caps_registry/cap.hpp"
#include "platform/include/audio_routing.hpp"

namespace velorn::app::link::audio {

// The state shared by the starter, the keeper thread and the stop.
struct DuckState {
    std::string output;  // the ducked output's name
    std::string quiet;   // the silent output the other programs' playback goes to
    std::shared_ptr<platform::AudioRouting> routing;
    std::mutex slot_mutex;                    // held across journalling and muting one stream
    std::shared_ptr<RestoreSession> session;  // none once stopped
    std::mutex wake_mutex;
    std::condition_variable wake;
    bool stopping = false;  // under wake_mutex
};

// Moves the other programs' playback on the ducked output (that is not muted) to the silent output;
// the number moved, or the listing's error. A stream the server itself placed on the silent output is
// journalled too, so the stop moves it back. Nothing is moved once the stop took the session out.
Result<int> audio_duck_pass(DuckState& state);

// The silent output of this process's ducking.
std::string audio_duck_output_name();

class DuckHandle {
  public:
    ~DuckHandle();
    // Undoes the ducking (last first), deletes the journal, ends the guard and the keeper. Idempotent;
    // any thread but the keeper's.
    void stop();
    const std::string& output() const { return m_state->output; }

  private:
    friend std::expected<std::unique_ptr<DuckHandle>, core::link::caps_registry::Cap> audio_duck_start(
        const std::filesystem::path&, std::shared_ptr<platform::AudioRouting>);
    std::shared_ptr<DuckState> m_state;
    NamedThread m_keeper;
};

// Starts ducking: reads the default output, opens the duck journal with its guard, runs one pass and
// starts the keeper ("link-audio-duck"). Fails with unsupported "audio_capture_failed" and a "detail".
// Blocking.
std::expected<std::unique_ptr<DuckHandle>, core::link::caps_registry::Cap> audio_duck_start(
    const std::filesystem::path& folder, std::shared_ptr<platform::AudioRouting> routing);

}  // namespace velorn::app::link::audio
