#pragma once
// The idle time from the X server's MIT-SCREEN-SAVER extension, on a display connection opened for
// each read (reads are two seconds apart at most once, so no connection is kept).

#include <string>

#include "platform/include/idle_time.hpp"

namespace velorn::platform {

class X11IdleTime final : public IdleTime {
  public:
    // `display`: the X display name; empty means $DISPLAY.
    explicit X11IdleTime(std::string display = {}) : m_display(std::move(display)) {}
    std::optional<std::chrono::milliseconds> idle() const override;

  private:
    std::string m_display;
};

}  // namespace velorn::platform
