#include "app/src/link/files_commands.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/clipsync/remote_paste.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/link/link_dialogs.hpp"
#include "app/src/pathguard/path_guard.hpp"
#include "app/src/transfer/common/shell_dialogs.hpp"
#include "core/src/fs/link_free_open.hpp"
#include "core/src/link/chan/files/files_channel.hpp"

namespace velorn::app::link {
namespace {

using boost::asio::awaitable;
using lib::CommandContext;
using lib::CommandResult;
namespace files = core::link::chan::files;

Error forbidden() { return Error::message("forbidden"); }

CommandResult offer_body(lib::App& app, std::int64_t device_id, const std::optional<std::vector<std::string>>& paths) {
    std::vector<files::OfferItem> list;
    if (!paths) {
        // The user picks what to send; dismissing the dialog offers nothing.
        transfer::common::ShellDialogs dialogs(app.dialogs());
        auto chosen = ask_files_to_send(dialogs, true);
        if (!chosen) return fail(Error::message("files_failed"));
        if (chosen->empty()) return lib::Reply(lib::ReplyJson(nullptr));
        for (auto& p : *chosen) list.push_back({p, p, nullptr});
    } else {
        // Paths named by the page go out only when the user granted them (a dialog, a drop), read
        // through what the guard holds: a folder of the path swapped for a link cannot change what
        // goes out.
        for (const auto& p : *paths) {
            if (!std::filesystem::path(p).is_absolute()) return fail(Error::message("files_unreadable"));
            auto held = pathguard::pathguard_hold(app, p);
            if (!held && held.error().os_errno != 0) return fail(Error::message("files_unreadable"));
            if (!held) return fail(forbidden());
            auto hold = std::make_shared<const core::fs::UniqueFd>(std::move(held->fd));
            list.push_back({core::fs::held_name(hold->get()), held->canonical, hold, held->canonical});
        }
    }
    auto offered = files::files_offer_items(device_id, list);
    if (!offered) return fail(Error::message(offered.error()));
    return lib::Reply(lib::ReplyJson{{"offerId", *offered}});
}

awaitable<CommandResult> link_files_offer(CommandContext& ctx, std::int64_t device_id,
                                          std::optional<std::vector<std::string>> paths) {
    // A plain function, not a coroutine: g++ 12 miscompiles lambdas with moved captures made inside one.
    if (!ctx.from_main()) return lib::run_blocking([]() -> CommandResult { return fail(forbidden()); });
    return lib::run_blocking([&app = ctx.app(), device_id, paths = std::move(paths)]() -> CommandResult {
        return offer_body(app, device_id, paths);
    });
}

awaitable<CommandResult> link_transfer_start(CommandContext& ctx, std::int64_t device_id, std::uint32_t offer_id) {
    if (!ctx.from_main()) return lib::run_blocking([]() -> CommandResult { return fail(forbidden()); });
    return lib::run_blocking([&app = ctx.app(), device_id, offer_id]() -> CommandResult {
        if (auto err = clipsync::remote_paste_start(app, device_id, offer_id)) return fail(Error::message(*err));
        return lib::Reply(lib::ReplyJson(nullptr));
    });
}

awaitable<CommandResult> link_transfer_cancel(CommandContext& ctx, std::int64_t device_id, std::uint32_t offer_id,
                                              std::optional<std::string> dir) {
    if (!ctx.from_main()) co_return fail(forbidden());
    files::files_cancel(device_id, offer_id, dir);
    co_return lib::Reply(lib::ReplyJson(nullptr));
}

CommandResult link_transfers(CommandContext& ctx) {
    if (!ctx.from_main()) return fail(forbidden());
    auto list = nlohmann::ordered_json::array();
    for (const auto& r : files::files_transfers_list()) list.push_back(files::transfer_json(r));
    return lib::Reply(list);
}

}  // namespace

void register_files_commands(lib::CommandTable& table) {
    lib::add_async(table, "link_files_offer", link_files_offer, lib::arg<std::int64_t>("deviceId"),
                   lib::arg<std::optional<std::vector<std::string>>>("paths"));
    lib::add_async(table, "link_transfer_start", link_transfer_start, lib::arg<std::int64_t>("deviceId"),
                   lib::arg<std::uint32_t>("offerId"));
    lib::add_async(table, "link_transfer_cancel", link_transfer_cancel, lib::arg<std::int64_t>("deviceId"),
                   lib::arg<std::uint32_t>("offerId"), lib::arg<std::optional<std::string>>("dir"));
    lib::add_sync(table, "link_transfers", link_transfers);
}

}  // namespace velorn::app::link
