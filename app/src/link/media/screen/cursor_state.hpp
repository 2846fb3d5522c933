#pragma once
// The mouse pointer of one link: which monitors the link streams, the pointer's last position and
// image, and the cursor channel's sender. Captures report pointer images and positions; the state
// decides what reaches the viewer as CursorPos and CursorShape records: plain moves at most every
// 8 ms and unreliable, every other change reliable, each image once per channel and again at most
// every 3 s while positions name it. Image serials are the display server's, so equal serials are the
// same image on every monitor of the link.
//
// Shared by the link's captures (their threads), its cursor channel and the input injector; every
// call takes the one lock, and records are sent under it so that they leave in decision order.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/src/link/media/screen/cursor_records.hpp"
#include "core/src/base/clock.hpp"
#include "core/src/base/error.hpp"
#include "platform/include/screen/screen_capture.hpp"

namespace velorn::app::link::media::screen {

// The cursor channel as the state sends on it: (channel number, codec, record bytes, reliable).
struct CursorSender {
    std::function<Result<void>(std::uint8_t, std::uint8_t, std::vector<std::uint8_t>, bool)> send;
    std::uint8_t channel = 0;
};

class CursorState {
public:
    explicit CursorState(const Clock& clock = SystemClock::instance()) : m_clock(clock) {}

    // The streamed monitors' ids in stream order (a monitor's index is its number in CursorPos); an
    // empty list when streaming ends. A changed list hides a shown pointer under the old numbers and
    // sends the next position even when unchanged; the same list again keeps the last position.
    // Answers the list's turn, for `monitors_gone`.
    std::uint64_t set_monitors(std::vector<std::string> ids);
    // The streaming that set the list of that turn ended: the list empties, unless another screen
    // channel of the device set its own since.
    void monitors_gone(std::uint64_t turn);
    // The cursor channel opened (a sender) or closed (none). A new channel gets the image and the
    // position at once. Answers the sender's turn, for `sender_gone`.
    std::uint64_t set_sender(std::optional<CursorSender> sender);
    // The channel of that turn closed: its sender goes, unless a newer channel's took its place.
    void sender_gone(std::uint64_t turn);

    // A capture saw a new pointer image.
    void shape_update(const platform::screen::CursorImage& image);
    // A capture of `monitor` saw the pointer at a desktop point, showing the image `serial`.
    void position_update(const platform::screen::CaptureMonitor& monitor, std::int32_t x, std::int32_t y,
                         bool visible, std::uint32_t serial);

    void send_position(std::uint8_t monitor, std::uint16_t x, std::uint16_t y, bool visible, std::uint32_t serial);
    // Sends the current image and the last position again.
    void resync();

    std::vector<std::string> monitors() const;

private:
    enum class PosState : std::uint8_t { Hidden = 0, Visible = 1, Unsent = 2 };
    struct LastPos {
        std::uint16_t x = 0, y = 0;
        PosState state = PosState::Unsent;
        std::uint8_t monitor = 0;
        std::uint32_t serial = 0;
    };

    void set_monitors_locked(std::vector<std::string> ids);
    void send_position_locked(std::uint8_t monitor, std::uint16_t x, std::uint16_t y, bool visible, std::uint32_t serial);
    void send_shape_locked(const CursorShape& shape);
    void resync_locked();
    void record_send_locked(const core::link::frame::LinkRecord& record, bool reliable);
    bool shape_due_locked() const;

    const Clock& m_clock;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_monitors;
    std::uint64_t m_sender_turn = 0;    // counts set_sender calls
    std::uint64_t m_monitors_turn = 0;  // counts set_monitors calls
    std::deque<std::uint32_t> m_sent_serials;
    std::optional<CursorShape> m_shape;
    std::optional<std::chrono::steady_clock::time_point> m_last_pos_sent_at;
    std::optional<std::chrono::steady_clock::time_point> m_last_shape_sent_at;
    std::optional<CursorSender> m_sender;
    LastPos m_last;
};

// The state of the link to `device_id`: the live one, or a new one registered for it. The registry
// keeps only weak references: a state lives while a capture, the cursor channel or the injector
// holds it.
std::shared_ptr<CursorState> cursor_state_for(std::int64_t device_id);
// The live state of the link, if any.
std::shared_ptr<CursorState> cursor_state_find(std::int64_t device_id);

}  // namespace velorn::app::link::media::screen
