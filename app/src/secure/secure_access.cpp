#include "app/src/secure/secure_access.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/sync/state.hpp"

namespace velorn::app::secure {

std::optional<std::int64_t> sync_device_id(lib::App& app) {
    auto sync = app.states().get<core::sync::SyncState>();
    if (!sync) return std::nullopt;
    return sync->with([](core::sync::SyncRecord& r) { return r.config.device_id; });
}

core::secure::DeviceKeyStore device_keys(lib::App& app) {
    if (auto keys = app.states().get<SecureDeviceKeys>()) {
        return core::secure::DeviceKeyStore(
            {.data_dir = app.dirs().data, .entries = keys->entries, .moved = keys->moved});
    }
    // The application's secret store joins here once it is registered.
    return core::secure::DeviceKeyStore({.data_dir = app.dirs().data});
}

boost::asio::awaitable<void> after_sweep(lib::App& app) {
    auto sweep = app.states().get<SecureSweep>();
    if (!sweep) co_return;
    co_await core::ctx::async_join(sweep->done, boost::asio::use_awaitable);
}

boost::asio::awaitable<Result<>> secure_confirm(lib::App& app, std::string action, std::string detail) {
    auto hook = app.states().get<SecureConfirmHook>();
    if (!hook || !hook->ask) co_return fail(Error::message("cancelled"));
    auto pending = hook->ask(app, std::move(action), std::move(detail));
    auto joined = co_await core::ctx::async_join(std::move(pending), boost::asio::use_awaitable);
    if (!joined || !*joined) co_return fail(Error::message("cancelled"));
    co_return Result<>{};
}

}  // namespace velorn::app::secure
