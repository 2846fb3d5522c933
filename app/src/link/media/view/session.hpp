#pragma once
// The record of one remote view: one per viewed device, shared. The view table holds the lasting
// reference; commands and lookups hold one while they work; handlers and tasks hold weak ones.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/src/link/media/screen/map/screen_map.hpp"
#include "app/src/link/media/view/events.hpp"
#include "core/src/base/clock.hpp"
#include "core/src/link/session/chan_handler.hpp"

namespace velorn::app::link::media::view {

using TimePoint = std::chrono::steady_clock::time_point;

struct ViewTrack {
    std::function<void()> request_key_frame;  // with its own floor (keyframe_floor.hpp)
    std::optional<TimePoint> last_request;
    std::uint64_t serial = 0;  // which receiver registered it
};

// The page's frame channel: one binary message per call. Any thread; messages keep their order.
using FrameSink = std::function<void(std::vector<std::uint8_t> message)>;

// Sends the screen request (monitors in order, view width and height) on the screen channel; false
// when the send failed.
using ScreenOpenSend = std::function<bool(const std::vector<std::string>& monitors, std::uint16_t w, std::uint16_t h)>;

// The open input channel: the link's sink and the channel's id.
struct InputChannel {
    std::shared_ptr<core::link::session::ChannelSink> sink;
    std::uint8_t channel = 0;
};

struct ViewState {
    std::vector<std::string> requested;
    std::vector<screen::map::PeerMonitor> peer_monitors;
    // The peer's lists are taken at most once a spacing; one that comes sooner waits, the newest
    // replacing the one before, for the first report or tick after the spacing. None taken yet: no time.
    std::optional<TimePoint> peer_monitors_taken_at;
    std::optional<std::vector<screen::map::PeerMonitor>> peer_monitors_held;
    // The peer's status events of a burst (screen_states.hpp): when the last went out, on the real
    // clock, and the last state of each monitor and of the input waiting for the flush that is due.
    std::optional<std::chrono::steady_clock::time_point> state_sent_at;
    std::vector<std::pair<std::string, std::uint8_t>> held_states;
    std::optional<std::uint8_t> held_input_status;  // the input channel's, in the same spacing
    bool state_flush_due = false;
    std::optional<std::vector<std::string>> explicit_monitors;
    std::map<std::string, ViewTrack> tracks;
    std::map<std::string, TimePoint> requested_at;
    std::set<std::string> frames_seen;
    // When each monitor that showed a picture showed its last one: a sender that stops (a still screen
    // is sent again every second) is reported once 8 s pass without one.
    std::map<std::string, TimePoint> last_frame_at;
    // The sender's last ScreenState code of each monitor: one it reports blocked or not served is not
    // reported as stopped on top of that.
    std::map<std::string, std::uint8_t> sender_states;
    std::set<std::string> warned;
    std::optional<ScreenOpenSend> screen_channel;
    std::optional<std::uint8_t> screen_channel_id;
    // While the start waits for the screen channel's open, a close of it is the open's outcome, which
    // the start reports, so the stop and the start's answer give one reason; the close's own reason is
    // kept for an open that was accepted all the same.
    bool screen_opening = false;
    std::optional<std::string> screen_closed_opening;
    std::optional<std::uint8_t> cursor_channel_id;
    // Stops of the view's background work (timers, track deliveries); run once by the stop.
    std::vector<std::function<void()>> tasks;
    std::uint16_t view_width = 0, view_height = 0;
    bool screen_request_made = false;
    bool focused = false;
    // Input path.
    std::optional<InputChannel> input_channel;
    bool opening = false;
    bool input_off = false;
    // While the input is handed to the local capture: gives it back (the view's stop calls it).
    std::function<void()> capture_release;
    bool pointer_inside = false;
    bool enter_sent = false;
    std::uint64_t record_counter = 0;
    unsigned input_reopen_attempts = 0;  // since the input channel was last open
};

class ViewSession {
  public:
    struct Options {
        std::int64_t device = 0;
        EventSink events;
        const Clock* clock = nullptr;  // the real clock when none
        std::optional<std::filesystem::path> data_dir;
        std::shared_ptr<core::link::session::LinkHandle> link;  // none in tests without a link
    };
    explicit ViewSession(Options options)
        : m_device(options.device),
          m_events(std::move(options.events)),
          m_clock(options.clock ? *options.clock : SystemClock::instance()),
          m_data_dir(std::move(options.data_dir)),
          m_link(std::move(options.link)),
          m_start(m_clock.now()) {}

    std::int64_t device() const { return m_device; }
    const Clock& clock() const { return m_clock; }
    const std::optional<std::filesystem::path>& data_dir() const { return m_data_dir; }
    const std::shared_ptr<core::link::session::LinkHandle>& link() const { return m_link; }
    TimePoint start_time() const { return m_start; }
    void emit(std::string_view event, const nlohmann::ordered_json& payload) const {
        if (m_events) m_events(event, payload);
    }

    // Set once by the stop; read without the lock.
    std::atomic<bool> stopped{false};
    // Numbering of input batches, from 1.
    std::atomic<std::uint32_t> batch_sequence{1};
    // Opens the input channel again after `delay` (installed by the view's start); any thread.
    std::function<void(std::chrono::milliseconds delay)> reopen_input;

    std::mutex mutex;  // guards state
    ViewState state;

    // Sends one message on the frame channel: taken under its own lock, sent after releasing it.
    void frames_send(std::vector<std::uint8_t> message) {
        std::shared_ptr<FrameSink> sink;
        {
            std::lock_guard lock(m_frames_mutex);
            sink = m_frames;
        }
        if (sink && *sink) (*sink)(std::move(message));
    }
    // A pointer message (type 2 position, type 3 image: [3][u32 LE serial]...): sent, and kept so that a
    // channel handed over later starts with the pointer as it is (the peer sends an image once and a
    // still pointer's position once); the last image of each of the last few serials is kept.
    void cursor_send(std::vector<std::uint8_t> message) {
        std::shared_ptr<FrameSink> sink;
        {
            std::lock_guard lock(m_frames_mutex);
            if (!message.empty() && message[0] == 2) {
                m_cursor_pos = message;
            } else if (message.size() >= 5 && message[0] == 3) {
                // An image sent again (its refresh, a reopened channel, a capture counting anew)
                // replaces the kept one of its serial instead of pushing out other images.
                std::erase_if(m_cursor_images, [&](const std::vector<std::uint8_t>& kept) {
                    return std::equal(kept.begin() + 1, kept.begin() + 5, message.begin() + 1);
                });
                m_cursor_images.push_back(message);
                if (m_cursor_images.size() > k_kept_cursor_images) m_cursor_images.erase(m_cursor_images.begin());
            }
            sink = m_frames;
        }
        if (sink && *sink) (*sink)(std::move(message));
    }
    // A re-attach hands the view a new channel; the old one is released. The new one gets the kept
    // pointer images and position first.
    void set_frame_channel(FrameSink sink) {
        auto shared = std::make_shared<FrameSink>(std::move(sink));
        std::vector<std::vector<std::uint8_t>> replay;
        {
            std::lock_guard lock(m_frames_mutex);
            m_frames.swap(shared);
            replay = m_cursor_images;
            if (!m_cursor_pos.empty()) replay.push_back(m_cursor_pos);
            shared = m_frames;
        }
        if (shared && *shared)
            for (auto& m : replay) (*shared)(std::move(m));
    }

    // The kept pointer images and position once more on the current channel (a scene window that
    // joined the channel's fan-out later).
    void cursor_replay() {
        std::shared_ptr<FrameSink> sink;
        std::vector<std::vector<std::uint8_t>> replay;
        {
            std::lock_guard lock(m_frames_mutex);
            replay = m_cursor_images;
            if (!m_cursor_pos.empty()) replay.push_back(m_cursor_pos);
            sink = m_frames;
        }
        if (sink && *sink)
            for (auto& m : replay) (*sink)(std::move(m));
    }

  private:
    static constexpr std::size_t k_kept_cursor_images = 4;
    std::mutex m_frames_mutex;  // guards m_frames and the kept pointer messages
    std::shared_ptr<FrameSink> m_frames;
    std::vector<std::vector<std::uint8_t>> m_cursor_images;
    std::vector<std::uint8_t> m_cursor_pos;
    const std::int64_t m_device;
    const EventSink m_events;
    const Clock& m_clock;
    const std::optional<std::filesystem::path> m_data_dir;
    const std::shared_ptr<core::link::session::LinkHandle> m_link;
    const TimePoint m_start;
};

}  // namespace velorn::app::link::media::view
