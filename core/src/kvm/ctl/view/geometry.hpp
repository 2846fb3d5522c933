#pragma once
// A view window's geometry and the pure rules around it: the peer's screen records read from the
// service's device list, the rectangles a view of one screen uses, the pointer's place over the window
// mapped into the peer's desktop, and which input-channel messages a view window may send.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/kvm/ctl/layout.hpp"
#include "core/src/kvm/input/input_msg.hpp"

namespace velorn::core::kvm::ctl::view {

struct ViewRect {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const ViewRect&) const = default;
};

// The view window here (stored as given), the peer screen it shows and the bounding box of all the
// peer's screens (both in the peer's desktop pixels).
struct ViewGeometry {
    ViewRect window, screen, span;
    bool operator==(const ViewGeometry&) const = default;
};

// A view that waits for its session to be ready.
struct PendingView {
    std::int64_t device = 0;
    ViewGeometry geometry;
};

// The geometry of a view of `device` (its first record in the list) showing `monitor` (the first screen
// when none matches) in `window`; a device without known screens gives zero screen and span rectangles.
ViewGeometry kvm_view_geometry(const std::vector<nlohmann::json>& devices, std::int64_t device,
                               const std::string& monitor, ViewRect window);

bool kvm_view_inside(const ViewRect& r, std::int32_t x, std::int32_t y);

// The absolute position (0..65535 on both axes over the peer's desktop) of the local point (x, y)
// over the view window; points outside the window land on its nearest edge.
kvm::input::Abs kvm_view_abs(const ViewGeometry& g, std::int32_t x, std::int32_t y);

// The point an Enter of a view carries: the centre of the shown screen.
kvm::input::Point kvm_view_centre(const ViewRect& screen);

// The most messages of a view window that go in one batch.
inline constexpr std::size_t k_view_batch_messages = 512;

// What a view window may send: positions, buttons, wheel, keys, modifiers and text, in order.
std::vector<kvm::input::InputMsg> kvm_view_input_keep(std::vector<kvm::input::InputMsg> msgs);

}  // namespace velorn::core::kvm::ctl::view
