#pragma once
// Applying a scene: one at a time under the apply lock, the viewer windows the new scene does not use
// cleared, the devices it no longer shows released (views detached, scene input ended), the shown
// devices' views started or reused, one viewer window per assigned local monitor, views sized, and
// the front end and the KVM side told. Also the start-up task, the delayed release of a device, the
// `link:scenes` event and the emergency stop's reset.

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/src/ctx/async_wait.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::link::media::scenes {

inline constexpr auto k_scene_release_after = std::chrono::seconds(10);
inline constexpr auto k_scene_release_due = std::chrono::milliseconds(9950);

// The lock every apply and the re-apply of a saved configuration hold.
core::ctx::AsyncMutex& scenes_apply_lock();

// The local monitors' ids as the screen system lists them now (empty when it cannot), read on the
// blocking pool.
boost::asio::awaitable<std::vector<std::string>> scenes_monitor_ids_off_thread();

boost::asio::awaitable<std::expected<void, std::string>> scene_apply(lib::App& app, std::uint32_t id);
// In the background: a failure is logged and sent as {"error", "scene"} on `link:scenes`.
void scenes_spawn_apply(lib::App& app, std::uint32_t id);

// At link services start: scene 1 active, `last` back to 1 (written after the lock is released),
// the hotkeys registered.
boost::asio::awaitable<void> scenes_startup_task(lib::App& app);

// Why this device cannot show remote screens: "not_in_build", "disabled_by_user" or the reason code.
std::optional<std::string> scene_view_blocked_reason();

// The device released now when no scene uses it (its view stopped); later (10 s) while prewarming.
void scene_release_device(std::int64_t device);
void scene_release_later(lib::App& app, std::int64_t device);
// The view sized to the largest local monitors that show the device.
void scene_view_fit(lib::App& app, std::int64_t device);

// The state form of `link:scenes` to every window.
void scenes_emit_state(lib::App& app);
// Tells the KVM side the scenes changed (its device list is refreshed).
void scenes_signal_kvm(lib::App& app);

// The emergency stop's part: scene 1 active, no device held, no scene input; then the state event.
void scenes_emergency_reset(lib::App& app);

}  // namespace velorn::app::link::media::scenes
