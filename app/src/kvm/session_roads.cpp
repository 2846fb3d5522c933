#include "app/src/kvm/session_roads.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "app/src/kvm/inject_start.hpp"
#include "app/src/kvm/link_road.hpp"
#include "app/src/kvm/relay_open.hpp"
#include "app/src/kvm/task_envs.hpp"
#include "app/src/link/media/screen/rect.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/main_window.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/kvm/session/api.hpp"
#include "core/src/kvm/session/session_tasks.hpp"
#include "core/src/link/signal/ws_relay.hpp"

namespace velorn::app::kvm {
namespace {

inline constexpr log::Target k_log{"app::kvm"};
namespace ctl = core::kvm::ctl;
namespace kr = core::kvm::relay;

struct Common {
    core::kvm::session::KvmApiClient client;
    core::ctx::Key32 secret{};
    core::kvm::session::RelayTicket ticket;
    std::string session_id;
    core::link::signal::RelayOptions options;
};

Result<Common> common_of(const nlohmann::json& reply, std::string session_id) {
    Common c;
    c.client = VL_TRY(core::kvm::session::kvm_api_client());
    c.ticket = VL_TRY(core::kvm::session::kvm_on_ticket(reply));
    auto host = core::ctx::core_host();
    if (!host) return fail("not_ready");
    c.secret = VL_TRY(host->env_kvm_identity_key(c.client.device_id));
    c.options = VL_TRY(core::link::signal::service_relay_options());
    c.session_id = std::move(session_id);
    return c;
}

ctl::DesktopRect desktop_of(const KvmShared& kvm) {
    const auto hooks = kvm.input_hooks();
    if (!hooks.desktop_bounds) return {};
    const auto b = hooks.desktop_bounds();
    return {b.x, b.y, std::max(b.w, 1), std::max(b.h, 1)};
}

std::function<void(std::int64_t, std::uint32_t)> latency_of(lib::App* app) {
    return [app](std::int64_t device, std::uint32_t ms) {
        app->emit(shell::EventTarget::label(lib::k_main_label), "kvm:latency",
                  nlohmann::ordered_json{{"deviceId", device}, {"ms", ms}});
    };
}

// A session's own events wait until the controller has its SessionOpened: a quick peer's hello would
// otherwise reach the controller before the session and be dropped there, leaving it set up forever.
struct OpeningGate {
    std::mutex mutex;
    bool open = false;
    std::vector<ctl::KvmEvent> held;
    ctl::CtlPost post;
};

std::shared_ptr<OpeningGate> opening_gate(const ctl::CtlPost& post) {
    auto gate = std::make_shared<OpeningGate>();
    gate->post = post;
    return gate;
}

ctl::CtlPost gated(const std::shared_ptr<OpeningGate>& gate) {
    return [gate](ctl::KvmEvent e) {
        std::lock_guard lock(gate->mutex);
        if (!gate->open) {
            gate->held.push_back(std::move(e));
            return true;
        }
        return gate->post && gate->post(std::move(e));
    };
}

// Posts SessionOpened, then what the session reported meanwhile, in order; false without a controller.
bool open_through(const std::shared_ptr<OpeningGate>& gate, const ctl::KvmSession& s) {
    std::lock_guard lock(gate->mutex);
    if (!gate->post || !gate->post(ctl::ev::SessionOpened{s})) return false;
    for (auto& e : gate->held) (void)gate->post(std::move(e));
    gate->held.clear();
    gate->open = true;
    return true;
}

// One counter for the link sessions of both roles: their ids never meet in the controller's table.
std::string link_session_id(std::int64_t device) {
    static std::atomic<std::uint64_t> counter{0};
    return fmt::format("link-{}-{}", device, ++counter);
}

// A viewer of this screen points at the monitors it is shown, by their place in its request.
link::media::screen::ShownScreensResolver viewer_screens(const SessionRoads& roads, std::int64_t viewer) {
    return link::media::screen::shown_screens_resolver(viewer, [weak = roads.kvm] {
        auto k = weak.lock();
        return k ? k->local_monitors() : std::vector<core::kvm::session::ScreenDto>{};
    });
}

// The injection of a controlled session over the whole desktop and this device's monitors (the
// viewer's screen numbers resolved to those it is shown), its events through the opening gate, its
// answers to the peer on `line`.
InjectOpen inject_open(const SessionRoads& roads, const KvmShared& kvm, const std::string& id, std::int64_t viewer,
                       bool uinput, const ctl::DesktopRect& desktop, const std::shared_ptr<OpeningGate>& gate,
                       const RelayLine& line) {
    InjectOpen inject;
    inject.session_id = id;
    inject.prefer_uinput = uinput;
    inject.desktop = {desktop.x, desktop.y, desktop.w, desktop.h};
    for (const auto& m : kvm.local_monitors()) inject.monitors.push_back({m.x, m.y, m.w, m.h});
    if (inject.monitors.empty()) inject.monitors.push_back(inject.desktop);
    inject.shown_screens = viewer_screens(roads, viewer);
    inject.desktop_state = roads.desktop_state;
    inject.post = gated(gate);
    inject.to_peer = line.sender;
    return inject;
}

// The injection of a peer's session that cannot start here: the controller tells the user why, and the
// opening fails with "input_refused" (the reason is its detail).
Result<InjectOpened> inject_or_refuse(const SessionRoads& roads, InjectOpen inject, const std::string& name) {
    const std::string id = inject.session_id;
    auto injecting = kvm_inject_start(std::move(inject));
    if (injecting) return injecting;
    const std::string& code = injecting.error().code;
    const std::string reason =
        code == "no_display" || code == "xtest_missing" || code == "uinput_unavailable" ? code : "inject_failed";
    if (roads.post) (void)roads.post(ctl::ev::InputRefused{id, name, reason});
    return fail("input_refused", reason);
}

// The controlled side's end: the injection released and stopped, then the watcher of the request.
template <class Watcher>
std::function<void()> finish_then_stop(std::function<void()> finish, Watcher watcher) {
    return [finish = std::move(finish), watcher = std::move(watcher)] {
        finish();
        if (watcher) watcher->stop();
    };
}

// Opens the session's plane and posts SessionOpened; a relayed session is saved as live first. When
// no controller takes it, everything opened is undone: "closed".
Result<> start_session(const SessionRoads& roads, KvmShared& kvm, const std::shared_ptr<OpeningGate>& gate,
                       ctl::KvmSession s, RelayOpenArgs args, RelayLine line) {
    // Every session runs on the KVM worker: a relayed one opens its socket there, and a link session's
    // input line is read there too (the link acceptor's reader runtime), so a frame read, its handling
    // and the hand-off to the injection thread stay on one thread.
    core::ctx::RuntimeHandle runtime;
    if (roads.app) runtime = roads.app->kvm_runtime();
    s.plane = kvm_relay_open(std::move(args), std::move(line), {gated(gate), latency_of(roads.app), runtime});
    if (!s.link)
        if (auto saved = kvm.live().save(s.id); !saved) k_log.warn("kvm: canlı oturum kaydedilemedi: {}", saved.error().text());
    if (!open_through(gate, s)) {
        if (s.injector_finish) s.injector_finish();
        (void)s.plane(ctl::PlaneClose{0});
        if (!s.link) (void)kvm.live().clear(s.id);
        return fail("closed");
    }
    return {};
}

// The controlled side of an accepted request; `channel` is set once its input channel opens.
Result<> open_controlled(const SessionRoads& roads, core::kvm::session::IncomingControl incoming, bool& channel) {
    auto kvm = roads.kvm.lock();
    if (!kvm) return fail("closed");
    const auto gate = opening_gate(roads.post);
    const auto settings = kvm->settings();
    auto c = VL_TRY(common_of(incoming.accept_reply, incoming.session_id));
    const ctl::DesktopRect desktop = desktop_of(*kvm);

    RelayLine line = kvm_relay_line();
    InjectOpen inject =
        inject_open(roads, *kvm, c.session_id, incoming.controller_id, settings.linux_uinput, desktop, gate, line);
    auto injecting = VL_TRY(inject_or_refuse(roads, std::move(inject), incoming.controller_name));

    RelayOpenArgs args;
    args.session_id = c.session_id;
    args.role = kr::Role::responder;
    args.target = kr::RelayRoad{c.ticket.relay_url, c.ticket.ticket, c.client, c.options};
    args.own_secret = c.secret;
    args.peer_key = incoming.controller_key;
    args.controller_id = incoming.controller_id;
    args.controlled_id = c.client.device_id;
    args.peer_id = incoming.controller_id;
    args.controllable = settings.controllable;
    args.clipboard = settings.clipboard;
    args.desktop = desktop;
    args.inject = injecting.sink;

    ctl::KvmSession s;
    s.id = c.session_id;
    s.device_id = incoming.controller_id;
    s.name = incoming.controller_name;
    s.platform = incoming.controller_platform;
    s.peer_key = incoming.controller_key;
    s.controlled = true;
    s.state = 1;
    s.watched = incoming.watcher != nullptr;
    s.injector_finish = finish_then_stop(injecting.finish, incoming.watcher);
    s.injector_monitors = injecting.monitors;
    channel = true;
    return start_session(roads, *kvm, gate, std::move(s), std::move(args), std::move(line));
}

}  // namespace

Result<> kvm_open_controlled(const SessionRoads& roads, core::kvm::session::IncomingControl incoming) {
    const std::string id = incoming.session_id;
    bool channel = false;
    auto opened = open_controlled(roads, std::move(incoming), channel);
    // Accepted on the service but dropped here before any channel: ended there at once ("busy"), so
    // the peer is not left waiting for it.
    if (!opened && !channel)
        (void)core::ctx::core_spawn(core::kvm::session::kvm_end_busy_task(core::kvm::session::kvm_api_client(), id));
    return opened;
}

Result<> kvm_open_controlling(const SessionRoads& roads, const core::kvm::session::ConnectPending& pending) {
    auto kvm = roads.kvm.lock();
    if (!kvm) return fail("closed");
    const auto gate = opening_gate(roads.post);
    const auto id = pending.reply.is_object() ? pending.reply.find("sessionId") : pending.reply.end();
    if (!pending.reply.is_object() || id == pending.reply.end() || !id->is_string()) return fail("bad_session");
    // The id names the session in the table, the live record and the relay: only the service's form.
    auto checked = core::kvm::session::kvm_api_session_code(id->get<std::string>());
    if (!checked) return fail("bad_session");
    auto c = VL_TRY(common_of(pending.reply, std::move(*checked)));
    const auto settings = kvm->settings();

    RelayOpenArgs args;
    args.session_id = c.session_id;
    args.role = kr::Role::initiator;
    args.target = kr::RelayRoad{c.ticket.relay_url, c.ticket.ticket, c.client, c.options};
    args.own_secret = c.secret;
    args.peer_key = pending.target.key;
    args.controller_id = c.client.device_id;
    args.controlled_id = pending.target.device_id;
    args.peer_id = pending.target.device_id;
    args.controllable = settings.controllable;
    args.clipboard = settings.clipboard;
    args.desktop = desktop_of(*kvm);

    ctl::KvmSession s;
    s.id = c.session_id;
    s.device_id = pending.target.device_id;
    s.name = pending.target.name;
    s.platform = pending.target.platform;
    s.peer_key = pending.target.key;
    s.state = 1;
    return start_session(roads, *kvm, gate, std::move(s), std::move(args), kvm_relay_line());
}

Result<> kvm_open_controlling_link(const SessionRoads& roads, const core::kvm::session::ConnectLinked& linked) {
    auto kvm = roads.kvm.lock();
    if (!kvm) return fail("closed");
    const auto gate = opening_gate(roads.post);
    auto transport = std::static_pointer_cast<link::chan::input::InputTransport>(linked.channel);
    if (!transport) return fail("link_closed");
    const std::uint8_t path = transport->path();
    auto client = VL_TRY(core::kvm::session::kvm_api_client());
    const std::string id = link_session_id(linked.target.device_id);
    const auto settings = kvm->settings();

    RelayOpenArgs args;
    args.session_id = id;
    args.role = kr::Role::initiator;
    args.target = kvm_link_road(std::move(transport));
    args.peer_key = linked.target.key;
    args.controller_id = client.device_id;
    args.controlled_id = linked.target.device_id;
    args.peer_id = linked.target.device_id;
    args.controllable = settings.controllable;
    args.clipboard = settings.clipboard;
    args.desktop = desktop_of(*kvm);

    ctl::KvmSession s;
    s.id = id;
    s.device_id = linked.target.device_id;
    s.name = linked.target.name;
    s.platform = linked.target.platform;
    s.peer_key = linked.target.key;
    s.link = true;
    s.path = path;
    s.state = 1;
    return start_session(roads, *kvm, gate, std::move(s), std::move(args), kvm_relay_line());
}

Result<> kvm_open_controlled_link(const SessionRoads& roads, core::kvm::session::InputAccepted accepted,
                                  std::shared_ptr<link::chan::input::InputTransport> transport) {
    auto kvm = roads.kvm.lock();
    if (!kvm) return fail("closed");
    const auto gate = opening_gate(roads.post);
    if (!transport) return fail("link_closed");
    const std::uint8_t path = transport->path();
    auto client = VL_TRY(core::kvm::session::kvm_api_client());
    const auto settings = kvm->settings();
    const ctl::DesktopRect desktop = desktop_of(*kvm);
    const std::string id = link_session_id(accepted.device_id);

    RelayLine line = kvm_relay_line();
    auto injecting = VL_TRY(inject_or_refuse(
        roads, inject_open(roads, *kvm, id, accepted.device_id, settings.linux_uinput, desktop, gate, line), accepted.name));

    RelayOpenArgs args;
    args.session_id = id;
    args.role = kr::Role::responder;
    args.target = kvm_link_road(std::move(transport));
    args.peer_key = accepted.key;
    args.controller_id = accepted.device_id;
    args.controlled_id = client.device_id;
    args.peer_id = accepted.device_id;
    args.controllable = settings.controllable;
    args.clipboard = settings.clipboard;
    args.desktop = desktop;
    args.inject = injecting.sink;

    ctl::KvmSession s;
    s.id = id;
    s.device_id = accepted.device_id;
    s.name = accepted.name;
    s.platform = accepted.platform;
    s.peer_key = accepted.key;
    s.controlled = true;
    s.link = true;
    s.path = path;
    s.state = 1;
    s.watched = accepted.watcher != nullptr;
    s.injector_finish = finish_then_stop(injecting.finish, accepted.watcher);
    s.injector_monitors = injecting.monitors;
    return start_session(roads, *kvm, gate, std::move(s), std::move(args), std::move(line));
}

ctl::ControlRequestPort kvm_control_request_port(SessionRoads roads) {
    return [roads](const std::string& session_id, const nlohmann::json& payload, bool busy,
                   std::vector<core::kvm::session::RefusedPeer> refused_lately) {
        auto kvm = roads.kvm.lock();
        if (!kvm || !roads.app) return;
        auto env = kvm_control_env_of(*roads.app, kvm);
        auto emit = env.emit;
        const auto post = roads.post;
        // The device the session record named, when it earned a refusal for its key or grant: the
        // controller refuses its next requests at once for a while.
        auto refused = std::make_shared<std::optional<core::kvm::session::RefusedPeer>>();
        env.refused_lately = std::move(refused_lately);
        env.refused = [refused](core::kvm::session::RefusedPeer peer) { *refused = std::move(peer); };
        // The in-flight entry ends with the outcome, before an accepted session opens.
        (void)core::ctx::core_spawn(core::kvm::session::kvm_control_request_task(
            std::move(env), session_id, payload, busy,
            [roads, emit, post, session_id, refused](Result<core::kvm::session::IncomingControl> outcome) {
                if (post) (void)post(ctl::ev::ControlRequestDone{session_id, std::move(*refused)});
                if (!outcome) return;
                // The identity key may wait on the key store: the session opens on the blocking pool.
                (void)core::ctx::core_spawn_blocking([roads, emit, incoming = std::move(*outcome)]() mutable {
                    const std::string id = incoming.session_id;
                    const std::int64_t controller = incoming.controller_id;
                    auto watcher = incoming.watcher;
                    if (auto opened = kvm_open_controlled(roads, std::move(incoming)); !opened) {
                        k_log.warn("kvm: oturum {} ← cihaz {} kabul sonrası bırakıldı: {}", id, controller,
                                   opened.error().code);
                        if (watcher) watcher->stop();
                        // A refused injection was told through the controller's notice.
                        if (emit && opened.error().code != "input_refused")
                            emit("kvm:error", {{"code", opened.error().code}, {"message", opened.error().text()}});
                        if (roads.post) (void)roads.post(ctl::ev::EndControl{id, opened.error().code});
                    }
                });
            }));
    };
}

namespace {

// The connect task's outcome in the controller's order: the open session (SessionOpened) or the
// refusal or failure (ConnectFailed), then ConnectFinished, which ends the device's request.
void connect_finish(const SessionRoads& roads, std::int64_t device, std::uint64_t request,
                    const core::kvm::session::ConnectOutcome& outcome) {
    const auto ended = [&](std::string name, std::string code, ctl::ev::ConnectEnd end) {
        if (roads.post) (void)roads.post(ctl::ev::ConnectFailed{std::move(name), std::move(code), device, end});
    };
    const auto opened = [&](const Result<>& open) {
        if (!open) ended("", open.error().code, ctl::ev::ConnectEnd::Failed);
    };
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, core::kvm::session::ConnectPending>) {
                opened(kvm_open_controlling(roads, o));
            } else if constexpr (std::is_same_v<T, core::kvm::session::ConnectLinked>) {
                opened(kvm_open_controlling_link(roads, o));
            } else if constexpr (std::is_same_v<T, core::kvm::session::ConnectRefused>) {
                ended(o.name, o.code, ctl::ev::ConnectEnd::Refused);
            } else {
                ended("", o.error, ctl::ev::ConnectEnd::Failed);
            }
        },
        outcome);
    if (roads.post) (void)roads.post(ctl::ev::ConnectFinished{device, request});
}

}  // namespace

std::function<void(std::int64_t, bool, std::uint64_t)> kvm_connect_port(SessionRoads roads) {
    return [roads](std::int64_t device, bool enter_when_ready, std::uint64_t request) {
        auto kvm = roads.kvm.lock();
        if (!kvm) return;
        core::ctx::core_spawn(core::kvm::session::kvm_connect_task(kvm_connect_env_of(kvm), device, enter_when_ready))
            .on_ready([roads, device, request](const core::ctx::Joined<core::kvm::session::ConnectOutcome>& out) {
                if (!out) {
                    // The runtime dropped the task: the request ends all the same.
                    if (roads.post) (void)roads.post(ctl::ev::ConnectFinished{device, request});
                    return;
                }
                // The identity key may wait on the key store: the session opens on the blocking pool.
                (void)core::ctx::core_spawn_blocking(
                    [roads, device, request, outcome = *out] { connect_finish(roads, device, request, outcome); });
            });
    };
}

}  // namespace velorn::app::kvm
