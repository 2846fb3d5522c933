#pragma once
// The names of the uinput devices this process's injectors hold, one entry per device: what
// uinput_own_device matches a display's device names against.

#include <string>

namespace velorn::platform::input {

// Counts one device of this name as held, from before it exists; release drops one such entry.
void uinput_own_name_hold(const std::string& name);
void uinput_own_name_release(const std::string& name);

}  // namespace velorn::platform::input
