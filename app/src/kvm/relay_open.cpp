#include "app/src/kvm/relay_open.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <atomic>

#include "core/src/ctx/spawn.hpp"
#include "core/src/kvm/input/noise_layer.hpp"

namespace velorn::app::kvm {

namespace ctl = core::kvm::ctl;
namespace kr = core::kvm::relay;
namespace ki = core::kvm::input;

RelayLine kvm_relay_line() {
    auto queue = std::make_shared<kr::RelayCmdQueue>();
    return {queue, std::make_shared<kr::RelayCmdSender>(queue)};
}

ki::InputHello kvm_own_hello(const ctl::DesktopRect& desktop, bool controllable, bool clipboard) {
    ki::ScreenRec screen;
    screen.id = 0;
    screen.w = static_cast<std::uint16_t>(std::clamp(desktop.w, 1, 65'535));
    screen.h = static_cast<std::uint16_t>(std::clamp(desktop.h, 1, 65'535));
    screen.x = static_cast<std::int16_t>(std::clamp(desktop.x, -32'768, 32'767));
    screen.y = static_cast<std::int16_t>(std::clamp(desktop.y, -32'768, 32'767));
    screen.scale = 100;
    ki::InputHello hello;
    hello.version = 1;
    hello.flags = static_cast<std::uint8_t>((controllable ? ki::k_hello_controllable : 0) |
                                            (clipboard ? ki::k_hello_clipboard : 0));
    hello.screens = {screen};
    return hello;
}

std::vector<ctl::KvmEvent> kvm_relay_events_for(const std::string& session_id, const kr::RelayEvent& event) {
    std::vector<ctl::KvmEvent> out;
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, kr::EvPeerHello>) {
                out.emplace_back(ctl::ev::SessionEstablished{session_id});
                out.emplace_back(ctl::ev::SessionStarted{session_id});
            } else if constexpr (std::is_same_v<T, kr::EvMessages>) {
                out.emplace_back(ctl::ev::SessionMessages{session_id, e.messages});
            } else if constexpr (std::is_same_v<T, kr::EvRoundTrip>) {
                out.emplace_back(ctl::ev::SessionRoundTrip{session_id, e.ms});
            } else if constexpr (std::is_same_v<T, kr::EvPeerLeft>) {
                out.emplace_back(ctl::ev::SessionLost{session_id});
            } else if constexpr (std::is_same_v<T, kr::EvPeerQuiet>) {
                // Posted only while the pointer is on the peer, so it is the current session.
                out.emplace_back(ctl::ev::EndControl{session_id, "timeout"});
            } else if constexpr (std::is_same_v<T, kr::EvEnded>) {
                out.emplace_back(ctl::ev::EndControl{session_id, e.reason});
            }
        },
        event);
    return out;
}

namespace {

// What one session's messages hold in the controller's queue.
struct ControllerBacklog {
    std::atomic<std::size_t> messages{0};
    std::atomic<std::size_t> bytes{0};
    std::atomic<bool> over{false};
};

std::size_t backlog_bytes(const std::vector<ki::InputMsg>& msgs) {
    std::size_t n = 0;
    for (const auto& m : msgs) {
        if (const auto* c = std::get_if<ki::ClipChunk>(&m)) n += c->data.size();
        else if (const auto* g = std::get_if<ki::Grants>(&m)) n += g->bytes.size();
        else if (const auto* t = std::get_if<ki::TextMsg>(&m)) n += t->text.size();
        else if (const auto* s = std::get_if<ki::Screens>(&m)) n += s->screens.size() * sizeof(ki::ScreenRec);
        else if (const auto* e = std::get_if<ki::Exits>(&m)) n += e->exits.size() * sizeof(ki::ExitRec);
    }
    return n;
}

// Counts the messages in until the controller drops the event; false past a bound.
bool backlog_take(const std::shared_ptr<ControllerBacklog>& backlog, ctl::ev::SessionMessages& event) {
    const std::size_t n = event.msgs.size(), bytes = backlog_bytes(event.msgs);
    const std::size_t held = backlog->messages.fetch_add(n) + n;
    const std::size_t held_bytes = backlog->bytes.fetch_add(bytes) + bytes;
    event.held = std::shared_ptr<void>(nullptr, [backlog, n, bytes](void*) {
        backlog->messages.fetch_sub(n);
        backlog->bytes.fetch_sub(bytes);
    });
    return held <= k_controller_backlog_messages && held_bytes <= k_controller_backlog_bytes;
}

}  // namespace

kr::RelayEventSink kvm_relay_event_sink(std::string session_id, std::int64_t peer_id, RelayOpenPorts ports) {
    auto backlog = std::make_shared<ControllerBacklog>();
    // Posting to the controller never waits, so events reach it in the order the task posts them.
    return [id = std::move(session_id), peer_id, ports = std::move(ports), backlog](kr::RelayEvent event) {
        if (const auto* rt = std::get_if<kr::EvRoundTrip>(&event); rt && ports.latency) ports.latency(peer_id, rt->ms / 2);
        if (!ports.post) return;
        if (auto* m = std::get_if<kr::EvMessages>(&event)) {
            if (backlog->over.load()) return;
            ctl::ev::SessionMessages out{id, std::move(m->messages)};
            if (!backlog_take(backlog, out)) {
                if (!backlog->over.exchange(true)) (void)ports.post(ctl::ev::EndControl{id, "rate_limited"});
                return;
            }
            (void)ports.post(std::move(out));
            return;
        }
        for (auto& e : kvm_relay_events_for(id, event)) (void)ports.post(std::move(e));
    };
}

ctl::PlaneSender kvm_relay_open(RelayOpenArgs args, RelayLine line, RelayOpenPorts ports) {
    kr::RelayStart start;
    start.config.session_id = args.session_id;
    start.config.binding = ki::kvm_binding_text(args.session_id, args.controller_id, args.controlled_id);
    start.config.own_hello = kvm_own_hello(args.desktop, args.controllable, args.clipboard);
    start.config.keys.assign(args.own_secret.begin(), args.own_secret.end());
    start.config.keys.insert(start.config.keys.end(), args.peer_key.begin(), args.peer_key.end());
    start.config.role = args.role;
    start.target = std::move(args.target);
    start.controller = std::move(args.inject);
    start.commands = line.queue;
    const core::ctx::RuntimeHandle runtime = ports.runtime;
    start.events = kvm_relay_event_sink(args.session_id, args.peer_id, std::move(ports));
    if (runtime.valid()) {
        (void)core::ctx::spawn_on(runtime, kr::kvm_relay_task(std::move(start)));
    } else {
        (void)core::ctx::core_spawn(kr::kvm_relay_task(std::move(start)));
    }

    return [sender = std::move(line.sender)](ctl::PlaneCommand cmd) {
        return std::visit(
            [&](auto& c) {
                using T = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<T, ctl::PlaneBatch>) {
                    return sender->send(kr::CmdSend{std::move(c.msgs)});
                } else if constexpr (std::is_same_v<T, ctl::PlaneSetActive>) {
                    return sender->send(kr::CmdSetActive{c.on});
                } else {
                    return sender->send(kr::CmdClose{c.code});
                }
            },
            cmd);
    };
}

}  // namespace velorn::app::kvm
