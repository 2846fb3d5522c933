#include "app/src/ext/sync_files/commands.hpp"

#include "app/src/ext/sync_files/ops.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "core/src/net/service_http.hpp"

namespace velorn::app::ext::sync_files {
namespace {

using lib::CommandContext;
using lib::CommandResult;

CommandResult sync_rejection(const SyncError& e) { return fail(lib::json_rejection(e.to_json().dump())); }

CommandResult open_blocking(ExtState& ext, SyncHandleTable& table, const std::string& label,
                            const nlohmann::json& raw) {
    auto args = open_args_from_json(raw);
    if (!args)
        return fail(Error::message("invalid args `args` for command `ext_sync_open`: " + args.error().detail));
    auto client = core::net::service_http_client();
    if (!client) return sync_rejection({"network", client.error().text(), std::nullopt});
    SyncFiles sf{ext, table, SyncNet{**client}};
    auto opened = ext_sync_open(sf, label, *args);
    if (!opened) return sync_rejection(opened.error());
    return lib::ReplyJson(std::move(*opened));
}

boost::asio::awaitable<CommandResult> open_command(CommandContext& ctx, const nlohmann::json& args,
                                                   const std::shared_ptr<ExtState>& ext,
                                                   const std::shared_ptr<SyncHandleTable>& table) {
    return lib::run_blocking([ext, table, label = ctx.window_label(), args] {
        return open_blocking(*ext, *table, label, args);
    });
}

CommandResult close_command(CommandContext&, const std::string& handle, const std::shared_ptr<SyncHandleTable>& table) {
    ext_sync_close(*table, handle);
    return lib::ReplyJson(nullptr);
}

}  // namespace

void sync_files_setup(lib::App& app) {
    app.states().manage(std::make_shared<SyncHandleTable>(SystemClock::instance()));
}

void register_ext_sync_commands(lib::CommandTable& t) {
    const auto table = lib::state<SyncHandleTable>("syncHandles");
    lib::add_async(t, "ext_sync_open", open_command, lib::arg<nlohmann::json>("args"), lib::state<ExtState>("ext"),
                   table);
    lib::add_sync(t, "ext_sync_close", close_command, lib::arg<std::string>("handle"), table);
}

}  // namespace velorn::app::ext::sync_files
