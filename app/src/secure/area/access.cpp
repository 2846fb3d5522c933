#include "app/src/secure/area/access.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/secure/secrets/secrets_state.hpp"
#include "core/src/sync/state.hpp"

namespace velorn::app::secure::area {

std::optional<std::int64_t> sync_device_id(lib::App& app) {
    auto sync = app.states().get<core::sync::SyncState>();
    if (!sync) return std::nullopt;
    return sync->with([](core::sync::SyncRecord& r) { return r.config.device_id; });
}

core::secure::area::DeviceKeyStore device_keys(lib::App& app) {
    if (auto keys = app.states().get<SecureDeviceKeys>()) {
        return core::secure::area::DeviceKeyStore(
            {.data_dir = app.dirs().data, .entries = keys->entries, .moved = keys->moved});
    }
    auto secrets = app.states().get<secure::secrets::SecretsState>();
    if (!secrets) return core::secure::area::DeviceKeyStore({.data_dir = app.dirs().data});
    return core::secure::area::DeviceKeyStore(
        {.data_dir = app.dirs().data,
         .entries = secrets->entries(),
         .moved = [secrets](const core::secure::area::DeviceKeyDescriptor& desc, std::chrono::seconds wait) {
             return secrets->gate().secret_read(secrets->data_dir(), desc, wait) ==
                    core::secret_store::MigrationStatus::Ready;
         },
         .deleted = [secrets](const core::secure::area::DeviceKeyDescriptor& desc) {
             secrets->gate().secret_deleted(secrets->data_dir(), desc);
         }});
}

boost::asio::awaitable<void> after_sweep(lib::App& app) {
    auto sweep = app.states().get<SecureSweep>();
    if (!sweep) co_return;
    co_await core::ctx::async_join(sweep->done, boost::asio::use_awaitable);
}

}  // namespace velorn::app::secure::area
