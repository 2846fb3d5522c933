#pragma once
// What the Secure Area commands reach through the application: the state, this computer's sync
// device id, the device-key store and blocking jobs awaited from a task.

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/src/lib/app.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/secret_store/entries.hpp"
#include "core/src/secure/area/device_record.hpp"
#include "core/src/secure/area/secure_state.hpp"

namespace velorn::app::secure::area {

// Where this computer's device key lives when a test keeps its own: the entries and the gate that waits
// for an entry's move out of the legacy key store. Without it the application's secret store
// (`secure::secrets::SecretsState`) serves.
struct SecureDeviceKeys {
    std::shared_ptr<core::secret_store::SecretEntries> entries;
    std::function<bool(const core::secure::area::DeviceKeyDescriptor&, std::chrono::seconds)> moved;
};

// Completes once the start-up sweep of leftover temporary files has run.
struct SecureSweep {
    core::ctx::Pending<bool> done;
};
// Waits for the sweep (at once when none was started).
boost::asio::awaitable<void> after_sweep(lib::App& app);

// The registered sync device id of this computer, read under the sync record's lock.
std::optional<std::int64_t> sync_device_id(lib::App& app);
core::secure::area::DeviceKeyStore device_keys(lib::App& app);

// Runs `job` on the blocking pool and awaits it; a job that threw gives the pool's failure text.
template <class T, class F>
boost::asio::awaitable<Result<T>> on_blocking(F job) {
    auto pending = core::ctx::core_spawn_blocking(std::move(job));
    auto joined = co_await core::ctx::async_join(std::move(pending), boost::asio::use_awaitable);
    if (!joined) co_return fail(Error::message(joined.error().what));
    co_return std::move(*joined);
}


}  // namespace velorn::app::secure::area
