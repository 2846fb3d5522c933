#include "app/src/link/media/scenes/start.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/lib/app.hpp"
#include "app/src/link/media/scenes/apply.hpp"
#include "app/src/link/media/scenes/device_task.hpp"
#include "app/src/link/media/scenes/tasks.hpp"
#include "app/src/link/media/scenes/state.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/caps_registry/registry.hpp"

namespace velorn::app::link::media::scenes {
namespace {

// A peer's published capabilities changed: the scene device tasks that wait look again.
class ScenesWakeListener final : public core::link::caps_registry::PeerChangeListener {
  public:
    void peer_changed(std::int64_t) override { scenes_wake_raise(); }
};

}  // namespace

void scenes_start(lib::App& app) {
    scenes_tasks().reopen();
    scenes_state_reset();
    if (!core::link::caps_registry::caps_peer_listener()) {
        core::link::caps_registry::caps_set_peer_listener(std::make_shared<ScenesWakeListener>());
    }
    core::ctx::spawn_on(app.runtime(), scenes_startup_task(app));
}

// The device tasks waiting for a capability change end at the stop too.
void scenes_stop() { scenes_tasks().stop(scenes_wake_raise); }

}  // namespace velorn::app::link::media::scenes
