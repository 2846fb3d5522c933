#include "app/src/kvm/controller_start.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include "app/src/kvm/clipboard_ports.hpp"
#include "app/src/kvm/indicator.hpp"
#include "app/src/kvm/kvm_state.hpp"
#include "app/src/kvm/link_channels.hpp"
#include "app/src/kvm/registration_task.hpp"
#include "app/src/kvm/scenes_slots.hpp"
#include "app/src/kvm/session_roads.hpp"
#include "app/src/kvm/view_capture.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/main_window.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "app/src/link/clip_files_offer.hpp"
#include "app/src/link/media/scenes/state.hpp"
#include "app/src/link/media/view/media.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/grants/device_directory.hpp"
#include "core/src/grants/queries.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/grants/hooks.hpp"
#include "core/src/kvm/session/admission.hpp"
#include "core/src/kvm/session/api.hpp"
#include "core/src/kvm/session/audit_log.hpp"
#include "core/src/kvm/session/refresh_tasks.hpp"
#include "core/src/kvm/session/session_tasks.hpp"
#include "core/src/kvm/ctl/focus/announce.hpp"
#include "core/src/kvm/ctl/main_loop.hpp"
#include "core/src/kvm/ctl/router.hpp"
#include "core/src/kvm/layout/layout_store.hpp"
#include "core/src/link/caps_registry/registry.hpp"

namespace velorn::app::kvm {
namespace {

inline constexpr log::Target k_log{"app::kvm"};
namespace ctl = core::kvm::ctl;

// The tray waits on the GTK thread: refreshed on the blocking pool, the newest status only. The
// refresh uses the application, so the controller's stop closes it and waits for one under way.
class TrayRefresh {
public:
    // Keeps `status_json` as the next one; true when a refresh has to be started for it.
    bool offer(std::string status_json) {
        std::lock_guard lock(m_mutex);
        if (m_closed) return false;
        m_next = std::move(status_json);
        if (m_running) return false;
        m_running = true;
        return true;
    }
    // The next status to show; none when there is none or the refresh was closed (it ends then).
    std::optional<std::string> take() {
        std::lock_guard lock(m_mutex);
        if (m_closed || !m_next) {
            m_running = false;
            m_idle.notify_all();
            return std::nullopt;
        }
        return std::exchange(m_next, std::nullopt);
    }
    // Ends the turn of a job the pool dropped without running it.
    void drop_turn() {
        std::lock_guard lock(m_mutex);
        m_running = false;
        m_idle.notify_all();
    }
    // No refresh starts after this; waits for the one under way (bounded by the shell's own wait).
    void close() {
        std::unique_lock lock(m_mutex);
        m_closed = true;
        m_next.reset();
        m_idle.wait(lock, [&] { return !m_running; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::optional<std::string> m_next;
    bool m_running = false;
    bool m_closed = false;
};

// One job's turn at the tray refresh, handed back however the job ends.
struct TrayTurn {
    explicit TrayTurn(std::shared_ptr<TrayRefresh> t) : tray(std::move(t)) {}
    TrayTurn(TrayTurn&& other) noexcept : tray(std::move(other.tray)), ran(other.ran) {}
    TrayTurn(const TrayTurn&) = delete;
    TrayTurn& operator=(const TrayTurn&) = delete;
    TrayTurn& operator=(TrayTurn&&) = delete;

    std::shared_ptr<TrayRefresh> tray;  // null once moved from
    bool ran = false;
    ~TrayTurn() {
        if (tray && !ran) tray->drop_turn();
    }
};

// The managed state: the loop and what the hooks reach.
struct KvmControllerRun {
    std::shared_ptr<ctl::CtlShared> shared;
    std::unique_ptr<ctl::KvmLoop> loop;
    ListenerHandle grants_listener;  // grant changes posted to the loop
    // Shared with the blocking job that refreshes the tray.
    std::shared_ptr<TrayRefresh> tray = std::make_shared<TrayRefresh>();
};

ctl::CtlPorts controller_ports(lib::App& app, const std::shared_ptr<KvmShared>& kvm,
                               const KvmCapturePorts& capture, const std::shared_ptr<TrayRefresh>& tray) {
    ctl::CtlPorts p;
    std::weak_ptr<KvmShared> weak = kvm;
    p.emit = [&app](const std::string& event, const nlohmann::json& payload) {
        app.emit(shell::EventTarget::label(lib::k_main_label), event, nlohmann::ordered_json(payload));
    };
    p.notify = [&app](const std::string& title, const std::string& body) {
        (void)app.notifier().notify(title, body);
    };
    p.audit = [dir = kvm->dir()](core::kvm::session::AuditRow row) {
        if (auto r = core::kvm::session::kvm_audit_append(dir, row); !r) {
            k_log.warn("kvm: denetim kaydı yazılamadı: {}", r.error().text());
        }
    };
    p.end_on_server = [weak](const std::string& id, const std::string& reason) {
        // At exit the live list is ended within its bound by the exit step instead.
        if (auto k = weak.lock(); !k || k->exiting) return;
        (void)core::ctx::core_spawn(core::kvm::session::kvm_end_session_task(core::kvm::session::kvm_api_client(), id, reason,
                                                                    [weak](const std::string& done) {
                                                                        if (auto k = weak.lock())
                                                                            (void)k->live().clear(done);
                                                                    }));
    };
    p.live_clear = [weak](const std::string& id) {
        if (auto k = weak.lock()) (void)k->live().clear(id);
    };
    p.capture_start = capture.capture_start;
    p.desktop_state = capture.desktop_state;
    p.grants_apply = capture.grants_apply;
    p.clipboard_send = [&app](ctl::ClipSendJob job) { kvm_clipboard_send(app, std::move(job)); };
    p.clipboard_apply = kvm_clipboard_apply_port(app);
    p.clipboard_changes = [&app] { return kvm_clipboard_changes(app); };
    p.clipboard_files_offer = [&app](std::int64_t device) { link::clip_files_offer_start(app, device); };
    p.secure_unlocked = [&app] { return kvm_secure_unlocked(app); };
    p.clipboard_permitted = [](std::int64_t device, const std::optional<std::array<std::uint8_t, 32>>& key,
                               bool controlled) {
        return core::kvm::session::kvm_clipboard_permitted(core::grants::grants_store().get(),
                                                           core::grants::device_directory(), device, key, controlled);
    };
    p.grant_holds = [](std::int64_t device, const std::optional<std::array<std::uint8_t, 32>>& key,
                       bool controlled) {
        auto store = core::grants::grants_store();
        if (controlled) {
            return key &&
                   core::grants::grant_allows(store.get(), device, *key, core::grants::GrantFeature::Input) ==
                       core::grants::GrantCheck::Allowed;
        }
        return core::grants::grants_to_me(store.get(), core::grants::device_directory(), device)
            .has(core::grants::GrantFeature::Input);
    };
    // `controllable` follows the grants: whether some peer holds an input grant here.
    p.controllable_update = [weak]() -> std::optional<bool> {
        auto k = weak.lock();
        auto store = core::grants::grants_store();
        if (!k || !store) return std::nullopt;
        const bool any = core::grants::grant_any_has_feature(store.get(), core::grants::GrantFeature::Input);
        const auto changed = k->set_controllable(any);
        if (!changed) return std::nullopt;
        k_log.info("kvm: kontrol edilebilir {} (Girdi izni {})", any ? "açık" : "kapalı", any ? "var" : "yok");
        if (auto r = core::kvm::session::kvm_audit_append(
                k->dir(), core::kvm::session::kvm_audit_row(any ? "controllable_on" : "controllable_off", "target", 0, "",
                                                   "grants", 0));
            !r) {
            k_log.warn("kvm: denetim kaydı yazılamadı: {}", r.error().text());
        }
        return any;
    };
    p.published_update = [weak](bool outdated) -> std::optional<bool> {
        auto k = weak.lock();
        if (!k) return std::nullopt;
        return k->update_published(outdated);
    };
    p.ui_english = [] { return lib::ui_english(); };
    p.link_path = kvm_link_path;
    p.screen_view_cap = []() -> std::optional<core::link::caps_registry::Cap> {
        const auto record = core::link::caps_registry::caps_local_snapshot();
        const auto it = record.features.find(core::link::caps_registry::CapKey::ScreenView);
        if (it == record.features.end()) return std::nullopt;
        return it->second;
    };
    p.caps_recheck = [] {
        core::link::caps_registry::caps_request_publish(core::link::caps_registry::RecheckRequest{nullptr, std::nullopt, false});
    };
    p.main_show = [&app, weak] {
        // The shell's calls wait for its loop: not on the controller's task.
        if (auto k = weak.lock(); !k || k->exiting) return;
        (void)core::ctx::core_spawn_blocking([&app] { lib::show_main_window(app); });
    };
    p.tray_refresh = [&app, weak, tray](std::string status_json) {
        // At exit the shell's loop may be busy with the exit itself: nothing more for the tray.
        if (auto k = weak.lock(); !k || k->exiting) return;
        if (!tray->offer(std::move(status_json))) return;
        (void)core::ctx::core_spawn_blocking([&app, turn = TrayTurn(tray)]() mutable {
            turn.ran = true;
            while (auto json = turn.tray->take()) kvm_indicator_refresh(app, *json);
        });
    };
    return p;
}

std::optional<std::string> controller_status(const std::weak_ptr<KvmControllerRun>& weak,
                                             std::chrono::milliseconds wait) {
    auto run = weak.lock();
    if (!run || !run->loop) return std::nullopt;
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    if (!run->loop->post(
            ctl::ev::StatusQuery{[answer](nlohmann::ordered_json j) { answer->set_value(j.dump()); }})) {
        return std::nullopt;
    }
    if (future.wait_for(wait) != std::future_status::ready) return std::nullopt;
    try {
        return future.get();
    } catch (const std::future_error&) {
        return std::nullopt;  // the loop ended before it answered
    }
}

// The controller's admission of a peer's request, waited for at most `wait` (a controller that does
// not answer in time is busy); none without a controller.
std::optional<std::string> controller_admission(const std::weak_ptr<KvmControllerRun>& weak, std::int64_t device,
                                                std::chrono::milliseconds wait) {
    auto run = weak.lock();
    if (!run || !run->loop) return std::nullopt;
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = answer->get_future();
    if (!run->loop->post(ctl::ev::InputRequest{
            device, [answer](std::optional<std::string> refused) { answer->set_value(std::move(refused)); }})) {
        return std::nullopt;
    }
    run.reset();  // the loop's stop is not held up by this wait
    if (future.wait_for(wait) != std::future_status::ready) return "busy";
    try {
        return future.get();
    } catch (const std::future_error&) {
        return "busy";  // the loop ended before it answered
    }
}

// A command's wait on the controller's answer, and the reply the controller calls: none is success,
// else the error text.
std::pair<core::ctx::Pending<Result<>>, std::function<void(std::optional<std::string>)>> controller_reply() {
    auto done = std::make_shared<core::ctx::Completer<Result<>>>();
    auto pending = done->pending();
    return {std::move(pending), [done](std::optional<std::string> error) {
                if (error) {
                    done->set(fail(*error));
                } else {
                    done->set(Result<>{});
                }
            }};
}

// The emergency chord's watcher while this computer is controlled: a key-watching capture routed to the
// controller, stopped through the handle; none when input capture runs already.
class CaptureWatch final : public core::kvm::session::EmergencyWatch {
public:
    explicit CaptureWatch(std::shared_ptr<ctl::CapturePort> capture) : m_capture(std::move(capture)) {}
    ~CaptureWatch() override { stop(); }
    void stop() override {
        std::shared_ptr<ctl::CapturePort> cap;
        {
            std::lock_guard lock(m_mutex);
            cap = std::move(m_capture);
        }
        if (cap) cap->stop();
    }

private:
    std::mutex m_mutex;
    std::shared_ptr<ctl::CapturePort> m_capture;
};

std::expected<std::shared_ptr<core::kvm::session::EmergencyWatch>, std::string> emergency_watch_start(
    const std::weak_ptr<KvmControllerRun>& weak, const decltype(ctl::CtlPorts::capture_start)& start) {
    auto run = weak.lock();
    if (!run) return std::unexpected(std::string("closed"));
    if (run->shared->capture_ref()) return std::shared_ptr<core::kvm::session::EmergencyWatch>();
    if (!start) return std::unexpected(std::string("no_capture"));
    auto started = start(ctl::k_capture_watch);
    if (!started) return std::unexpected(started.error());
    return std::make_shared<CaptureWatch>(std::move(*started));
}

// This device's id and the verification code of its public identity key (none while it is not loaded);
// the key's fingerprint also goes to the grants.
void identity_set(ctl::CtlShared& shared, std::int64_t device_id) {
    std::optional<std::string> fingerprint;
    if (auto host = core::ctx::core_host()) {
        if (auto key = host->env_kvm_key()) {
            fingerprint = core::grants::kvm_key_fingerprint(*key);
            // The grants judge a peer's grant against this key.
            core::grants::set_local_key_fingerprint(core::grants::device_directory(), *key);
        }
    }
    std::lock_guard lock(shared.identity_mutex);
    shared.self_device_id = device_id;
    shared.self_fingerprint = std::move(fingerprint);
}

}  // namespace

std::shared_ptr<ctl::CtlShared> kvm_controller_start(lib::App& app, KvmCapturePorts capture) {
    if (auto running = app.states().get<KvmControllerRun>()) return running->shared;
    auto kvm = app.states().get<KvmShared>();
    if (!kvm) return nullptr;
    ctl::focus::kvm_focus_listen_register();
    auto run = std::make_shared<KvmControllerRun>();
    run->shared = std::make_shared<ctl::CtlShared>();
    run->shared->settings = kvm->settings();
    if (auto client = core::kvm::session::kvm_api_client()) identity_set(*run->shared, client->device_id);
    auto ports = controller_ports(app, kvm, capture, run->tray);
    std::weak_ptr<KvmControllerRun> weak_run = run;
    if (capture.routed_capture_start) {
        ports.capture_start = [start = capture.routed_capture_start, weak_shared = std::weak_ptr(run->shared),
                               weak_run](int mode)
            -> std::expected<std::shared_ptr<ctl::CapturePort>, std::string> {
            auto shared = weak_shared.lock();
            if (!shared) return std::unexpected(std::string("closed"));
            return start(mode, shared, [weak_run](ctl::KvmEvent e) {
                auto r = weak_run.lock();
                return r && r->loop && r->loop->post(std::move(e));
            });
        };
    }
    ports.registration_start = [weak_run, weak_kvm = std::weak_ptr<KvmShared>(kvm)] {
        auto k = weak_kvm.lock();
        if (!k) return false;
        auto started = kvm_registration_start(k);
        if (!started) return false;
        started->on_ready(
            [weak_run](const core::ctx::Joined<core::kvm::session::RegistrationOutcome>& out) {
                auto r = weak_run.lock();
                if (!r || !r->loop) return;
                std::optional<std::string> error;
                if (!out) {
                    error = "error";
                } else if (!out->done) {
                    error = out->done.error().code;
                }
                // Signed in after the start: the controller learns which device it is.
                if (!error) {
                    if (auto client = core::kvm::session::kvm_api_client()) identity_set(*r->shared, client->device_id);
                }
                if (out && out->layout)
                    r->loop->post(ctl::ev::LayoutChanged{nlohmann::ordered_json(*out->layout)});
                r->loop->post(ctl::ev::Registered{std::move(error)});
            });
        return true;
    };
    // Reloads of the layout: one at a time (asks while one waits or runs are merged), 3 s apart.
    struct LayoutReloads {
        std::mutex mutex;
        bool pending = false;
        std::optional<std::chrono::steady_clock::time_point> last_finished;
    };
    auto reloads = std::make_shared<LayoutReloads>();
    ports.layout_reload = [weak_run, reloads, dir = kvm->dir()] {
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lock(reloads->mutex);
            if (reloads->pending) return;
            reloads->pending = true;
            delay = core::kvm::session::kvm_layout_reload_delay(reloads->last_finished, std::chrono::steady_clock::now());
        }
        auto load = [dir](core::kvm::session::KvmApiClient client) -> boost::asio::awaitable<Result<nlohmann::json>> {
            auto loading = core::kvm::layout::kvm_layout_load(dir, std::move(client));
            auto loaded = co_await std::move(loading);
            if (!loaded) co_return fail(loaded.error());
            co_return nlohmann::json(loaded->reply);
        };
        core::ctx::core_spawn(core::kvm::session::kvm_layout_reload_task([] { return core::kvm::session::kvm_api_client(); }, load,
                                                                SystemClock::instance(), delay))
            .on_ready([weak_run, reloads](const core::ctx::Joined<std::optional<nlohmann::json>>& out) {
                {
                    std::lock_guard lock(reloads->mutex);
                    reloads->pending = false;
                    reloads->last_finished = std::chrono::steady_clock::now();
                }
                auto r = weak_run.lock();
                if (r && r->loop && out && *out) r->loop->post(ctl::ev::LayoutChanged{nlohmann::ordered_json(**out)});
            });
    };
    ports.layout_absent = [] { return core::kvm::layout::server_layout_absent().load(); };
    // Link audio and the microphone follow the device keyboard and mouse act on; every link hears it.
    ports.focus_announce = [weak_shared = std::weak_ptr(run->shared)](std::int64_t device, std::uint8_t mode) {
        auto shared = weak_shared.lock();
        if (!shared) return;
        std::optional<std::int64_t> self;
        {
            std::lock_guard lock(shared->identity_mutex);
            self = shared->self_device_id;
        }
        ctl::focus::kvm_focus_announce(self, ctl::focus::KvmFocus{device, mode}, link::media::view::media_set_view_focus,
                                *core::link::session::session_registry());
    };
    // Admitted sessions open their relay task and go to the controller as SessionOpened.
    SessionRoads roads;
    roads.app = &app;
    roads.kvm = kvm;
    roads.post = [weak_run](ctl::KvmEvent e) {
        auto r = weak_run.lock();
        return r && r->loop && r->loop->post(std::move(e));
    };
    roads.desktop_state = capture.desktop_state;
    ports.control_request = kvm_control_request_port(roads);
    ports.connect_start = kvm_connect_port(roads);
    ports.identity_ready = []() -> std::optional<std::string> {
        auto client = core::kvm::session::kvm_api_client();
        if (!client) return client.error().code;
        auto host = core::ctx::core_host();
        if (!host) return "not_ready";
        if (host->env_kvm_key()) return std::nullopt;
        auto key = host->env_kvm_identity_key(client->device_id);
        if (!key) return key.error().code;
        k_log.info("kvm: kimlik anahtarı hazır ({})", client->device_id);
        return std::nullopt;
    };
    ports.reject_denied = [](const std::string& id) {
        (void)core::ctx::core_spawn(core::kvm::session::kvm_reject_denied_task(core::kvm::session::kvm_api_client(), id));
    };
    ports.devices_refresh = [weak_kvm = std::weak_ptr<KvmShared>(kvm)] {
        (void)core::ctx::core_spawn(core::kvm::session::kvm_devices_refresh_task(
            [] { return core::kvm::session::kvm_api_client(); },
            [weak_kvm](std::vector<nlohmann::json> list) {
                if (auto k = weak_kvm.lock()) k->set_device_list(std::move(list));  // the controller's too
            },
            SystemClock::instance(), core::kvm::session::k_devices_refresh_delay));
    };
    ports.local_monitors = [weak_kvm = std::weak_ptr<KvmShared>(kvm)] {
        auto k = weak_kvm.lock();
        return k ? k->local_monitors() : std::vector<core::kvm::session::ScreenDto>{};
    };
    ports.scene_hotkeys = [&app] { return kvm_scene_keys(app); };
    ports.scene_apply = [&app](std::uint32_t scene) { kvm_scene_apply(app, scene); };
    ports.scene_first_device = [&app](std::uint32_t scene) { return kvm_scene_first_device(app, scene); };
    ports.scene_shown_devices = [] { return link::media::scenes::scenes_active_devices(); };
    const auto capture_start = ports.capture_start;
    auto controller = std::make_unique<ctl::KvmController>(run->shared, std::move(ports));
    controller->settings_apply();
    run->loop = std::make_unique<ctl::KvmLoop>(std::move(controller));
    app.states().manage(run);

    std::weak_ptr<KvmControllerRun> weak = run;
    std::weak_ptr<KvmShared> weak_kvm = kvm;
    const auto post = [weak](ctl::KvmEvent e) {
        auto r = weak.lock();
        return r && r->loop && r->loop->post(std::move(e));
    };
    KvmControllerHooks hooks = kvm->hooks();
    hooks.server_signal = [post](std::string kind, const nlohmann::json& payload) {
        return post(ctl::ev::ServerSignal{std::move(kind), payload});
    };
    hooks.settings_changed = [post, weak, weak_kvm] {
        auto r = weak.lock();
        auto k = weak_kvm.lock();
        if (r && k) {
            std::lock_guard lock(r->shared->settings_mutex);
            r->shared->settings = k->settings();
        }
        return post(ctl::ev::Refresh{});
    };
    hooks.status_query = [weak](std::chrono::milliseconds wait) { return controller_status(weak, wait); };
    hooks.switch_to =
        [post](std::optional<std::int64_t> device) -> std::optional<core::ctx::Pending<Result<>>> {
        auto [pending, reply] = controller_reply();
        if (!post(ctl::ev::Resume{device, std::move(reply)})) return std::nullopt;
        return std::move(pending);
    };
    hooks.connect = [post](std::int64_t device) -> std::optional<core::ctx::Pending<Result<>>> {
        auto [pending, reply] = controller_reply();
        if (!post(ctl::ev::ConnectDevice{device, std::move(reply)})) return std::nullopt;
        return std::move(pending);
    };
    hooks.monitors_changed =
        [post](bool refresh) -> std::optional<core::ctx::Pending<std::vector<core::kvm::session::ScreenDto>>> {
        auto done = std::make_shared<core::ctx::Completer<std::vector<core::kvm::session::ScreenDto>>>();
        auto pending = done->pending();
        const bool posted = post(ctl::ev::MonitorsQuery{
            refresh, [done](std::vector<core::kvm::session::ScreenDto> list) { done->set(std::move(list)); }});
        if (!posted) return std::nullopt;
        return pending;
    };
    hooks.view_capture = kvm_view_capture_hook(post);
    hooks.link_open = kvm_link_open_hook();
    hooks.link_warmup = kvm_link_warmup;
    hooks.link_renew = kvm_link_renew_hook();
    link::chan::input::input_set_acceptor(kvm_link_acceptor(roads));
    hooks.emergency_local = [weak] {
        if (auto r = weak.lock()) ctl::kvm_emergency_local(*r->shared, SystemClock::instance());
    };
    hooks.emergency_stop = [post] { return post(ctl::ev::EmergencyChord{}); };
    hooks.emergency_rearm = [post] { return post(ctl::ev::EmergencyRearm{}); };
    hooks.disconnect = [post](std::int64_t device) { return post(ctl::ev::UserStop{device}); };
    hooks.sign_out = [post](std::function<void()> done) { return post(ctl::ev::SignedOut{std::move(done)}); };
    hooks.layout_changed = [post](nlohmann::ordered_json reply) { return post(ctl::ev::LayoutChanged{std::move(reply)}); };
    hooks.devices_fetched = [post](std::vector<nlohmann::json> devices) {
        return post(ctl::ev::DevicesFetched{std::move(devices)});
    };
    // A peer's request to drive this computer goes through the controller's admission (stopped, busy,
    // the request race), which ends the running session with that peer as "replaced" once admitted.
    hooks.incoming_busy = [weak](std::int64_t device) -> std::optional<std::string> {
        return controller_admission(weak, device, std::chrono::seconds(2));
    };
    kvm->set_hooks(std::move(hooks));
    run->grants_listener = core::grants::add_grants_change_listener(
        std::make_shared<const core::grants::GrantsChangeListener>(
            [post](std::int64_t device) { (void)post(ctl::ev::GrantChanged{device}); }));
    kvm_scenes_slots_install(app, run->shared, post);
    KvmInputHooks input = kvm->input_hooks();
    input.emergency_watch_start = [weak, capture_start] { return emergency_watch_start(weak, capture_start); };
    input.capture_stop = [weak] {
        auto r = weak.lock();
        if (!r) return;
        if (auto cap = r->shared->capture_ref()) cap->stop();
    };
    kvm->set_input_hooks(std::move(input));
    k_log.info("kvm: denetleyici başladı");
    return run->shared;
}

void kvm_controller_stop(lib::App& app) {
    // What the start installed, the process-wide acceptor among it: nothing of it without a controller.
    auto run = app.states().get<KvmControllerRun>();
    if (!run) return;
    kvm_scenes_slots_clear(app);
    link::chan::input::input_set_acceptor(nullptr);
    run->grants_listener.reset();
    if (run->loop) run->loop->stop();
    run->tray->close();
}

bool kvm_controller_post(lib::App& app, ctl::KvmEvent event) {
    auto run = app.states().get<KvmControllerRun>();
    return run && run->loop && run->loop->post(std::move(event));
}

ctl::CtlPost kvm_controller_poster(lib::App& app) {
    auto run = app.states().get<KvmControllerRun>();
    if (!run) return nullptr;
    return [weak = std::weak_ptr<KvmControllerRun>(run)](ctl::KvmEvent e) {
        auto r = weak.lock();
        return r && r->loop && r->loop->post(std::move(e));
    };
}

}  // namespace velorn::app::kvm
