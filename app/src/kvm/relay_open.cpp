#include "app/src/kvm/relay_open.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "core/src/ctx/spawn.hpp"
#include "core/src/kvm_input/noise_layer.hpp"

namespace velorn::app::kvm {

namespace ctl = core::kvm_ctl;
namespace kr = core::kvm_relay;
namespace ki = core::kvm_input;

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
    // Posting to the controller never waits, so events reach it in the order the task posts them.
    start.events = [id = args.session_id, peer = args.peer_id, ports](kr::RelayEvent event) {
        if (const auto* rt = std::get_if<kr::EvRoundTrip>(&event); rt && ports.latency) ports.latency(peer, rt->ms / 2);
        if (!ports.post) return;
        for (auto& e : kvm_relay_events_for(id, event)) (void)ports.post(std::move(e));
    };
    (void)core::ctx::core_spawn(kr::kvm_relay_task(std::move(start)));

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
