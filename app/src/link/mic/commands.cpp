#include "app/src/link/mic/commands.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "app/src/lib/command_register.hpp"
#include "app/src/link/mic/controller.hpp"

namespace velorn::app::link::mic {

namespace {

using boost::asio::awaitable;
using lib::CommandContext;
using lib::CommandResult;

struct MicCfgArg {
    MicSetReq req;
    static std::expected<MicCfgArg, std::string> from_arg(const nlohmann::json& v) {
        auto req = mic_set_req_from_value(v);
        if (!req) return std::unexpected(req.error().text());
        return MicCfgArg{std::move(*req)};
    }
};

awaitable<CommandResult> link_mic_get(CommandContext&) {
    auto ctl = mic_ctl_get();
    if (!ctl) co_return fail(Error::message("not_in_build"));
    std::move_only_function<CommandResult()> job = [ctl]() -> CommandResult {
        const auto settings = mic_settings_get(*ctl);
        return lib::Reply::raw(mic_status_to_json(settings, mic_status_snapshot(*ctl)));
    };
    auto blocking = lib::run_blocking(std::move(job));
    co_return co_await std::move(blocking);
}

// Which peers hear this device's microphone is the user's choice in the main window alone.
awaitable<CommandResult> link_mic_set(CommandContext& ctx, MicCfgArg cfg) {
    if (!ctx.from_main()) co_return fail(Error::message("forbidden"));
    auto ctl = mic_ctl_get();
    if (!ctl) co_return fail(Error::message("not_in_build"));
    std::move_only_function<CommandResult()> job = [ctl, req = std::move(cfg.req)]() mutable -> CommandResult {
        auto [settings, status] = mic_settings_set(*ctl, std::move(req.settings), req.stop_serving);
        return lib::Reply::raw(mic_status_to_json(settings, status));
    };
    auto blocking = lib::run_blocking(std::move(job));
    co_return co_await std::move(blocking);
}

}  // namespace

void register_link_mic_commands(lib::CommandTable& table) {
    lib::add_async(table, "link_mic_get", link_mic_get);
    lib::add_async(table, "link_mic_set", link_mic_set, lib::arg<MicCfgArg>("cfg"));
}

}  // namespace velorn::app::link::mic
