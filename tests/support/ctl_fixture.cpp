// The recording ports and capture of the controller fixture, compiled once for every test that uses it.

#include "tests/support/ctl_fixture.hpp"

#include <mutex>
#include <utility>

namespace velorn::core::kvm::ctl::testing {

RecordingCapture::RecordingCapture() = default;
RecordingCapture::~RecordingCapture() = default;

std::expected<void, std::string> RecordingCapture::park(bool hide, std::optional<kvm::input::Point> restore_to) {
    calls.push_back(hide ? "park" : "unpark");
    if (!hide) restores.push_back(restore_to);
    return {};
}

DesktopRect RecordingCapture::desktop_bounds() { return {0, 0, 1000, 1000}; }

void RecordingCapture::stop() { calls.push_back("stop"); }

void RecordingCapture::zones(std::vector<CaptureZone> z) { zone_sets.push_back(std::move(z)); }

void RecordingCapture::hotkeys(std::vector<std::pair<std::uint16_t, std::uint8_t>> keys) {
    grab_sets.push_back(std::move(keys));
}

std::expected<void, std::string> RecordingCapture::grab(bool on) {
    calls.push_back(on ? "grab" : "ungrab");
    if (on && grab_refusal) return std::unexpected(*grab_refusal);
    grabbed = on;
    return {};
}

std::expected<void, std::string> RecordingCapture::view_grab(bool on) {
    calls.push_back(on ? "view_grab" : "view_ungrab");
    if (on && view_refusal) return std::unexpected(*view_refusal);
    return {};
}

CtlFixture::CtlFixture() {
    shared->settings.enabled = true;
    shared->settings.controllable = true;
    shared->self_device_id = 1;
    shared->capture = capture;
    CtlPorts p;
    p.clock = &clock;
    p.emit = [this](const std::string& e, const nlohmann::json& j) { emitted.push_back({e, j}); };
    p.notify = [this](const std::string& t, const std::string& b) { notices.emplace_back(t, b); };
    p.audit = [this](kvm::session::AuditRow r) { audits.push_back(std::move(r)); };
    p.end_on_server = [this](const std::string& id, const std::string& r) {
        server_ends.emplace_back(id, r);
    };
    p.capture_start = [this](int) -> std::expected<std::shared_ptr<CapturePort>, std::string> {
        if (watch_refusal) return std::unexpected(*watch_refusal);
        ++captures_started;
        return std::make_shared<RecordingCapture>();
    };
    p.clipboard_send = [this](ClipSendJob j) { clip_sends.push_back(std::move(j)); };
    p.clipboard_apply = [this](std::string t, std::optional<std::uint64_t> since) {
        clip_applied.push_back(std::move(t));
        clip_applied_since.push_back(since);
    };
    p.clipboard_changes = [this] { return clipboard_changes; };
    p.clipboard_files_offer = [this](std::int64_t d) { files_offered.push_back(d); };
    p.clipboard_permitted = [this](std::int64_t, const auto&, bool) { return permitted; };
    p.secure_unlocked = [this] { return secure_unlocked; };
    p.ui_english = [this] { return english; };
    p.desktop_state = [this] { return desktop; };
    p.control_request = [this](const std::string& id, const nlohmann::json&, bool busy,
                               std::vector<kvm::session::RefusedPeer> refused) {
        control_requests.emplace_back(id, busy);
        refused_lately.push_back(std::move(refused));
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
        kvm::session::Settings& s = shared->settings;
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

CtlFixture::~CtlFixture() = default;

void CtlFixture::open(const std::string& id, std::int64_t device, bool controlled, bool key) {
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

void CtlFixture::place_beside(const std::vector<std::int64_t>& devices, const std::set<std::int64_t>& remote) {
    nlohmann::ordered_json placed = {{"1", {{"x", 0}, {"y", 0}, {"w", 100}, {"h", 100}}}};
    int x = 100;
    for (const std::int64_t d : devices) {
        placed[std::to_string(d)] = {{"x", x}, {"y", 0}, {"w", 100}, {"h", 100},
                                     {"presence", remote.contains(d) ? "remote" : "adjacent"}};
        x += 100;
    }
    ctl->handle(ev::LayoutChanged{{{"version", 1}, {"layout", {{"devices", placed}}}}});
}

void CtlFixture::drive(const std::string& id, std::int64_t device) {
    place_beside({device});
    open(id, device, false);
    ctl->handle(ev::HotkeySwitch{device});
}

void CtlFixture::coming_up(const std::string& id) {
    KvmSession s = ctl->sessions().at(id);
    s.established = false;
    s.state = 1;
    ctl->handle(ev::SessionOpened{std::move(s)});
}

void CtlFixture::msgs(const std::string& id, std::vector<kvm::input::InputMsg> m) {
    ctl->handle(ev::SessionMessages{id, std::move(m)});
}

std::vector<Emitted> CtlFixture::events_named(const std::string& name) const {
    std::vector<Emitted> out;
    for (const auto& e : emitted) {
        if (e.event == name) out.push_back(e);
    }
    return out;
}

std::vector<kvm::input::InputMsg> CtlFixture::sent(const std::string& id) {
    std::vector<kvm::input::InputMsg> out;
    for (const auto& c : planes[id]) {
        if (const auto* b = std::get_if<PlaneBatch>(&c))
            out.insert(out.end(), b->msgs.begin(), b->msgs.end());
        if (const auto* cl = std::get_if<PlaneClose>(&c)) out.push_back(kvm::input::End{cl->code});
    }
    return out;
}

nlohmann::json device_record(std::int64_t id, int w, int h) {
    return {{"deviceId", id},
            {"name", "dev" + std::to_string(id)},
            {"online", true},
            {"caps", {{"controllable", true}}},
            {"publicKey", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
            {"screens", {{{"id", "0"}, {"x", 0}, {"y", 0}, {"w", w}, {"h", h}}}}};
}

}  // namespace velorn::core::kvm::ctl::testing
