#pragma once
// The link audio controller: the settings, one entry per peer whose sound this device receives (or
// tries to), the share of this device's own sound with one peer, the focus and the viewed devices,
// the ducking of the local sound, and the `link:audio` event. One per process, in a process-wide
// slot from link start-up on. Every operation is a short synchronous call any thread may make; each
// lock is held only for a moment and never while a channel is used, an event is emitted, a task is
// started or a file is written. Lock order where two nest: peers before view set, settings, focus
// and back-off; focus before duck guard before duck error before view set.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/src/link/audio/peer_failures.hpp"
#include "app/src/link/audio/settings.hpp"
#include "app/src/link/audio/status.hpp"
#include "core/src/base/rerun_gate.hpp"
#include "core/src/base/spaced_runs.hpp"
#include "core/src/link/caps_registry/cap.hpp"
#include "core/src/link/chan/chan_error.hpp"
#include "core/src/link/session/link_handle.hpp"

namespace velorn::core::link::session {
class ChannelSink;
class ChannelService;
}  // namespace velorn::core::link::session

namespace velorn::app::link::audio {

namespace cr = core::link::caps_registry;
namespace ls = core::link::session;

class AudioCtl;
class DuckHandle;

// Something running on behalf of the controller that ends when stopped (a listening session, a
// receive task, the sharing side's capture). Stop is idempotent and never waits on the controller.
class AudioTask {
  public:
    virtual ~AudioTask() = default;
    virtual void stop() = 0;
};

// The handle of a session task towards a peer (a listen, the microphone's target): its stop flag. It
// is made with the peer's entry and stored there before the task starts, so a task that reports its
// open channel at once already finds the entry its own; one stored after the start could be asked
// about before it is there, and the task would then give its channel up while the entry waited on.
class SessionHandle final : public AudioTask {
  public:
    void stop() override { m_stopped.store(true); }
    bool stopped() const { return m_stopped.load(); }

  private:
    std::atomic<bool> m_stopped{false};
};

// What a share's capture task is started with.
struct ShareStart {
    std::uint64_t token = 0;
    ls::PeerRecord peer;
    std::shared_ptr<ls::ChannelSink> sink;
    std::uint8_t channel = 0;
    std::shared_ptr<std::atomic<bool>> gate;
    bool view_only = false;  // a take-over: the listener gets the sound only while it views this device
};

// The engine and the link as the controller uses them; each may be left empty (tests, a machine
// without sound), and the controller then skips that part.
struct AudioDeps {
    std::filesystem::path folder;                             // holds link_audio.json
    std::function<void(const nlohmann::ordered_json&)> emit;  // `link:audio`
    std::function<std::vector<std::shared_ptr<ls::LinkHandle>>()> list_links;
    // Ducking of the local sound (blocking).
    std::function<std::expected<std::unique_ptr<DuckHandle>, cr::Cap>()> duck_start;
    // The playout of received sound: audible flag and volume per device, and its stop.
    std::function<void(std::int64_t device, bool audible)> play_set_audible;
    std::function<void(std::int64_t device, float volume)> play_set_volume;
    std::function<void(std::int64_t device)> play_stop;
    // Starts the listening session task towards a ready link; `session` is the handle its entry
    // already holds, and the task ends once it is stopped.
    std::function<void(std::shared_ptr<AudioCtl>, std::shared_ptr<ls::LinkHandle>, std::int64_t device,
                       float volume, bool enabled, std::shared_ptr<SessionHandle> session)>
        start_listen;
    // Starts the capture task of an accepted share; it ends the share with `audio_share_end`.
    std::function<std::shared_ptr<AudioTask>(std::shared_ptr<AudioCtl>, ShareStart)> start_capture;
    // Runs `job` after `delay` (0: at once) off the caller's thread; blocking work is allowed.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> job)> later;
    // Whether a screen channel with the device is open (this device serves it its screen when it
    // does not view it): a peer's `view` claim takes a share over only then.
    std::function<bool(std::int64_t device)> screen_open;
    // The capability note of a failure (the registry's, published to the peers).
    std::function<void(std::int64_t device, const cr::Cap& cap, bool remote, cr::CapKey feature)>
        note_failure;
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

// One peer whose sound this device receives or tries to receive.
struct AudioPeerEntry {
    std::string name;
    std::optional<std::string> route;
    std::optional<cr::Cap> cap;
    std::shared_ptr<ls::LinkHandle> link;
    std::shared_ptr<ls::ChannelSink> sink;  // with `channel`, while the audio channel is open
    std::optional<std::uint8_t> channel;
    std::shared_ptr<SessionHandle> session;  // the listening session; stopping it ends the task
    std::shared_ptr<AudioTask> receive;  // decoding and playing the peer's sound
    float volume = 1.0f;
    bool view_only = false;
    ShareState state = ShareState::Connecting;
};

// The share of this device's sound with one peer.
struct AudioShare {
    ls::PeerRecord peer;
    std::optional<std::string> route;
    std::shared_ptr<std::atomic<bool>> gate;
    std::shared_ptr<AudioTask> capture;  // cancelling it ends the capture task
    std::uint64_t token = 0;
    bool channel_open = false;
    std::uint8_t channel = 0;
    std::weak_ptr<ls::LinkHandle> link;  // the session `channel` is on
    bool sending = false;
    bool take_over = false;
};

// A peer's records change the status at most once in this spacing (the burst's last change after it).
inline constexpr std::chrono::milliseconds k_peer_status_spacing{250};

class AudioCtl : public std::enable_shared_from_this<AudioCtl> {
  public:
    AudioCtl(AudioDeps deps, AudioSettings settings);
    ~AudioCtl();

    const AudioDeps deps;

    std::mutex m_settings_mutex;
    AudioSettings m_settings;
    std::mutex m_peers_mutex;
    std::map<std::int64_t, AudioPeerEntry> m_peers;
    std::mutex m_share_mutex;
    std::optional<AudioShare> m_share;
    // An accepted request whose channel has not opened yet (device, token): a second peer asking
    // meanwhile is refused as if the share ran.
    struct ShareReserved {
        std::int64_t device = 0;
        std::uint64_t token = 0;
        std::string name;
    };
    std::optional<ShareReserved> m_share_pending;
    std::mutex m_focus_mutex;
    std::optional<std::int64_t> m_focus;
    std::mutex m_view_mutex;
    std::set<std::int64_t> m_viewing;
    std::mutex m_duck_mutex;
    std::unique_ptr<DuckHandle> m_duck_guard;
    std::mutex m_duck_error_mutex;
    std::optional<cr::Cap> m_duck_error;
    std::mutex m_retry_mutex;
    std::map<std::int64_t, std::chrono::steady_clock::time_point> m_retry_after;
    PeerFailureTable m_failures;
    std::mutex m_stop_mutex;
    std::atomic<bool> m_duck_wanted{false};
    std::atomic<bool> m_duck_running{false};
    // Reroutes run one at a time; one asked for meanwhile runs again after (audio_reroute).
    RerunGate m_reroute;
    std::atomic<std::uint64_t> m_share_tokens{1};
    // The statuses sent for a peer's records (audio_status_emit_for_peer).
    SpacedRuns m_peer_emits{k_peer_status_spacing};
};

// Builds the controller with the settings of `deps.folder`/link_audio.json (defaults on any failure);
// it always starts in mix mode.
std::shared_ptr<AudioCtl> audio_settings_load(AudioDeps deps);
// The process-wide slot: set once at link start-up; none before.
void audio_ctl_install(std::shared_ptr<AudioCtl> ctl);
std::shared_ptr<AudioCtl> audio_ctl_get();

AudioSettings audio_settings_get(AudioCtl& ctl);
AudioStatus audio_status_build(AudioCtl& ctl);
void audio_status_emit(AudioCtl& ctl);
// The status for what a peer's records changed (a listener's gate, a served peer's notices): at once,
// or within k_peer_status_spacing of the last one once at the spacing's end, carrying every change of
// the burst, so that a peer sending them in every message cannot flood the windows.
void audio_status_emit_for_peer(AudioCtl& ctl);
// Applies a `link_audio_set` request: clamps volumes to 0..2, saves, forgets back-offs and failures,
// sets volumes, stops the share when asked, re-routes on a mode change, reconciles and emits.
std::pair<AudioSettings, AudioStatus> audio_settings_apply(AudioCtl& ctl, AudioSetReq req);

// The routing rule and the re-route that tells each peer whether it is heard.
bool audio_is_viewed(AudioCtl& ctl, std::int64_t device);
bool audio_is_audible(AudioCtl& ctl, std::int64_t device);
void audio_reroute(AudioCtl& ctl);
void audio_set_view_focus(AudioCtl& ctl, std::optional<std::int64_t> focus);
void audio_on_view_change(AudioCtl& ctl, std::int64_t device, bool on);
void audio_ctl_on_caps_changed(AudioCtl& ctl, std::int64_t device);
void audio_duck_request(AudioCtl& ctl, bool wanted);

// The listening rule: the devices whose entries are to go.
std::vector<std::int64_t> audio_sessions_to_stop(const std::map<std::int64_t, AudioPeerEntry>& peers,
                                                 const std::vector<std::int64_t>& ready,
                                                 const std::set<std::int64_t>& viewing,
                                                 const AudioSettings& settings,
                                                 std::optional<std::int64_t> sharing);
// The reconciliation of peer entries with the ready links, the view set and the settings.
void audio_session_run(AudioCtl& ctl);
// A listening session failed (`remote`: the failure lies with the peer); retried after `delay`
// unless the failure table keeps it as a capability failure.
void audio_listen_failed(AudioCtl& ctl, std::int64_t device, bool remote, cr::CapKey feature, cr::Cap cap,
                         std::chrono::seconds delay);
// The failed open of a listening channel as a Cap and a retry delay.
std::pair<cr::Cap, std::chrono::seconds> audio_failure_cap(const core::link::chan::ChanError& error);
// A phone took its sound back: its source preference is turned off and saved.
void audio_source_off(AudioCtl& ctl, std::int64_t device);

// Listening side: a session task reports its open channel, the peer's notices, and the channel's end.
// `session` tells a current session from an older one of the same device.
bool audio_listen_opened(AudioCtl& ctl, std::int64_t device, const SessionHandle* session,
                         std::shared_ptr<ls::ChannelSink> sink, std::uint8_t channel);
void audio_listen_on_message(AudioCtl& ctl, std::int64_t device, std::span<const std::uint8_t> body);
// The end of a listening channel of `session`, the listen that opened it; nothing for a listen that
// has stopped or been replaced.
void audio_listen_on_close(AudioCtl& ctl, std::int64_t device, std::shared_ptr<SessionHandle> session,
                           const ls::CloseCause& cause);
// The receive task of a device, replacing an earlier one; dropped when the entry is gone.
void audio_rx_attach(AudioCtl& ctl, std::int64_t device, std::shared_ptr<AudioTask> receive);

// Serving side: the acceptor of audio channels (kind 6) the link asks for each peer's request.
std::shared_ptr<ls::ChannelService> audio_channel_service();
// The capture task of share `token` ended (also its route and sending flag updates).
void audio_share_end(AudioCtl& ctl, std::int64_t device, std::uint64_t token);
void audio_share_update(AudioCtl& ctl, std::uint64_t token, std::optional<std::string> route, bool sending);
void audio_share_stop(AudioCtl& ctl, std::uint8_t close_code);
// A share that took over this device's listening by a view claim ends (close code 0) once the
// requester's screen channel is gone; true when one ended.
bool audio_share_end_unviewed(AudioCtl& ctl);
// Stops all link audio work (close code 0 at exit, 8 for the emergency stop); settings stay.
void audio_stop_all(AudioCtl& ctl, std::uint8_t close_code);

}  // namespace velorn::app::link::audio
