#pragma once
// The serving side of one screen channel: a thread ("link-screen") that owns the channel's captures.
// It answers ScreenOpen requests with the monitor list and one ScreenState per monitor, starts one
// capture per chosen monitor (at most 4) feeding a video track of the link's media sender, drives
// their bitrate from the tracks' feedback, reports failures as CapReport records, and stops captures
// no longer wanted. Captures start on threads of their own and report back: the actor keeps handling
// Close and feedback while they open (a start may take up to 8 s).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/src/link/media/screen/cursor_state.hpp"
#include "app/src/link/media/screen/records.hpp"
#include "core/src/link/media_tx/media_sender.hpp"
#include "platform/include/screen/screen_capture.hpp"

namespace velorn::app::link::media::screen {

inline constexpr std::size_t k_max_captured_monitors = 4;
// Distinct monitor names of one request that are looked at; the rest go unanswered.
inline constexpr std::size_t k_max_request_monitors = 64;
// Answers for unknown names go out in messages of about this many bytes.
inline constexpr std::size_t k_unknown_answer_bytes = 16 * 1024;
// Starts of one monitor's capture that may be opening at once (an older request's and the newest).
inline constexpr unsigned k_max_opening_starts = 2;

struct ScreenActorDeps {
    std::shared_ptr<const platform::screen::ScreenSystem> system;
    std::shared_ptr<core::link::media_tx::MediaSender> media;
    std::uint8_t path = 255;  // the link's path byte when the channel was accepted
    std::shared_ptr<CursorState> cursor;
    // Sends records on the screen channel (codec 1, reliable); a failure is only logged.
    std::function<void(std::vector<core::link::frame::LinkRecord>)> send;
    std::string label;  // names the link in logs
    std::int64_t peer_device_id = 0;  // failures are noted under screen_send for this device
};

class ScreenActor {
  public:
    // Starts the actor's thread; nullptr when it cannot be started.
    static std::shared_ptr<ScreenActor> start(ScreenActorDeps deps);
    ~ScreenActor();  // close(); the thread ends by itself

    // Any thread; never waits.
    void open(ScreenOpen request);
    // The channel closed: every capture stops. Idempotent.
    void close();
    // Waits for the actor's thread (after close()).
    void join();

    struct Core;

  private:
    explicit ScreenActor(std::shared_ptr<Core> core) : m_core(std::move(core)) {}
    std::shared_ptr<Core> m_core;
};

}  // namespace velorn::app::link::media::screen
