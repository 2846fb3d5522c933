#pragma once
// The desktop's screen saver, asked to stay off while something on the screen must stay in sight: each
// inhibition answers a cookie that gives it back. Both calls block until the screen saver answered or
// the call's time ran out; one caller at a time.

#include <cstdint>
#include <string>

#include "core/src/base/error.hpp"

namespace velorn::platform {

class ScreenSaver {
  public:
    virtual ~ScreenSaver() = default;
    // Errors: "unavailable" (no session bus, or no screen saver on it), "timeout" (no answer in time),
    // "refused" (the screen saver answered with an error).
    virtual Result<std::uint32_t> inhibit(const std::string& reason) = 0;
    virtual Result<> uninhibit(std::uint32_t cookie) = 0;
};

}  // namespace velorn::platform
