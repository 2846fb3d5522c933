#pragma once
// How long the user has left the keyboard and mouse alone. Read on a blocking thread: the X11 reader
// makes a round trip to the display server.

#include <chrono>
#include <optional>

namespace velorn::platform {

class IdleTime {
  public:
    virtual ~IdleTime() = default;
    // Time since the last input; none when this session cannot tell (no X display, Wayland).
    virtual std::optional<std::chrono::milliseconds> idle() const = 0;
};

}  // namespace velorn::platform
