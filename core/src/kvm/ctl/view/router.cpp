// The capture router's pointer while a view window's input is captured here: positions over the window
// go to the target mapped onto the shown screen; buttons and the wheel count only over the window.

#include "core/src/kvm/ctl/router.hpp"

namespace velorn::core::kvm::ctl {

bool CaptureRouter::view_pointer(RouteState& r, const PointerEvent& e, Pending& pending) {
    namespace in = kvm::input;
    const view::ViewGeometry& g = *r.view;
    const auto over_window = [&] {
        return r.view_last && view::kvm_view_inside(g.window, r.view_last->first, r.view_last->second);
    };
    switch (e.kind) {
        case PointerEvent::Kind::motion:
            r.view_last = std::pair{e.x, e.y};
            if (view::kvm_view_inside(g.window, e.x, e.y) || r.view_buttons != 0) {
                r.last_input = m_clock.now();
                pending.push({Action::Kind::send, view::kvm_view_abs(g, e.x, e.y)});
            }
            return false;  // the local pointer keeps moving over the window
        case PointerEvent::Kind::button: {
            const std::uint8_t n = e.button == 0 ? 1 : e.button;
            const std::uint8_t bit = n <= 8 ? static_cast<std::uint8_t>(1U << (n - 1)) : 0;
            if (e.down) {
                if (bit == 0 || !over_window()) return false;
                r.view_buttons |= bit;
            } else {
                if (bit == 0 || !(r.view_buttons & bit)) return false;
                r.view_buttons &= static_cast<std::uint8_t>(~bit);
            }
            r.last_input = m_clock.now();
            pending.push({Action::Kind::send, in::Button{n, e.down}});
            return true;
        }
        case PointerEvent::Kind::wheel:
            if (!over_window()) return false;
            r.last_input = m_clock.now();
            pending.push({Action::Kind::send, in::Wheel{sat16(e.dx), sat16(e.dy)}});
            return true;
    }
    return false;
}

}  // namespace velorn::core::kvm::ctl
