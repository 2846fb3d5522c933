#include "app/src/link/media/view/commands.hpp"

#include <nlohmann/json.hpp>

#include "app/src/kvm/view_capture.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/link/media/scenes/state.hpp"
#include "app/src/link/media/view/input_handover.hpp"
#include "app/src/link/media/view/capture_command.hpp"
#include "app/src/link/media/view/control.hpp"
#include "app/src/link/media/view/fullscreen.hpp"
#include "app/src/link/media/view/start.hpp"
#include "app/src/link/media/view/input.hpp"
#include "app/src/link/media/view/registry.hpp"
#include "app/src/link/media/view/stop.hpp"

namespace velorn::app::link::media::view {
namespace {

using boost::asio::awaitable;
using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::Reply;

awaitable<CommandResult> view_stop_command(CommandContext& ctx, std::int64_t device) {
    if (!ctx.from_main()) co_return fail("forbidden");
    // A view the scenes hold is theirs to stop.
    if (scenes::scenes_holds_device(device)) co_return Reply();
    if (auto session = view_registry_get(device)) {
        // Input handed to the local capture is taken back before the view goes.
        if (view_input_is_off(*session)) {
            view_capture_release_set(*session, nullptr);
            (void)co_await kvm::kvm_capture_for_view(ctx.app().states().get<kvm::KvmShared>(), device, std::nullopt, {});
        }
        view_stop(*session, std::nullopt);
    }
    co_return Reply();
}

// The events are read here rather than by the argument layer: their errors are the reader's texts.
CommandResult view_input_command(CommandContext& ctx, std::int64_t device, const nlohmann::json& value) {
    if (!ctx.from_main()) return fail("forbidden");
    auto events = input_events_from_json(value);
    if (!events) return fail(Error::message(events.error()));
    if (events->size() > k_max_input_events) return fail("too_many");
    auto session = view_registry_get(device);
    if (!session) return fail("not_viewing");
    auto sent = view_forward_input(*session, *events);
    if (!sent) return fail(sent.error());
    return Reply();
}

CommandResult view_size_command(CommandContext& ctx, std::int64_t device, std::uint32_t w, std::uint32_t h) {
    if (!ctx.from_main()) return fail("forbidden");
    if (scenes::scenes_holds_device(device)) return Reply();
    view_set_size(device, std::min<std::uint32_t>(w, 16'384), std::min<std::uint32_t>(h, 16'384));
    return Reply();
}

// No key grab on this platform: the answer says so whatever is asked.
awaitable<CommandResult> view_keys_grab_command(CommandContext& ctx, bool) {
    if (!ctx.from_main() && !ctx.window_label().starts_with("scene-")) co_return fail("forbidden");
    co_return Reply(lib::ReplyJson("unsupported"));
}

}  // namespace

void register_view_commands(lib::CommandTable& table) {
    lib::add_async(table, "link_view_stop", view_stop_command, arg<std::int64_t>("deviceId"));
    lib::add_sync(table, "link_view_input", view_input_command, arg<std::int64_t>("deviceId"),
                  arg<nlohmann::json>("events"));
    lib::add_sync(table, "link_view_size", view_size_command, arg<std::int64_t>("deviceId"), arg<std::uint32_t>("w"),
                  arg<std::uint32_t>("h"));
    lib::add_async(table, "link_view_keys_grab", view_keys_grab_command, arg<bool>("on"));
    register_fullscreen_command(table);
    register_view_start_command(table);
    register_view_capture_command(table);
}

}  // namespace velorn::app::link::media::view
