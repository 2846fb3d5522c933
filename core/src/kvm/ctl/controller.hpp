#pragma once
// The KVM controller: the one owner of keyboard-and-mouse sharing's sessions and target. Every
// handler runs on the controller's task, one event at a time; what other threads read lives in
// `CtlShared`, each group behind its own lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/base/log_burst.hpp"
#include "core/src/kvm/session/settings.hpp"
#include "core/src/kvm/ctl/crossing.hpp"
#include "core/src/kvm/ctl/edge_map.hpp"
#include "core/src/kvm/ctl/error_throttle.hpp"
#include "core/src/kvm/ctl/events.hpp"
#include "core/src/kvm/ctl/hotkey/binds.hpp"
#include "core/src/kvm/ctl/ports.hpp"
#include "core/src/kvm/ctl/route_state.hpp"
#include "core/src/kvm/ctl/session.hpp"
#include "core/src/kvm/ctl/switching.hpp"
#include "core/src/kvm/ctl/user_stops.hpp"

namespace velorn::core::kvm::ctl {

// How long a device refused for its key or grant is refused again at once (its record unchanged), and
// how many are kept.
inline constexpr std::chrono::seconds k_refused_quiet{10};
inline constexpr std::size_t k_refused_kept = 64;

// The state other threads reach: settings, identity, route, capture, user stops, device list.
struct CtlShared {
    std::mutex settings_mutex;
    kvm::session::Settings settings;
    std::mutex identity_mutex;
    std::optional<std::int64_t> self_device_id;
    // The verification code of this device's public identity key, set with `self_device_id`.
    std::optional<std::string> self_fingerprint;
    RouteLocked route;
    std::mutex capture_mutex;
    std::shared_ptr<CapturePort> capture;
    UserStopsLocked user_stops;
    std::mutex devices_mutex;
    std::vector<nlohmann::json> device_list;
    // The devices the number chords pick, in layout order (for the scenes' question).
    std::mutex numbers_mutex;
    std::vector<hotkey::NumberSlot> numbers;
    // The input plane of the session the keyboard and pointer drive; empty in local mode.
    std::mutex channel_mutex;
    PlaneSender channel;
    // This computer's outgoing control per device: 2 its session is up, 1 it is being set up or asked
    // for; a device with neither is absent. Replaced whole at every rebuild.
    std::mutex link_states_mutex;
    std::map<std::int64_t, std::uint8_t> link_states;

    kvm::session::Settings settings_copy() {
        std::lock_guard lock(settings_mutex);
        return settings;
    }
    std::shared_ptr<CapturePort> capture_ref() {
        std::lock_guard lock(capture_mutex);
        return capture;
    }
};

struct PermissionGate {
    std::string reason;
    std::string detail;
    CtlTime until{};
};

// The status record's word for a transport path code; empty for an unknown code.
std::string_view kvm_via_word(std::uint8_t path);
// The sides of this computer's screens ("left", "right", "top", "bottom") the pointer leaves by for
// `device` in the published edge map (none: none yet), in that order.
nlohmann::ordered_json kvm_edge_sides(const EdgeMap* map, std::int64_t device);
// `p` when it lies on one of `screens` (or there are none), else the nearest point of the nearest one.
kvm::input::Point kvm_point_on_screens(kvm::input::Point p, const std::vector<PixelRect>& screens);
// A reason given to the front end: 1 to 32 ASCII letters, digits or "_", else "error".
std::string ctl_safe_code(const std::string& reason);
// The reason a "view_unavailable" notice gives for a capability that is not supported.
std::string kvm_view_unavailable_reason(const link::caps_registry::Cap& cap);

class KvmController {
  public:
    KvmController(std::shared_ptr<CtlShared> shared, CtlPorts ports);

    // Runs the event's handler to completion. False after Shutdown (the loop ends).
    bool handle(KvmEvent event);
    // The 1 s tick: the end of the emergency pause, stale permission gates, the monitor re-check.
    void tick_second();

    // The input-channel dispatcher: a peer's messages of one session, in order; an End drops the rest.
    void route_input(const std::string& session_id, bool peer_controls,
                     std::vector<kvm::input::InputMsg>& batch);

    void emit_error(const std::string& code);
    // Ends a session: kind is the code the peer is told when `notify` is set.
    void end_control(const std::string& session_id, bool notify, std::uint8_t kind, const std::string& reason,
                     bool end_on_server, bool notice);
    // Back to local input; `reason` is what the peer's ReleaseAll carries.
    void leave_target(std::uint8_t reason, std::optional<kvm::input::Point> restore_to);
    // Moves the pointer to a device this computer drives (edge 255 for a hotkey switch); an error code
    // when it cannot.
    std::optional<std::string> enter_remote(std::int64_t device, std::uint8_t side, std::uint16_t pos,
                                            std::optional<kvm::input::Point> point);
    void mark_user_stopped(std::int64_t device, bool peer_initiated);
    void clipboard_handover(const std::string& session_id);
    // The pointer crossed between this computer and the session's peer: the peer's clipboard offer is
    // welcome now, against the clipboard as it stands.
    void clip_offer_welcome(KvmSession& s);
    bool clipboard_permitted(const std::string& session_id) const;
    // Re-reads the layout for this computer, publishes the edge map and the capture zones.
    void layout_refresh();
    std::vector<CaptureZone> capture_zones();
    void capture_zones_apply();
    // The settings' edge parameters and hotkeys into the route state.
    void settings_apply();
    // The capture's bindings from the hotkey settings and the scenes' hotkeys; the capture takes the
    // new chords when they changed.
    void hotkey_binds_rebuild();
    // Re-reads this computer's monitors; on a change (or `force`) the edges, the injection threads, the
    // front end and the registration follow. Returns the list read.
    std::vector<kvm::session::ScreenDto> on_monitors(bool force);
    // Brings capture, registration and hotkeys in line with the settings.
    void reconcile();
    // The service's record of this device no longer fits the settings: registered again at the next
    // reconciliation, or once the registration under way has reported.
    void registration_outdated();
    // After a registration: `published` follows `enabled` or `controllable`, and stays on while the
    // record just sent may be outdated (the next registration brings it in line).
    void published_upkeep(bool outdated);
    void on_grant_change(std::int64_t device);
    void on_server_signal(const std::string& kind, const nlohmann::json& payload);
    // Starts the local capture (reconciliation); records a failure.
    void local_capture_start();
    // Admission of a peer's request to drive this computer: stopped, busy, then the running session with
    // that device ends as "replaced".
    std::optional<std::string> admit_request(std::int64_t device);
    void note_refused(kvm::session::RefusedPeer peer);
    std::vector<kvm::session::RefusedPeer> refused_lately();

    // View mode (view_mode.cpp). A session driven from a view window: by the local capture while the
    // pointer is over the window, or by the page itself; an error text when it cannot be.
    std::optional<std::string> view_capture_start(const std::string& session_id, ControlMode mode,
                                                  const view::ViewGeometry& geometry);
    std::optional<link::caps_registry::Cap> open_view(const ev::OpenView& request);
    std::optional<link::caps_registry::Cap> on_view_input(std::int64_t device,
                                                          std::vector<kvm::input::InputMsg> msgs);
    const std::optional<view::PendingView>& pending_view() const { return m_pending_view; }
    // View requests (view_request.cpp): the front end asked to show the device's screens (after the
    // target is left), or a "view_unavailable" notice when this computer cannot show screens.
    void request_view(std::int64_t device, const std::string& presence);
    // Where a device hotkey finds the device: "remote" when the layout places it to be viewed,
    // "unplaced" when the layout lacks it and this computer can show screens; none: it is switched to.
    std::optional<std::string> hotkey_view_presence(std::int64_t device) const;
    // A "view_unavailable" notice for the device when this computer cannot show screens; whether it
    // went out.
    bool view_unavailable_notice(std::int64_t device) const;
    // None when this computer can show a peer's screens, else why not.
    std::optional<link::caps_registry::Cap> screen_view_state() const;

    // Switching (switching.cpp). The one gate to control of a device: re-enters a ready session, leaves a
    // running session or request alone, or starts a connect; none on success, else the refusal.
    std::optional<std::string> switch_to(std::int64_t device, bool enter_when_ready, SwitchOrigin origin);
    // `kvm_switch` to a device: its stop mark removed (unless it drives this computer), a ready session
    // entered, else a switch that enters the device once its session is up.
    std::optional<std::string> resume_control(std::int64_t device);
    // 2: the device drives this computer (a session of that role); 1: its input request is being
    // decided here; 0 otherwise.
    std::uint8_t target_controls_us(std::int64_t device) const;
    // How a peer's request to drive this computer meets this computer's own work with that device
    // (link_states.cpp): 2 a session in which this computer drives it is established or started, 1 such
    // a session in another state or a request younger than 45 s, 0 neither.
    std::uint8_t request_conflict(std::int64_t device) const;
    // Rebuilds `CtlShared::link_states` from the sessions this computer drives and the request table;
    // whether the map changed.
    bool link_states_rebuild() const;
    // "hop_wait" while the pointer waits for the device to connect, at most every 5 s per device
    // (crossing.cpp).
    void hop_wait_notice(std::int64_t device, std::int64_t from);
    const SwitchState& switching() const { return m_switch; }

    // Read by tests and the status.
    const std::map<std::string, KvmSession>& sessions() const { return m_sessions; }
    const std::optional<ControlTarget>& target() const { return m_target; }
    const std::optional<std::string>& last_error() const { return m_last_error; }
    bool emergency_active() const { return m_emergency_active; }
    const std::optional<CtlTime>& capture_retry_at() const { return m_capture_retry_at; }
    const std::unordered_map<std::int64_t, PermissionGate>& permission_gate() const {
        return m_permission_gate;
    }
    std::optional<CtlTime> released_at() const { return m_released_at; }
    const std::optional<std::vector<kvm::session::ScreenDto>>& known_monitors() const { return m_known_monitors; }
    bool registration_was_reset() const { return m_registration_was_reset; }
    // The status record (the same form as the one stored when no controller runs).
    nlohmann::ordered_json status() const;

  private:
    CtlTime now() const { return m_ports.clock->now(); }
    void emit(const std::string& event, const nlohmann::json& payload) const;
    void tray() const;
    void announce_focus(std::int64_t device, std::uint8_t mode) const;
    // Keyboard and mouse are back here from `left`: mode 0 with this computer's own id (`left` while
    // it has none).
    void announce_local(std::int64_t left) const;
    void audit(std::string event, std::string role, std::int64_t device, std::string name,
               std::string reason) const;
    void on_chord();
    void on_capture_error(const std::string& text);
    void on_connect_failed(const ev::ConnectFailed& e);
    void on_edge_cross(const ev::EdgeCross& e);
    // Within the emergency pause (set on the capture thread before the loop hears of the chord).
    bool emergency_paused();
    // The driven peer's pointer left its screens (crossing.cpp): home, on to a third device, or back.
    void on_edge_exit(const std::string& session_id, const kvm::input::Leave& m);
    void hop_cross(const std::string& session_id, const kvm::input::Leave& m, const EdgeCrossing& next);
    // Starts a control request toward a device without a session; an error code when it cannot.
    std::optional<std::string> hop_request(std::int64_t device);
    std::optional<std::string> hop_switch(KvmSession& s, const EdgeCrossing& next);
    void hop_bounce(const std::string& session_id, const kvm::input::Leave& m);
    // The edge map with `source` as the source device (reachable peers and this computer as targets).
    std::optional<EdgeMap> layout_compute(std::int64_t source);
    // The Exits message for the driven device, remembered as sent; empty without an edge map.
    std::vector<kvm::input::InputMsg> layout_for_device(const std::string& session_id, std::int64_t device);
    // Sends the driven device its exits again when they changed.
    void exits_refresh();
    std::optional<LayoutTable> layout_table() const;
    // Every device's screens, this computer's own included (its desktop when the list has none).
    std::map<std::int64_t, std::vector<DeviceScreen>> layout_screens(std::int64_t self);
    std::string device_name(std::int64_t device) const;
    void on_peer_status(const std::string& session_id, const kvm::input::InputState& st);
    bool on_end(const std::string& session_id, bool peer_controls, std::uint8_t code);
    void on_clip_offer(const std::string& session_id, const kvm::input::ClipOffer& offer);
    void on_clip_chunk(const std::string& session_id, kvm::input::ClipChunk& chunk);
    void view_mode_off();
    void on_number_hotkey(std::uint8_t n);
    // "input_refused_here" once per reason in a row (a controlled session opened in between ends the
    // row); the capabilities are published again.
    void on_input_refused(const ev::InputRefused& e);
    // The number slots of the layout into the shared state.
    void numbers_publish();
    void on_scene_hotkey(std::uint32_t scene);
    // Whether a scene window shows the device's screens now.
    bool scene_shows(std::int64_t device) const;
    // The scene's shown devices "kvm:notice" {"scene_shows_device"}: true when it went out.
    bool scene_shows_notice(std::int64_t device) const;
    // New scene hotkeys are bound, edges into devices a scene shows go, and a pointer driving such a
    // device comes back here.
    void on_scenes_changed();
    // Whether the monitors are due: a display change has settled, or 60 s passed while sharing.
    bool monitors_due(CtlTime t) const;
    // A session this computer drives is ready: the view waiting for it starts.
    void view_session_ready(const std::string& session_id);
    // The view waiting for that device cannot open ("kvm:view-mode" off with the reason).
    void view_pending_drop(std::int64_t device, const std::string& reason);
    // The way back from a view target: the local capture gives the view's grab back, the event.
    void view_left(const ControlTarget& t);
    // The status word of the session's path: a link's current path when known, else the one it was
    // set up on.
    std::string via(const KvmSession& s) const;
    KvmSession* find(const std::string& id);
    const KvmSession* find(const std::string& id) const;
    KvmSession* session_of_device(std::int64_t device, bool controlled);
    // switching.cpp: the connect road's report, the end of a session's channel (a stop mark or a
    // reconnect), a controller-role session taken in (false: cancelled), a controller-role session up.
    // A device hotkey (none: back here): ignored while a peer drives this computer; this computer's
    // own id returns here; any other device is a switch of origin Gesture that enters once up.
    void on_hotkey(std::optional<std::int64_t> device);
    // Some peer drives this computer now (a started session of that role).
    bool peer_drives_here() const;
    void on_connect_finished(std::int64_t device, std::uint64_t request);
    void on_session_ended(const std::string& session_id, const std::string& reason);
    bool outgoing_admit(KvmSession& s);
    void outgoing_started(KvmSession& s);

    std::shared_ptr<CtlShared> m_shared;
    CtlPorts m_ports;
    std::map<std::string, KvmSession> m_sessions;
    std::optional<ControlTarget> m_target;
    CrossingMemory m_crossing;
    std::optional<view::PendingView> m_pending_view;
    std::optional<std::string> m_last_error;
    ErrorThrottle m_error_throttle;
    std::unordered_map<std::string, std::string> m_notices_shown;
    std::unordered_map<std::int64_t, PermissionGate> m_permission_gate;
    // The peers' status lines: a peer may send a status in every message, thousands to a frame.
    log::LogBurst m_status_log{5, std::chrono::seconds(10)};
    std::set<std::int64_t> m_key_change_notified;
    std::optional<CtlTime> m_capture_retry_at;
    std::optional<CtlTime> m_released_at;
    std::optional<CtlTime> m_bounds_changed_at;
    CtlTime m_devices_checked_at;  // the last 30 s device-list check
    std::optional<nlohmann::ordered_json> m_layout_doc;
    std::shared_ptr<CapturePort> m_watch_capture;
    bool m_emergency_active = false;
    std::uint8_t m_desktop_state = 0;
    std::set<std::string> m_inflight_requests;
    // Devices whose session record earned a refusal for its key or grant, and when. Every request is
    // answered; one whose record names such a device with the same key within k_refused_quiet is
    // refused again straight after the record is read (a flood costs a read and a reject each, within
    // the service's rate limit, and one audit row and notice). A change of the device's grant ends it.
    // At most k_refused_kept devices, the oldest go.
    struct Refusal {
        kvm::session::RefusedPeer peer;
        CtlTime at;
    };
    std::map<std::int64_t, Refusal> m_refused_requests;
    // Requests in flight at a sign-out: refused, and a session their answer still opens is closed.
    std::set<std::string> m_dropped_requests;
    bool m_registration_in_flight = false;
    bool m_registration_current = false;
    std::optional<CtlTime> m_registration_started_at;
    bool m_registration_was_reset = false;  // the screens changed while a registration ran
    std::optional<std::vector<kvm::session::ScreenDto>> m_known_monitors;
    CtlTime m_monitors_checked_at;
    SwitchState m_switch;
};

}  // namespace velorn::core::kvm::ctl
