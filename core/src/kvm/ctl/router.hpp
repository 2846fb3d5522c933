#pragma once
// The capture sink: every key and pointer event the capture thread sees is decided here, on that
// thread, under the route lock: kept on this computer, forwarded to the driven device, or swallowed
// (a hotkey, the emergency chord, a release of a key that went elsewhere). What follows from the
// decision runs after the lock is released; nothing waits on the controller or the network.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/src/kvm/ctl/controller.hpp"

namespace velorn::core::kvm::ctl {

struct PointerEvent {
    enum class Kind : std::uint8_t { motion, button, wheel } kind = Kind::motion;
    std::int32_t x = 0, y = 0, dx = 0, dy = 0;  // motion: position and movement; wheel: dx, dy
    std::uint8_t button = 0;
    bool down = false;
};

// Posts to the controller's channel; never waits.
using CtlPost = std::function<bool(KvmEvent)>;

inline constexpr std::uint16_t k_usage_f12 = 69;

// The emergency stop's local steps: the driven peer gets ReleaseAll and the close, keys held for it stay
// swallowed until they come up, edge switching pauses 30 s, the pointer comes back. They need no
// controller, so they run also when it has ended.
void kvm_emergency_local(CtlShared& shared, const Clock& clock);

class CaptureRouter {
  public:
    CaptureRouter(std::shared_ptr<CtlShared> shared, CtlPost post, const Clock& clock);

    // True when the event is consumed (this computer must not see it).
    bool key(std::uint16_t usage, bool down);
    bool pointer(const PointerEvent& e);
    void error(std::string text);
    void bounds(DesktopRect r);
    bool is_remote();

  private:
    struct Action {
        enum class Kind : std::uint8_t { send, move, emergency, cross, hotkey } kind = Kind::send;
        kvm::input::InputMsg msg;
        std::int32_t dx = 0, dy = 0;
        ev::EdgeCross cross;
        HotkeyBinding binding;
    };
    // At most two actions come from one event; a fixed buffer keeps the hook path free of allocation.
    struct Pending {
        std::array<Action, 2> items;
        std::size_t n = 0;
        void push(Action a) {
            if (n < items.size()) items[n++] = std::move(a);
        }
    };
    void apply(Pending& pending);
    bool edge_test(RouteState& route, const PointerEvent& e, Pending& pending);
    // The pointer while a view window's input is captured (router_view.cpp); true when consumed.
    bool view_pointer(RouteState& route, const PointerEvent& e, Pending& pending);

    std::shared_ptr<CtlShared> m_shared;
    CtlPost m_post;
    const Clock& m_clock;
};

}  // namespace velorn::core::kvm::ctl
