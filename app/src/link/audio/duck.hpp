#pragma once
// Ducking of the local sound: every other program's playback on the default output (as it was when
// ducking started) is muted, and programs that start playing later are caught by a keeper thread
// within about a second. Each mute is journalled ("pulse_input_mute" in "link_duck_restore.json")
// before it is made; the stop unmutes exactly those streams.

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
    std::shared_ptr<platform::AudioRouting> routing;
    std::mutex slot_mutex;                    // held across journalling and muting one stream
    std::shared_ptr<RestoreSession> session;  // none once stopped
    std::mutex wake_mutex;
    std::condition_variable wake;
    bool stopping = false;  // under wake_mutex
};

// Mutes the other programs' playback on the ducked output that is not muted yet; the number muted,
// or the listing's error. Nothing is muted once the stop took the session out.
Result<int> audio_duck_pass(DuckState& state);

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
