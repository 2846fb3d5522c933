#pragma once
// The XInput 2 devices that raw events name as their source, by name: what tells this process's own
// uinput devices apart from the desktop's.

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <map>
#include <string>

#include "platform/include/input/injector.hpp"

namespace velorn::platform::input {

// Every device of the display, by id.
inline std::map<int, std::string> xi_device_names(Display* display) {
    std::map<int, std::string> out;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) out.emplace(devices[i].deviceid, devices[i].name ? devices[i].name : "");
    if (devices) XIFreeDeviceInfo(devices);
    return out;
}

// The device `source` is one a uinput injector of this process holds: what it sends is a peer's.
inline bool xi_source_own_uinput(const std::map<int, std::string>& names, int source) {
    const auto it = names.find(source);
    return it != names.end() && uinput_own_device(it->second);
}

}  // namespace velorn::platform::input
