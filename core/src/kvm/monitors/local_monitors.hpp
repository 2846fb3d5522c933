#pragma once
// This computer's monitors as the keyboard-and-mouse sharing lists them: ids unique within the list
// and stable for the same display on the same connector, rectangles checked, mirrors listed once,
// ordered left to right, then top to bottom. The controller, the commands and the registration all
// read this one list (its JSON form is the ScreenDto's).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/kvm/session/screens.hpp"
#include "platform/include/screen/screen_capture.hpp"

namespace velorn::core::kvm::monitors {

using LocalMonitor = kvm::session::ScreenDto;

// A monitor as the system reports it, before the list is normalised and ids are given.
struct RawMonitor {
    std::string stable_id;  // empty when the system has none
    std::optional<std::string> name;
    std::int64_t x = 0, y = 0, w = 0, h = 0;
    std::optional<double> scale;
};

// Control characters (below 32, 127 to 159) removed, white space trimmed, at most 56 characters.
std::string monitor_label_clean(std::string_view label);
// Sizes outside 1..99,999 dropped, a rectangle equal to an earlier one dropped, stable sort by x, y.
std::vector<RawMonitor> monitor_list_normalize(std::vector<RawMonitor> monitors);
// The final list: each id from the stable id, else the name, else "WxH"; all digits get "m" in front,
// a repeated id "#2", "#3" and so on after it.
std::vector<LocalMonitor> monitor_list_ids(const std::vector<RawMonitor>& normalized);

// The list from the screen system (none or failing: the fallback's list, e.g. the desktop shell's;
// without one an empty list). Never fails.
std::vector<LocalMonitor> kvm_local_monitors(const platform::screen::ScreenSystem* screens,
                                             const std::function<std::vector<RawMonitor>()>& fallback = {});

// What the controller reads the monitors through.
class LocalMonitorSource {
public:
    virtual ~LocalMonitorSource() = default;
    virtual std::vector<LocalMonitor> local_monitors() = 0;
};

// Over the screen system; the list is read afresh on every call.
std::unique_ptr<LocalMonitorSource> screen_monitor_source(std::shared_ptr<platform::screen::ScreenSystem> screens);

}  // namespace velorn::core::kvm::monitors
