#include "app/src/link/fs_commands.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <system_error>

#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/link/link_dialogs.hpp"
#include "app/src/transfer/common/shell_dialogs.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/link/chan/fs/request.hpp"
#include "core/src/link/drive/drive_share.hpp"

namespace velorn::app::link {
namespace {

using boost::asio::awaitable;
using lib::CommandContext;
using lib::CommandResult;
namespace fsch = core::link::chan::fs;

CommandResult to_reply(std::expected<lib::ReplyJson, std::string> r) {
    if (!r) return fail(Error::message(std::move(r.error())));
    return lib::Reply(*r);
}

// The download folder when one is set and exists as a folder.
std::optional<std::filesystem::path> download_dir() {
    auto host = core::ctx::core_host();
    if (!host) return std::nullopt;
    auto dir = host->env_download_dir();
    std::error_code ec;
    if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

CommandResult fs_body(std::shared_ptr<platform::Dialogs> dialogs, std::int64_t device_id, const nlohmann::json& req) {
    const auto downloads = download_dir();
    std::optional<std::vector<std::filesystem::path>> files;
    if (req.is_object() && req.value("op", nlohmann::json()) == "upload") {
        // The files to upload are the ones the user picks now; dismissing the dialog sends nothing.
        files = ask_files_to_send(*dialogs, false);
        if (!files) return fail(Error::message("cancelled"));
        if (files->empty()) return lib::Reply(lib::ReplyJson{{"xfers", lib::ReplyJson::array()}});
    }
    const fsch::RiskyPrompt risky = [dialogs, downloads](const std::string& name) {
        return ask_risky_download_target(*dialogs, name, downloads);
    };
    return to_reply(fsch::fs_request(device_id, req, downloads, std::move(files), risky));
}

// Plain functions, not coroutines: g++ 12 miscompiles lambdas with moved captures made inside one.
awaitable<CommandResult> link_fs(CommandContext& ctx, std::int64_t device_id, nlohmann::json req) {
    auto dialogs = std::make_shared<transfer::common::ShellDialogs>(ctx.app().dialogs());
    return lib::run_blocking([dialogs, device_id, req = std::move(req)]() -> CommandResult {
        return fs_body(dialogs, device_id, req);
    });
}

CommandResult drives_body(std::optional<std::int64_t> device_id, const nlohmann::json& action) {
    return to_reply(core::link::drive::link_drives_action(core::link::drive::default_drive_share_env(), device_id, action));
}

awaitable<CommandResult> link_drives(CommandContext&, std::optional<std::int64_t> device_id,
                                     std::optional<nlohmann::json> action) {
    return lib::run_blocking([device_id, action = action.value_or(nullptr)]() -> CommandResult {
        return drives_body(device_id, action);
    });
}

}  // namespace

void register_fs_commands(lib::CommandTable& table) {
    lib::add_async(table, "link_fs", link_fs, lib::arg<std::int64_t>("deviceId"), lib::arg<nlohmann::json>("req"));
    lib::add_async(table, "link_drives", link_drives, lib::arg<std::optional<std::int64_t>>("deviceId"),
                   lib::arg<std::optional<nlohmann::json>>("action"));
}

}  // namespace velorn::app::link
