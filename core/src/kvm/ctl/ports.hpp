#pragma once
// What the KVM controller reaches of the platform and the rest of the application: the clock, the
// local capture, the front end, desktop notices, the clipboard, the desktop state, the server and the
// audit log. Each is a plain callable so that tests hand in recording doubles and a test clock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/base/clock.hpp"
#include "core/src/kvm/session/audit_log.hpp"
#include "core/src/kvm/session/refused_peer.hpp"
#include "core/src/kvm/session/screens.hpp"
#include "core/src/kvm/input/input_msg.hpp"
#include "core/src/link/caps_registry/cap.hpp"

namespace velorn::core::kvm::ctl {

// One strip of a local screen border through which the pointer may leave this computer.
struct CaptureZone {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    std::uint8_t side = 0;
    bool operator==(const CaptureZone&) const = default;
};

// A scene's hotkey as the scenes hold it.
struct SceneKey {
    std::uint32_t id = 0;
    std::string hotkey;
};

struct DesktopRect {
    std::int32_t x = 0, y = 0, w = 1, h = 1;
    bool operator==(const DesktopRect&) const = default;
};

// The running local capture (keyboard and pointer hooks of this computer).
class CapturePort {
  public:
    virtual ~CapturePort() = default;
    // Hides the local pointer (or shows it again at `restore_to`).
    virtual std::expected<void, std::string> park(bool hide, std::optional<kvm::input::Point> restore_to) = 0;
    virtual DesktopRect desktop_bounds() = 0;
    virtual void stop() = 0;
    virtual void zones(std::vector<CaptureZone> zones) = 0;
    // Takes (on) or gives back (off) the keyboard and pointer grabs; returns once both are held, or the
    // reason they are not (another client holds one).
    virtual std::expected<void, std::string> grab(bool on) = 0;
    // Replaces the chords taken from every application (usage, modifier mask).
    virtual void hotkeys(std::vector<std::pair<std::uint16_t, std::uint8_t>> keys) { (void)keys; }
    // Takes (on) or gives back (off) the keyboard for a view window while the pointer moves freely;
    // the reason when it cannot.
    virtual std::expected<void, std::string> view_grab(bool on) {
        if (!on) return {};
        return std::unexpected(std::string("view_grab_unsupported"));
    }
};

// A command queued on a session's input plane.
struct PlaneBatch {
    std::vector<kvm::input::InputMsg> msgs;
};
struct PlaneSetActive {
    bool on = false;
};
struct PlaneClose {
    std::uint8_t code = 0;
};
using PlaneCommand = std::variant<PlaneBatch, PlaneSetActive, PlaneClose>;
// Queues a command; false when the plane has closed (the command is dropped).
using PlaneSender = std::function<bool(PlaneCommand)>;

// Answers a control request of the service in the background: the session id, the signal's payload,
// the busy flag and the devices refused lately for their key or grant.
using ControlRequestPort = std::function<void(const std::string& session_id, const nlohmann::json& payload, bool busy,
                                              std::vector<kvm::session::RefusedPeer> refused_lately)>;

// Capture modes: 0 full capture (this computer drives peers), 1 watch for the emergency chord.
inline constexpr int k_capture_full = 0;
inline constexpr int k_capture_watch = 1;

struct ClipSendJob {
    std::string session_id;
    PlaneSender plane;
    std::optional<std::array<std::uint8_t, 32>> skip_digest;  // the text last received from the peer
    std::size_t limit = 0;
    std::uint32_t offer_id = 0;
};

struct CtlPorts {
    const Clock* clock = &SystemClock::instance();
    // An event to the window "main"; failures are the port's to ignore.
    std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
    std::function<void(const std::string& title, const std::string& body)> notify;
    std::function<void(kvm::session::AuditRow row)> audit;
    // Ends the session on the service in the background (then clears it from the live list unless the
    // request failed with "rate_limited", "network" or "timeout").
    std::function<void(const std::string& session_id, const std::string& reason)> end_on_server;
    std::function<void(const std::string& session_id)> live_clear;
    std::function<std::expected<std::shared_ptr<CapturePort>, std::string>(int mode)> capture_start;
    // Sends this computer's clipboard text to the peer in the background (reads, checks, offers, chunks).
    std::function<void(ClipSendJob job)> clipboard_send;
    // Puts received text on the clipboard in the background and reports it as "kvm:clipboard"; not
    // while the clipboard changed since the count `unchanged_since` (none: whatever it holds).
    std::function<void(std::string text, std::optional<std::uint64_t> unchanged_since)> clipboard_apply;
    // How many times this computer's clipboard changed so far (its change count); none when it cannot
    // tell. Called on the controller task; never waits.
    std::function<std::optional<std::uint64_t>()> clipboard_changes;
    // Offers the files copied to the clipboard to a linked peer.
    std::function<void(std::int64_t device)> clipboard_files_offer;
    // Whether the grants let the clipboard travel in this session (controlled: the grant this computer
    // gave the peer, checked against the key its session authenticated; else the peer's grant to us).
    std::function<bool(std::int64_t device, const std::optional<std::array<std::uint8_t, 32>>& key,
                       bool controlled)>
        clipboard_permitted;
    // Whether the Secure Area holds an unlocked key now.
    std::function<bool()> secure_unlocked;
    // 0 open, 1 locked or screen saver, 4 a confirmation dialog of ours, 5 another user's window in front.
    std::function<std::uint8_t()> desktop_state;
    // Applies a peer's grants message.
    std::function<void(std::int64_t device, const std::vector<std::uint8_t>& bytes)> grants_apply;
    std::function<bool()> ui_english;
    // The indicator after a change of state: the status record's JSON text; never waits.
    std::function<void(std::string status_json)> tray_refresh;
    // Whether the grant behind a session still holds (controlled: the grant this computer gave for the
    // session's key; else the peer's input grant to this computer).
    std::function<bool(std::int64_t device, const std::optional<std::array<std::uint8_t, 32>>& key,
                       bool controlled)>
        grant_holds;
    // Asks the capability registry to check this computer's record again and publish it.
    std::function<void()> caps_recheck;
    // This computer's own capability entry for showing a peer's screens; none when the record has none.
    std::function<std::optional<link::caps_registry::Cap>()> screen_view_cap;
    // Shows the main window, out of the minimised state and focused; never waits.
    std::function<void()> main_show;
    // Sets `controllable` to whether some peer holds an input grant here; the new value when it changed.
    std::function<std::optional<bool>()> controllable_update;
    // Sets `published` to `enabled` or `controllable` (on as well when `outdated`: the service may hold
    // a record sent under other switches) and saves the settings; the new value when it changed.
    std::function<std::optional<bool>(bool outdated)> published_update;
    // The answer comes back as events.
    ControlRequestPort control_request;
    // Rejects a control request on the service with "denied" in the background.
    std::function<void(const std::string& session_id)> reject_denied;
    // Fetches the device list again in the background; it comes back as DevicesFetched.
    std::function<void()> devices_refresh;
    // Starts this device's registration in the background; false when the identity key is not ready.
    std::function<bool()> registration_start;
    // Loads this device's layout again in the background (at most every 3 s, repeated asks merged); a
    // new layout comes back as LayoutChanged.
    std::function<void()> layout_reload;
    // Whether the service's last answer said it holds no layout for this device.
    std::function<bool()> layout_absent;
    // Where keyboard and mouse now act: mode 1 (pointer) or 2 (view) on `device` (a peer), mode 0 with
    // this computer's own id once they are back here. Link audio and the microphone follow that device
    // in their follow mode, and every open link session hears it. Called on the controller task; it
    // must not block.
    std::function<void(std::int64_t device, std::uint8_t mode)> focus_announce;
    // This computer's monitors as the system lists them now; none without the port.
    std::function<std::vector<kvm::session::ScreenDto>()> local_monitors;
    // The scenes' hotkeys (scene id and text) while some scene shows screens, else none.
    std::function<std::vector<SceneKey>()> scene_hotkeys;
    // Applies a scene in the background.
    std::function<void(std::uint32_t scene)> scene_apply;
    // The device the scene's first screen shows; none when the scene shows none or is not there.
    std::function<std::optional<std::int64_t>(std::uint32_t scene)> scene_first_device;
    // The devices whose screens the scene windows show now; none while no scene runs.
    std::function<std::vector<std::int64_t>()> scene_shown_devices;
    // The current transport path of the link session with a device (codes as `KvmSession::path`);
    // none when no link session runs or its path is not known.
    std::function<std::optional<std::uint8_t>(std::int64_t device)> link_path;
    // Starts the connect task of request `request` for the device in the background. Its outcome comes
    // back in order: the session as SessionOpened or the failure as ConnectFailed, then ConnectFinished
    // with the request's id.
    std::function<void(std::int64_t device, bool enter_when_ready, std::uint64_t request)> connect_start;
    // Makes sure this device's identity key is loaded: none when it is, else "not_ready" (nobody
    // signed in), "keystore_unavailable" or "keystore_locked". May wait on the key store; called on
    // the controller's task.
    std::function<std::optional<std::string>()> identity_ready;
};

}  // namespace velorn::core::kvm::ctl
