#pragma once
// Where a viewer's absolute pointer positions may land on this computer: the monitors this device
// currently shares with that viewer (the cursor state's list, in the order the viewer asked for them:
// its screen n is entry n - 1), each as its rectangle on this desktop. The local monitors are read
// again when the copy is older than 2 s.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/src/kvm/session/screens.hpp"
#include "core/src/kvm/inject/inject_state.hpp"

namespace velorn::app::link::media::screen {

using ShownScreensResolver = std::function<core::kvm::inject::ShownScreens()>;

// None while the viewer has no screen channel here (it views nothing); a shared monitor that no
// local monitor has, or whose rectangle is empty, has no rectangle. May be called from any thread.
ShownScreensResolver shown_screens_resolver(std::int64_t viewer_device,
                                            std::function<std::vector<core::kvm::session::ScreenDto>()> local_monitors);

}  // namespace velorn::app::link::media::screen
