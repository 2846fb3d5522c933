#pragma once
// A controller under a test clock with recording ports, a recording capture and recording planes.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/src/kvm/ctl/controller.hpp"
#include "core/src/kvm/ctl/layout.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::core::kvm::ctl::testing {

struct RecordingCapture final : CapturePort {
    std::vector<std::string> calls;
    std::vector<std::vector<CaptureZone>> zone_sets;
    std::optional<std::string> grab_refusal;
    bool grabbed = false;
    std::vector<std::optional<kvm::input::Point>> restores;  // where each unpark put the pointer
    std::vector<std::vector<std::pair<std::uint16_t, std::uint8_t>>> grab_sets;
    std::optional<std::string> view_refusal;

    RecordingCapture();
    ~RecordingCapture() override;
    std::expected<void, std::string> park(bool hide, std::optional<kvm::input::Point> restore_to) override;
    DesktopRect desktop_bounds() override;
    void stop() override;
    void zones(std::vector<CaptureZone> z) override;
    void hotkeys(std::vector<std::pair<std::uint16_t, std::uint8_t>> keys) override;
    std::expected<void, std::string> grab(bool on) override;
    std::expected<void, std::string> view_grab(bool on) override;
};

struct Emitted {
    std::string event;
    nlohmann::json payload;
};

struct CtlFixture {
    test::TestClock clock;
    std::shared_ptr<CtlShared> shared = std::make_shared<CtlShared>();
    std::shared_ptr<RecordingCapture> capture = std::make_shared<RecordingCapture>();
    std::vector<Emitted> emitted;
    std::vector<std::pair<std::string, std::string>> notices;  // desktop notifications
    std::vector<kvm::session::AuditRow> audits;
    std::vector<std::pair<std::string, std::string>> server_ends;
    std::vector<ClipSendJob> clip_sends;
    std::vector<std::string> clip_applied;
    std::vector<std::optional<std::uint64_t>> clip_applied_since;  // beside each text applied
    std::optional<std::uint64_t> clipboard_changes;                 // the clipboard's change count now
    std::vector<std::int64_t> files_offered;
    std::map<std::string, std::vector<PlaneCommand>> planes;  // per session id
    std::vector<std::string> finished;                        // injector finish per session
    bool permitted = true;
    bool secure_unlocked = false;
    bool english = true;
    std::optional<std::string> watch_refusal;
    std::set<std::int64_t> revoked;  // devices whose grant no longer holds
    int registrations = 0;           // asks to start one
    bool registration_ready = true;  // signed in with the identity key loaded
    int captures_started = 0;
    std::uint8_t desktop = 0;
    std::vector<std::pair<std::string, bool>> control_requests;  // session id, busy
    std::vector<std::vector<kvm::session::RefusedPeer>> refused_lately;  // with each of them
    std::vector<std::string> denied;
    int device_refreshes = 0;
    int layout_reloads = 0;
    bool layout_absent = false;
    std::vector<std::pair<std::int64_t, std::uint8_t>> focus;  // device, mode
    std::map<std::int64_t, std::uint8_t> link_paths;           // current path of a device's link
    std::vector<nlohmann::json> trays;                         // the status of each tray refresh
    std::vector<kvm::session::ScreenDto> monitors;                      // this computer's monitors now
    std::function<std::vector<kvm::session::ScreenDto>()> monitor_source;  // else a real list
    int monitor_reads = 0;
    std::vector<SceneKey> scenes;                              // the scenes' hotkeys
    std::vector<std::uint32_t> scenes_applied;
    std::map<std::uint32_t, std::int64_t> scene_devices;          // the device each scene shows first
    std::vector<std::int64_t> scene_shown;                        // the devices scene windows show now
    std::map<std::string, std::vector<std::vector<PixelRect>>> injected_monitors;  // per session id
    // This computer's entry for showing a peer's screens (none: the record has no entry).
    std::optional<link::caps_registry::Cap> screen_view = link::caps_registry::CapSupported{};
    int main_shows = 0;
    int caps_rechecks = 0;
    std::vector<std::int64_t> connects;                        // connect tasks started, by device
    struct Connect {
        std::int64_t device = 0;
        bool enter_when_ready = false;
        std::uint64_t request = 0;
    };
    std::vector<Connect> connect_tasks;                        // the same with their arguments
    std::optional<std::string> identity_error;                 // the identity key's step fails with it
    std::optional<bool> controllable_change;                   // the grants' next change of `controllable`
    std::unique_ptr<KvmController> ctl;

    CtlFixture();
    ~CtlFixture();
    CtlFixture(const CtlFixture&) = delete;
    CtlFixture& operator=(const CtlFixture&) = delete;

    // A session of either role, already started and established.
    void open(const std::string& id, std::int64_t device, bool controlled, bool key = true);
    // A layout with this computer (1) and the devices in a row to its right, boxes 100 units wide;
    // `remote` ones are placed to be viewed.
    void place_beside(const std::vector<std::int64_t>& devices, const std::set<std::int64_t>& remote = {});
    // This computer beside `device` and driving it through the outgoing session `id`.
    void drive(const std::string& id, std::int64_t device);
    // Hands an open session in again as one still being set up (not established, state 1).
    void coming_up(const std::string& id);
    void msgs(const std::string& id, std::vector<kvm::input::InputMsg> m);
    std::vector<Emitted> events_named(const std::string& name) const;
    // The messages queued on a session's plane, batches flattened, with Close as End{code} and
    // SetActive left out.
    std::vector<kvm::input::InputMsg> sent(const std::string& id);
};

// A controllable, online device of the service's list with one screen of w x h at 0,0.
nlohmann::json device_record(std::int64_t id, int w, int h);

}  // namespace velorn::core::kvm::ctl::testing
