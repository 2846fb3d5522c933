// Both commands answer the map status: {"map", "remote", "local", "span", "viewing"}. The set merges
// the page's map into the stored one under the store's lock, then lets a live view follow it.

#include "app/src/link/media/screen/map/map_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/src/kvm/kvm_state.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/link/link_data_dir.hpp"
#include "app/src/link/media/screen/map/map_store.hpp"
#include "app/src/link/media/view/control.hpp"
#include "app/src/link/media/view/registry.hpp"
#include "core/src/kvm/session/screens.hpp"

namespace velorn::app::link::media::screen::map {
namespace {

using boost::asio::awaitable;
using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::Reply;

// Runs on the blocking pool: reads the file and lists this computer's monitors.
CommandResult map_status(const std::filesystem::path& folder, std::int64_t device,
                         const std::shared_ptr<kvm::KvmShared>& kvm) {
    const auto map = screen_map_load(folder, device);
    auto local = nlohmann::ordered_json::array();
    if (kvm) {
        for (const auto& s : kvm->local_monitors()) local.push_back(core::kvm::session::kvm_screen_json(s));
    }
    nlohmann::ordered_json status;
    status["map"] = screen_map_to_json(map);
    status["remote"] = viewer_rows_json(screen_map_row_for_view(map));
    status["local"] = std::move(local);
    status["span"] = {{"state", "supported"}, {"detail", nlohmann::ordered_json::object()}};
    status["viewing"] = view::view_is_active(device);
    return Reply::raw(status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

awaitable<CommandResult> screen_map_get(CommandContext& ctx, std::int64_t device) {
    if (!ctx.from_main()) co_return fail("forbidden");
    auto folder = VL_CO_TRY(link_data_dir(ctx.app()));
    auto kvm = ctx.app().states().get<kvm::KvmShared>();
    // A named job: g++ 12 frees a temporary lambda's captures twice across co_await.
    std::move_only_function<CommandResult()> job = [folder, device, kvm] { return map_status(folder, device, kvm); };
    co_return co_await lib::run_blocking(std::move(job));
}

awaitable<CommandResult> screen_map_set(CommandContext& ctx, std::int64_t device, nlohmann::json value) {
    if (!ctx.from_main()) co_return fail("forbidden");
    auto incoming = screen_map_from_json(value);
    if (!incoming) co_return fail(incoming.error());
    auto folder = VL_CO_TRY(link_data_dir(ctx.app()));
    auto kvm = ctx.app().states().get<kvm::KvmShared>();
    auto merged = std::make_shared<std::optional<ScreenMap>>();
    std::move_only_function<CommandResult()> store = [folder, device, incoming = std::move(*incoming),
                                                      merged]() -> CommandResult {
        auto done = screen_map_update(folder, device, [&incoming](ScreenMap& map) -> Result<bool> {
            VL_TRY(screen_map_validate(incoming, map));
            return true;
        });
        if (!done) return fail(done.error());
        *merged = std::move(*done);
        return Reply();
    };
    auto stored = co_await lib::run_blocking(std::move(store));
    if (!stored) co_return stored;
    view::view_apply_screen_map(device, **merged);
    std::move_only_function<CommandResult()> status = [folder, device, kvm] { return map_status(folder, device, kvm); };
    co_return co_await lib::run_blocking(std::move(status));
}

}  // namespace

void register_screen_map_commands(lib::CommandTable& table) {
    lib::add_async(table, "link_screen_map_get", screen_map_get, arg<std::int64_t>("deviceId"));
    lib::add_async(table, "link_screen_map_set", screen_map_set, arg<std::int64_t>("deviceId"),
                   arg<nlohmann::json>("map"));
}

}  // namespace velorn::app::link::media::screen::map
