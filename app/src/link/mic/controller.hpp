#pragma once
// The link microphone controller: the settings, one entry per target device this device sends its
// microphone to, the serving of one peer's microphone as this device's own, the focus and the viewed
// devices, and the `link:mic` event. One per process, in a process-wide slot from link start-up on.
// Every operation is a short synchronous call any thread may make; no lock is held while a channel is
// used, an event is emitted, a task is started or a file is written. Lock order where two nest:
// targets before view set and focus; targets before not-before before the failure table.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/src/link/audio/controller.hpp"
#include "app/src/link/audio/peer_failures.hpp"
#include "app/src/link/media/audio/convert.hpp"
#include "app/src/link/media/audio/vmic_feed.hpp"
#include "app/src/link/mic/rules.hpp"
#include "app/src/link/mic/settings.hpp"
#include "app/src/link/mic/status.hpp"
#include "core/src/base/spaced_runs.hpp"
#include "core/src/link/caps_registry/cap.hpp"
#include "core/src/link/session/link_handle.hpp"

namespace velorn::app::link::mic {

namespace cr = core::link::caps_registry;
namespace ls = core::link::session;

class MicCtl;
struct MicRx;
class MicCapture;

// The virtual microphone as the serving task uses it: start answers the feed of the peer's voice or
// the refusal; stop (the task's) undoes it. Both block.
class MicOutput : public audio::AudioTask {
  public:
    virtual std::expected<std::shared_ptr<media::audio::VmicFeed>, cr::Cap> start(const std::string& label) = 0;
};

// The gate record on the microphone channel (one byte: 1 the peer is admitted, 0 not).
inline constexpr std::uint8_t k_mic_record_gate = 0xB5;

// What the serving task of an accepted microphone channel is started with.
struct MicServeStart {
    std::uint64_t token = 0;  // the channel's serial number
    ls::PeerRecord peer;
    std::shared_ptr<ls::ChannelSink> sink;
    std::uint8_t channel = 0;
    std::shared_ptr<std::atomic<bool>> active;  // the sender's activity flag
    std::shared_ptr<MicRx> rx;                  // where the channel's packets are decoded
};

// The link and the sound side as the controller uses them; each may be left empty (tests), and the
// controller then skips that part.
struct MicDeps {
    std::filesystem::path folder;                             // holds link_mic.json
    std::function<void(const nlohmann::ordered_json&)> emit;  // `link:mic`
    std::function<std::vector<std::shared_ptr<ls::LinkHandle>>()> list_links;
    // The audio controller's routing mode: true in follow mode; false in mix mode or without one.
    std::function<bool()> follow_mode;
    // Starts the target session task towards a ready link; `session` is the handle its entry already
    // holds, and the task ends once it is stopped.
    std::function<void(std::shared_ptr<MicCtl>, std::shared_ptr<ls::LinkHandle>,
                       std::shared_ptr<audio::SessionHandle> session)>
        start_session;
    // Starts the serving task of an opened channel; it ends with `mic_serving_end`.
    std::function<std::shared_ptr<audio::AudioTask>(std::shared_ptr<MicCtl>, MicServeStart)> start_serving;
    // Starts the capture task; it ends its cycles through `MicCtl::capture_flags`.
    std::function<void(std::shared_ptr<MicCtl>)> start_capture;
    // Runs `job` after `delay` (0: at once) off the caller's thread.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> job)> later;
    // The capability note of a failure with the peer's virtual microphone.
    std::function<void(std::int64_t device, const cr::Cap& cap)> note_failure;
    // The capability note of a failure of this device's own (`mic_send` or `mic_virtual`).
    std::function<void(cr::CapKey feature, const cr::Cap& cap)> note_local_failure;
    // Opens the local microphone into the queue (blocking, bounded).
    std::function<std::expected<std::unique_ptr<MicCapture>, cr::Cap>(std::shared_ptr<media::audio::FrameQueue>)>
        capture_open;
    // A new virtual microphone; none where no sound server answers.
    std::function<std::shared_ptr<MicOutput>()> vmic_new;
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

struct MicTargetEntry {
    std::string name;
    std::optional<std::string> via;
    std::optional<cr::Cap> cap;
    std::shared_ptr<ls::LinkHandle> link;
    std::shared_ptr<ls::ChannelSink> sink;  // with `channel`, while the microphone channel is open
    std::optional<std::uint8_t> channel;
    std::shared_ptr<audio::SessionHandle> session;  // stopping it ends the target session and its feed
    ShareState state = ShareState::Connecting;
};

struct MicServingRec {
    std::int64_t device_id = 0;
    std::string name;
    std::optional<std::string> via;
    std::uint64_t token = 0;                 // the channel's serial number
    std::optional<std::uint8_t> channel;     // while the channel is open
    bool live = false;
    std::shared_ptr<audio::AudioTask> task;  // the serving task; stopping it cancels it
    std::weak_ptr<ls::LinkHandle> link;      // the session `channel` is on
};

// A serving peer's notices change the status at most once in this spacing (the burst's last change after
// it).
inline constexpr std::chrono::milliseconds k_mic_peer_status_spacing{250};

class MicCtl : public std::enable_shared_from_this<MicCtl> {
  public:
    MicCtl(MicDeps deps, MicSettings settings);

    const MicDeps deps;

    std::mutex m_settings_mutex;
    MicSettings m_settings;
    std::mutex m_targets_mutex;
    std::map<std::int64_t, MicTargetEntry> m_targets;
    std::mutex m_capture_run_mutex;
    std::shared_ptr<audio::AudioTask> m_capture_run;  // stopping it ends the capture and its fan-out
    std::mutex m_capture_error_mutex;
    std::optional<cr::Cap> m_capture_error;
    std::mutex m_serving_mutex;
    std::optional<MicServingRec> m_serving;
    // An accepted request whose channel has not opened yet: another peer asking meanwhile is refused
    // as if it were served (under the serving lock).
    struct ServingReserved {
        std::int64_t device_id = 0;
        std::uint64_t token = 0;
        std::string name;
    };
    std::optional<ServingReserved> m_serving_pending;
    std::mutex m_serving_output_mutex;
    std::shared_ptr<audio::AudioTask> m_serving_output;  // the virtual microphone
    std::mutex m_focus_mutex;
    std::optional<std::int64_t> m_focus;
    std::mutex m_view_mutex;
    std::set<std::int64_t> m_view;
    std::mutex m_not_before_mutex;
    std::map<std::int64_t, std::chrono::steady_clock::time_point> m_not_before;
    audio::PeerFailureTable m_failures;
    MicCaptureFlags capture_flags;
    // Gate pushes run one at a time; one asked for meanwhile runs again after (mic_push_gates).
    std::atomic<bool> m_gates_running{false};
    std::atomic<bool> m_gates_pending{false};
    std::mutex m_serving_turn;  // held by one serving task from its start to its end
    // The statuses sent for a peer's notices (mic_status_emit_for_peer).
    SpacedRuns m_peer_emits{k_mic_peer_status_spacing};
};

// Builds the controller with the settings of `deps.folder`/link_mic.json (defaults on any failure).
std::shared_ptr<MicCtl> mic_settings_load(MicDeps deps);
// The process-wide slot: set once at link start-up; none before.
void mic_ctl_install(std::shared_ptr<MicCtl> ctl);
std::shared_ptr<MicCtl> mic_ctl_get();

MicSettings mic_settings_get(MicCtl& ctl);
MicStatus mic_status_snapshot(MicCtl& ctl);
void mic_status_emit(MicCtl& ctl);
// The status for what a serving peer's notices changed: at once, or within k_mic_peer_status_spacing of
// the last one once at the spacing's end, so that notices in every message cannot flood the windows.
void mic_status_emit_for_peer(MicCtl& ctl);
// Applies `link_mic_set`: saves, forgets back-offs, failures and the capture error, stops serving
// when asked, re-gates, reconciles and emits; answers the settings and the status after it.
std::pair<MicSettings, MicStatus> mic_settings_set(MicCtl& ctl, MicSettings settings, bool stop_serving);

bool mic_peer_is_live(MicCtl& ctl, std::int64_t device);
void mic_push_gates(MicCtl& ctl);
void mic_set_view_focus(MicCtl& ctl, std::optional<std::int64_t> focus);
void mic_on_view_change(MicCtl& ctl, std::int64_t device, bool on);
void mic_on_caps_changed(MicCtl& ctl, std::int64_t device);
// The reconciliation of target entries with the ready links, the settings and the view set.
void mic_session_run(MicCtl& ctl);
void mic_capture_kick(MicCtl& ctl);

// A target's session failed: the entry is marked failed; a passing failure is retried after `delay`,
// a lasting one waits until the failure table forgets it.
void mic_target_fail(MicCtl& ctl, std::int64_t device, cr::Cap cap, std::chrono::seconds delay);
// The channel of the target session `session` closed: its entry goes (unless failed), 5 s back-off;
// nothing for a session that stopped or was replaced.
void mic_target_closed(MicCtl& ctl, std::int64_t device,
                       const std::shared_ptr<audio::SessionHandle>& session);

void mic_serving_end(MicCtl& ctl, std::int64_t device, std::uint64_t token);
void mic_serving_stop(MicCtl& ctl, std::uint8_t close_code);
// Ends all serving and sending (close code 0 at exit and on the emergency stop); settings, focus,
// view set, back-offs, failures and the capture error stay.
void mic_stop_all(MicCtl& ctl, std::uint8_t close_code);

}  // namespace velorn::app::link::mic
