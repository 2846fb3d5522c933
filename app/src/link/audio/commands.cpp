#include "app/src/link/audio/commands.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "app/src/lib/command_register.hpp"
#include "app/src/link/audio/controller.hpp"
#include "app/src/link/droid/state.hpp"

namespace velorn::app::link::audio {

namespace {

using boost::asio::awaitable;
using lib::CommandContext;
using lib::CommandResult;

struct CfgArg {
    AudioSetReq req;
    static std::expected<CfgArg, std::string> from_arg(const nlohmann::json& v) {
        auto req = audio_set_req_from_value(v);
        if (!req) return std::unexpected(req.error().text());
        return CfgArg{std::move(*req)};
    }
};

awaitable<CommandResult> link_audio_get(CommandContext&) {
    auto ctl = audio_ctl_get();
    if (!ctl) co_return fail(Error::message("not_in_build"));
    std::move_only_function<CommandResult()> job = [ctl]() -> CommandResult {
        const auto settings = audio_settings_get(*ctl);
        return lib::Reply::raw(audio_status_to_json(settings, audio_status_build(*ctl)));
    };
    auto blocking = lib::run_blocking(std::move(job));
    co_return co_await std::move(blocking);
}

awaitable<CommandResult> link_audio_set(CommandContext&, CfgArg cfg) {
    auto ctl = audio_ctl_get();
    if (!ctl) co_return fail(Error::message("not_in_build"));
    std::move_only_function<CommandResult()> job = [ctl,
                                                    req = std::move(cfg.req)]() mutable -> CommandResult {
        auto [settings, status] = audio_settings_apply(*ctl, std::move(req));
        return lib::Reply::raw(audio_status_to_json(settings, status));
    };
    auto blocking = lib::run_blocking(std::move(job));
    auto reply = co_await std::move(blocking);
    // A completed change lifts the phone companion's audio block.
    if (auto droid = droid::droid_state()) droid::droid_phone_audio_resume(*droid);
    co_return reply;
}

}  // namespace

void register_link_audio_commands(lib::CommandTable& table) {
    lib::add_async(table, "link_audio_get", link_audio_get);
    lib::add_async(table, "link_audio_set", link_audio_set, lib::arg<CfgArg>("cfg"));
}

}  // namespace velorn::app::link::audio
