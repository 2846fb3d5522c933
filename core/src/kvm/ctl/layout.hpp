#pragma once
// The user's arrangement of the linked computers on one layout plane: the layout value read from its
// JSON form, the order of the placed devices and the placement of one device's screens in its box.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/include/input/injector.hpp"

namespace velorn::core::kvm::ctl {

struct MonitorLayout {
    std::optional<double> x, y;
    bool include = true;
};

struct DeviceLayout {
    std::int64_t x = 0, y = 0, w = 1, h = 1;
    std::map<std::string, MonitorLayout> monitors;
    bool split = false;
    bool remote = false;
};

// Keyed by the device id's decimal text as the document spelt it; one entry per device.
using LayoutTable = std::map<std::string, DeviceLayout>;

// One screen of a device in its own desktop pixels.
struct DeviceScreen {
    std::string id;
    std::int32_t x = 0, y = 0, w = 0, h = 0;
};

// The injector's rectangle, so that the edge helpers take the same lists.
using PixelRect = platform::input::Rect;
struct PlaneRect {
    double x = 0, y = 0, w = 0, h = 0;
    bool operator==(const PlaneRect&) const = default;
};

// A device's screens placed on the layout plane.
struct DeviceGeometry {
    std::vector<PixelRect> screens;
    std::vector<PlaneRect> rects;
    std::vector<bool> include;
    PixelRect bounds;  // the pixel bounding box of `screens`
    std::int64_t box_x = 0, box_y = 0, box_w = 1, box_h = 1;
};

inline constexpr std::size_t k_layout_max_devices = 64;
inline constexpr std::size_t k_layout_max_monitors = 16;

// A signed 64-bit decimal id: optional "+" or "-", digits only, no overflow.
std::optional<std::int64_t> kvm_layout_parse_id(const std::string& key);

// What does not satisfy the rules is left out. Keys naming one device in several spellings ("7",
// "+7", "007") count once: the first in the document.
// "The first" is in document order when the value keeps it (ordered_json), else in key order.
LayoutTable kvm_layout_json_read(const nlohmann::ordered_json& layout);
LayoutTable kvm_layout_json_read(const nlohmann::json& layout);

// The placed devices left to right, then top to bottom, then by id.
std::vector<std::int64_t> kvm_layout_device_order(const LayoutTable& table);

// The entry of a device, whichever spelling of its id the table holds.
const DeviceLayout* kvm_layout_find(const LayoutTable& table, std::int64_t device);

// The bounding box of screens, in 64 bits so that no sum overflows: left, top, right and bottom edges
// (exclusive). An empty list gives the extremes the other way round.
struct ScreensBox {
    std::int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
};
ScreensBox kvm_screens_box(const std::vector<DeviceScreen>& screens);

DeviceGeometry kvm_place_screens(const DeviceLayout& layout, const std::vector<DeviceScreen>& screens);

// The centre of the largest included screen (the later one on equal areas), in the device's pixels.
std::optional<std::pair<std::int32_t, std::int32_t>> kvm_geometry_centre(const DeviceGeometry& geometry);

}  // namespace velorn::core::kvm::ctl
