#pragma once
// Where a viewer's absolute pointer position lands on this computer: screen n (1 to 255) is the n-th
// monitor this device currently shares with that viewer (the cursor state's list, in the order the
// viewer asked for them), as its rectangle on this desktop. The local monitors are read again when
// the copy is older than 2 s.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/src/kvm/screens.hpp"
#include "platform/include/input/injector.hpp"

namespace velorn::app::link::media::screen {

using ScreenRectResolver = std::function<std::optional<platform::input::Rect>(std::uint8_t screen)>;

// Screen 0, a number past the shared list, an id no local monitor has or an empty rectangle: none.
// The resolver may be called from any thread.
ScreenRectResolver screen_rect_resolver(std::int64_t viewer_device,
                                        std::function<std::vector<core::kvm::ScreenDto>()> local_monitors);

}  // namespace velorn::app::link::media::screen
