#pragma once
// The events of the controller's channel. Queries carry a reply callable that the handler calls once.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/kvm/session/refused_peer.hpp"
#include "core/src/kvm/session/screens.hpp"
#include "core/src/kvm/ctl/session.hpp"
#include "core/src/link/caps_registry/cap.hpp"

namespace velorn::core::kvm::ctl {

namespace ev {
// The pointer pushed out of a local screen over a side (capture router).
struct EdgeCross {
    std::size_t local_screen = 0;
    std::uint8_t side = 0;
    std::int32_t x = 0, y = 0;
};
// A device or number hotkey chose a device; `back` returns to this computer.
struct HotkeySwitch {
    std::optional<std::int64_t> device;
};
// The number chord (the settings' order chord with a digit) was pressed: a scene or the n-th device.
struct NumberHotkey {
    std::uint8_t n = 0;
};
// A scene's hotkey was pressed while driving a peer.
struct SceneHotkey {
    std::uint32_t scene = 0;
};
// The scenes changed: their hotkeys, or which devices' screens their windows show.
struct ScenesChanged {};
struct EmergencyChord {};
struct CaptureError {
    std::string text;
};
// The keyboard or pointer grab was taken by another client while driving a peer.
struct GrabLost {};
struct ServerSignal {
    std::string kind;
    nlohmann::json payload;
};
// A session was admitted (pending outgoing, accepted incoming); the controller keeps it.
struct SessionOpened {
    KvmSession session;
};
struct SessionMessages {
    std::string session_id;
    std::vector<kvm::input::InputMsg> msgs;
    std::shared_ptr<void> held;  // the sender's count of unhandled messages, released with the event
};
struct SessionEstablished {
    std::string session_id;
};
struct SessionStarted {
    std::string session_id;
};
struct SessionLost {
    std::string session_id;
};
// A round trip of the session's input plane was measured.
struct SessionRoundTrip {
    std::string session_id;
    std::uint32_t ms = 0;
};
// A peer asks to drive this computer over a new input channel; the reply is none (admitted, the
// caller then posts SessionOpened) or the refusal code.
struct InputRequest {
    std::int64_t device = 0;
    std::function<void(std::optional<std::string>)> reply;
};
// How a connect attempt ended without a session: the target refused (a "reject" row and
// "kvm:connect-failed"), or the attempt failed (a "kvm:error").
enum class ConnectEnd : std::uint8_t { Refused, Failed };
struct ConnectFailed {
    std::string name;
    std::string reason;
    std::int64_t device = 0;
    ConnectEnd end = ConnectEnd::Refused;
};
// `kvm_connect`: a switch to the device that sets its session up and leaves the pointer here.
struct ConnectDevice {
    std::int64_t device = 0;
    std::function<void(std::optional<std::string>)> reply;  // none: success
};
// The connect task of the device has reported (its session or its failure was posted before).
struct ConnectFinished {
    std::int64_t device = 0;
    std::uint64_t request = 0;  // the id the controller gave the request
};
struct EndControl {
    std::string session_id;
    std::string reason;
};
// A peer's accepted session cannot produce input here (the injector would not open); `name` is the
// peer's when the session is not in the table.
struct InputRefused {
    std::string session_id;
    std::string name;
    std::string reason;
};
struct LayoutChanged {
    nlohmann::ordered_json doc;
};
// The service's device records (JSON objects with "deviceId", "screens", ...).
struct DevicesFetched {
    std::vector<nlohmann::json> devices;
};
struct DisplayChanged {};
// Re-reads this computer's monitors; `force` treats them as changed. The reply gets the list.
struct MonitorsQuery {
    bool force = false;
    std::function<void(std::vector<kvm::session::ScreenDto>)> reply;
};
struct DesktopBoundsChanged {};
struct UserStop {
    std::int64_t device = 0;
};
struct EmergencyRearm {};
// The user signed out: the view ends and every session ends as the user's stop ends it; `done` runs
// once they are ended here.
struct SignedOut {
    std::function<void()> done;
};
struct StopSession {
    std::string session_id;
};
struct Resume {
    std::optional<std::int64_t> device;
    std::function<void(std::optional<std::string>)> reply;  // none: success
};
struct StatusQuery {
    std::function<void(nlohmann::ordered_json)> reply;
};
struct Refresh {};
// A grant changed: of that device, or of any with 0.
struct GrantChanged {
    std::int64_t device = 0;
};
// The answer to a control request is done (its id leaves the in-flight list). `refused`: the device
// its session record named, when the record earned a refusal for the key or the grant.
struct ControlRequestDone {
    std::string session_id;
    std::optional<kvm::session::RefusedPeer> refused;
};
// The registration task ended: none on success, else its error.
struct Registered {
    std::optional<std::string> error;
};
// A remote view asks for this computer's keyboard and mouse in its window (a monitor id), or gives
// them back (none). The reply is none, or why they are not available.
struct OpenView {
    std::optional<std::string> monitor;
    std::int64_t device = 0;
    view::ViewRect window;
    std::function<void(std::optional<link::caps_registry::Cap>)> reply;
};
// Input a view window sends for the device it shows; the reply as for OpenView.
struct ViewInput {
    std::int64_t device = 0;
    std::vector<kvm::input::InputMsg> msgs;
    std::function<void(std::optional<link::caps_registry::Cap>)> reply;
};
struct Shutdown {};
}  // namespace ev

using KvmEvent =
    std::variant<ev::EdgeCross, ev::HotkeySwitch, ev::EmergencyChord, ev::CaptureError, ev::GrabLost,
                 ev::ServerSignal, ev::SessionOpened, ev::SessionMessages, ev::SessionEstablished,
                 ev::SessionStarted, ev::SessionLost, ev::SessionRoundTrip, ev::InputRequest,
                 ev::ConnectFailed, ev::EndControl, ev::LayoutChanged,
                 ev::DevicesFetched, ev::DisplayChanged, ev::DesktopBoundsChanged, ev::UserStop,
                 ev::EmergencyRearm, ev::StopSession, ev::Resume, ev::StatusQuery, ev::Refresh,
                 ev::GrantChanged, ev::Registered, ev::ControlRequestDone, ev::Shutdown,
                 ev::NumberHotkey, ev::SceneHotkey, ev::MonitorsQuery, ev::OpenView, ev::ViewInput,
                 ev::ConnectDevice, ev::ConnectFinished, ev::SignedOut, ev::ScenesChanged,
                 ev::InputRefused>;

}  // namespace velorn::core::kvm::ctl
