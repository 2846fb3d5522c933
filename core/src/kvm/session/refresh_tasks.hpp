#pragma once
// The controller's refreshes: the service's device list fetched again a moment after it was asked for,
// and this device's screen layout reloaded at most every 3 seconds. Each waits on the given clock and
// hands its outcome back; the controller posts it as its event.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "core/src/base/clock.hpp"
#include "core/src/base/error.hpp"
#include "core/src/kvm/session/api.hpp"

namespace velorn::core::kvm::session {

inline constexpr std::chrono::milliseconds k_devices_refresh_delay{1500};
inline constexpr std::chrono::seconds k_layout_reload_spacing{3};

// `delay` after the call: the device list fetched and handed to `store`; true when it was stored (false without a
// client or when the request failed, the stored list left as it was).
boost::asio::awaitable<bool> kvm_devices_refresh_task(std::function<Result<KvmApiClient>()> client,
                                                      std::function<void(std::vector<nlohmann::json>)> store,
                                                      const Clock& clock, std::chrono::milliseconds delay);

// `delay` after the call: the layout `load` gives with the client; none without a client or when it failed.
boost::asio::awaitable<std::optional<nlohmann::json>> kvm_layout_reload_task(
    std::function<Result<KvmApiClient>()> client,
    std::function<boost::asio::awaitable<Result<nlohmann::json>>(KvmApiClient)> load, const Clock& clock,
    std::chrono::milliseconds delay);

// The wait before a reload: 3 s less the time since the last one finished; none when 3 s have passed or
// there was none; the whole 3 s when that instant lies in the future.
std::chrono::milliseconds kvm_layout_reload_delay(std::optional<std::chrono::steady_clock::time_point> last_finished,
                                                  std::chrono::steady_clock::time_point now);

}  // namespace velorn::core::kvm::session
