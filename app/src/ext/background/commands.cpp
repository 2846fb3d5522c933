#include "app/src/ext/background/commands.hpp"

#include "app/src/ext/background/events.hpp"
#include "app/src/ext/background/manager.hpp"
#include "app/src/ext/bridge/frames.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"

namespace velorn::app::ext {
namespace {

using lib::CommandContext;
using lib::CommandResult;

CommandResult event_command(CommandContext& ctx, const std::string& name,
                            const std::optional<nlohmann::ordered_json>& payload,
                            const std::optional<std::string>& ext_id) {
    if (auto sent = ext_event_run(ctx.app(), ctx.window_label(), name, payload.value_or(nullptr), ext_id); !sent)
        return std::unexpected(std::move(sent.error()));
    return lib::ReplyJson(nullptr);
}

CommandResult set_max_command(CommandContext& ctx, std::uint32_t max) {
    auto bg = ctx.app().states().get<BgManagerState>();
    if (bg && ext_bg_set_max(*bg, max)) ext_bg_reconcile(ctx.app());
    return lib::ReplyJson(nullptr);
}

CommandResult status_command(CommandContext& ctx) { return lib::ReplyJson(ext_bg_status_json(ctx.app())); }

// A page of the extension was opened: it may now run in the background.
CommandResult opened_command(CommandContext& ctx, const std::string& ext_id) {
    if (!ext_window_allowed(ctx.window_label(), ext_id)) return lib::ReplyJson(nullptr);
    auto ext = ctx.app().states().get<ExtState>();
    if (!ext) return lib::ReplyJson(nullptr);
    bool added = false;
    {
        std::lock_guard lock(ext->mutex);
        auto rec = ext->registry.find(ext_id);
        if (rec != ext->registry.end() && rec->second.copy_of) return lib::ReplyJson(nullptr);
        ext->opened_at[ext_id] = ctx.app().clock().unix_millis();
        added = ext->opened.insert(ext_id).second;
    }
    if (added) ext_bg_reconcile(ctx.app());
    return lib::ReplyJson(nullptr);
}

}  // namespace

void register_ext_background_commands(lib::CommandTable& t) {
    lib::add_sync(t, "ext_event", event_command, lib::arg<std::string>("name"),
                  lib::arg<std::optional<nlohmann::ordered_json>>("payload"),
                  lib::arg<std::optional<std::string>>("extId"));
    lib::add_sync(t, "ext_set_bg_max", set_max_command, lib::arg<std::uint32_t>("max"));
    lib::add_sync(t, "ext_bg_status", status_command);
    lib::add_sync(t, "ext_opened", opened_command, lib::arg<std::string>("extId"));
}

}  // namespace velorn::app::ext
