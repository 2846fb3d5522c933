#pragma once
// A controller under a test clock with recording ports, a recording capture and recording planes.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/src/kvm_ctl/controller.hpp"
#include "core/src/kvm_ctl/layout.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::core::kvm_ctl::testing {

struct RecordingCapture final : CapturePort {
    std::vector<std::string> calls;
    std::vector<std::vector<CaptureZone>> zone_sets;
    std::optional<std::string> grab_refusal;
    bool grabbed = false;

    std::vector<std::optional<kvm_input::Point>> restores;  // where each unpark put the pointer

    std::expected<void, std::string> park(bool hide, std::optional<kvm_input::Point> restore_to) override {
        calls.push_back(hide ? "park" : "unpark");
        if (!hide) restores.push_back(restore_to);
        return {};
    }
    DesktopRect desktop_bounds() override { return {0, 0, 1000, 1000}; }
    void stop() override { calls.push_back("stop"); }
    void zones(std::vector<CaptureZone> z) override { zone_sets.push_back(std::move(z)); }
    std::vector<std::vector<std::pair<std::uint16_t, std::uint8_t>>> grab_sets;
    void hotkeys(std::vector<std::pair<std::uint16_t, std::uint8_t>> keys) override { grab_sets.push_back(std::move(keys)); }
    std::expected<void, std::string> grab(bool on) override {
        calls.push_back(on ? "grab" : "ungrab");
        if (on && grab_refusal) return std::unexpected(*grab_refusal);
        grabbed = on;
        return {};
    }
    std::optional<std::string> view_refusal;
    std::expected<void, std::string> view_grab(bool on) override {
        calls.push_back(on ? "view_grab" : "view_ungrab");
        if (on && view_refusal) return std::unexpected(*view_refusal);
        return {};
    }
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
    std::vector<kvm::AuditRow> audits;
    std::vector<std::pair<std::string, std::string>> server_ends;
    std::vector<ClipSendJob> clip_sends;
    std::vector<std::string> clip_applied;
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
    std::vector<std::string> denied;
    int device_refreshes = 0;
    int layout_reloads = 0;
    bool layout_absent = false;
    std::vector<std::pair<std::int64_t, std::uint8_t>> focus;  // device, mode
    std::map<std::int64_t, std::uint8_t> link_paths;           // current path of a device's link
    std::vector<nlohmann::json> trays;                         // the status of each tray refresh
    std::vector<kvm::ScreenDto> monitors;                      // this computer's monitors now
    std::function<std::vector<kvm::ScreenDto>()> monitor_source;  // else a real list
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

    CtlFixture() {
        shared->settings.enabled = true;
        shared->settings.controllable = true;
        shared->self_device_id = 1;
        shared->capture = capture;
        CtlPorts p;
        p.clock = &clock;
        p.emit = [this](const std::string& e, const nlohmann::json& j) { emitted.push_back({e, j}); };
        p.notify = [this](const std::string& t, const std::string& b) { notices.emplace_back(t, b); };
        p.audit = [this](kvm::AuditRow r) { audits.push_back(std::move(r)); };
        p.end_on_server = [this](const std::string& id, const std::string& r) {
            server_ends.emplace_back(id, r);
        };
        p.capture_start = [this](int) -> std::expected<std::shared_ptr<CapturePort>, std::string> {
            if (watch_refusal) return std::unexpected(*watch_refusal);
            ++captures_started;
            return std::make_shared<RecordingCapture>();
        };
        p.clipboard_send = [this](ClipSendJob j) { clip_sends.push_back(std::move(j)); };
        p.clipboard_apply = [this](std::string t) { clip_applied.push_back(std::move(t)); };
        p.clipboard_files_offer = [this](std::int64_t d) { files_offered.push_back(d); };
        p.clipboard_permitted = [this](std::int64_t, const auto&, bool) { return permitted; };
        p.secure_unlocked = [this] { return secure_unlocked; };
        p.ui_english = [this] { return english; };
        p.desktop_state = [this] { return desktop; };
        p.control_request = [this](const std::string& id, const nlohmann::json&, bool busy) {
            control_requests.emplace_back(id, busy);
        };
        p.reject_denied = [this](const std::string& id) { denied.push_back(id); };
        p.devices_refresh = [this] { ++device_refreshes; };
        p.layout_reload = [this] { ++layout_reloads; };
        p.layout_absent = [this] { return layout_absent; };
        p.focus_announce = [this](std::int64_t d, std::uint8_t m) { focus.emplace_back(d, m); };
        p.grant_holds = [this](std::int64_t d, const auto&, bool) { return !revoked.contains(d); };
        p.tray_refresh = [this](std::string j) { trays.push_back(nlohmann::json::parse(j)); };
        p.link_path = [this](std::int64_t d) -> std::optional<std::uint8_t> {
            const auto it = link_paths.find(d);
            if (it == link_paths.end()) return std::nullopt;
            return it->second;
        };
        p.local_monitors = [this] {
            ++monitor_reads;
            return monitor_source ? monitor_source() : monitors;
        };
        p.scene_hotkeys = [this] { return scenes; };
        p.scene_apply = [this](std::uint32_t scene) { scenes_applied.push_back(scene); };
        p.scene_first_device = [this](std::uint32_t scene) -> std::optional<std::int64_t> {
            const auto it = scene_devices.find(scene);
            if (it == scene_devices.end()) return std::nullopt;
            return it->second;
        };
        p.scene_shown_devices = [this] { return scene_shown; };
        p.screen_view_cap = [this] { return screen_view; };
        p.main_show = [this] { ++main_shows; };
        p.caps_recheck = [this] { ++caps_rechecks; };
        p.connect_start = [this](std::int64_t d, bool enter, std::uint64_t r) {
            connects.push_back(d);
            connect_tasks.push_back({d, enter, r});
        };
        p.identity_ready = [this] { return identity_error; };
        p.controllable_update = [this] { return std::exchange(controllable_change, std::nullopt); };
        // The application's owner of the settings, on the controller's copy.
        p.published_update = [this](bool keep_on) -> std::optional<bool> {
            std::lock_guard lock(shared->settings_mutex);
            kvm::Settings& s = shared->settings;
            const bool on = keep_on || s.enabled || s.controllable;
            if (s.published == on) return std::nullopt;
            return s.published = on;
        };
        p.registration_start = [this] {
            ++registrations;
            return registration_ready;
        };
        ctl = std::make_unique<KvmController>(shared, std::move(p));
    }

    // A session of either role, already started and established.
    void open(const std::string& id, std::int64_t device, bool controlled, bool key = true) {
        KvmSession s;
        s.id = id;
        s.device_id = device;
        s.name = "peer" + std::to_string(device);
        s.controlled = controlled;
        s.established = true;
        s.state = controlled ? 5 : 3;
        if (key) s.peer_key = std::array<std::uint8_t, 32>{};
        s.plane = [this, id](PlaneCommand c) {
            planes[id].push_back(std::move(c));
            return true;
        };
        if (controlled) {
            s.injector_finish = [this, id] { finished.push_back(id); };
            s.injector_monitors = [this, id](std::vector<PixelRect> r) { injected_monitors[id].push_back(std::move(r)); };
        }
        ctl->handle(ev::SessionOpened{std::move(s)});
    }

    // A layout with this computer (1) and the devices in a row to its right, boxes 100 units wide;
    // `remote` ones are placed to be viewed.
    void place_beside(const std::vector<std::int64_t>& devices, const std::set<std::int64_t>& remote = {}) {
        nlohmann::ordered_json placed = {{"1", {{"x", 0}, {"y", 0}, {"w", 100}, {"h", 100}}}};
        int x = 100;
        for (const std::int64_t d : devices) {
            placed[std::to_string(d)] = {{"x", x}, {"y", 0}, {"w", 100}, {"h", 100},
                                         {"presence", remote.contains(d) ? "remote" : "adjacent"}};
            x += 100;
        }
        ctl->handle(ev::LayoutChanged{{{"version", 1}, {"layout", {{"devices", placed}}}}});
    }

    // This computer beside `device` and driving it through the outgoing session `id`.
    void drive(const std::string& id, std::int64_t device) {
        place_beside({device});
        open(id, device, false);
        ctl->handle(ev::HotkeySwitch{device});
    }

    // Hands an open session in again as one still being set up (not established, state 1).
    void coming_up(const std::string& id) {
        KvmSession s = ctl->sessions().at(id);
        s.established = false;
        s.state = 1;
        ctl->handle(ev::SessionOpened{std::move(s)});
    }

    void msgs(const std::string& id, std::vector<kvm_input::InputMsg> m) {
        ctl->handle(ev::SessionMessages{id, std::move(m)});
    }

    std::vector<Emitted> events_named(const std::string& name) const {
        std::vector<Emitted> out;
        for (const auto& e : emitted) {
            if (e.event == name) out.push_back(e);
        }
        return out;
    }

    // The messages queued on a session's plane, batches flattened, with Close as End{code} and
    // SetActive left out.
    std::vector<kvm_input::InputMsg> sent(const std::string& id) {
        std::vector<kvm_input::InputMsg> out;
        for (const auto& c : planes[id]) {
            if (const auto* b = std::get_if<PlaneBatch>(&c))
                out.insert(out.end(), b->msgs.begin(), b->msgs.end());
            if (const auto* cl = std::get_if<PlaneClose>(&c)) out.push_back(kvm_input::End{cl->code});
        }
        return out;
    }
};

}  // namespace velorn::core::kvm_ctl::testing
