#include "app/src/download/download_register.hpp"

#include <nlohmann/json.hpp>

#include "app/src/transfer/json_args.hpp"
#include "core/src/ctx/spawn.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velorn::app::download {

using transfer::CallContext;
using transfer::JsonArgs;
using Answer = Result<nlohmann::ordered_json>;

namespace {

Result<DlArgs> read_dl_args(const nlohmann::json& payload) {
    const auto args = VL_TRY(JsonArgs("dl_start", payload).object("args"));
    JsonArgs a("dl_start", args);
    DlArgs out;
    out.id = VL_TRY(a.text("id"));
    out.url = VL_TRY(a.text("url"));
    out.dest = VL_TRY(a.text("dest"));
    out.expected_size = VL_TRY(a.opt_u64("expectedSize"));
    if (args.contains("headers") && args["headers"].is_null()) {
        return fail(transfer::argument_error("dl_start", "headers", "expected an array"));
    }
    out.headers = VL_TRY(a.pairs("headers"));
    return out;
}

}  // namespace

void register_download_commands(transfer::CommandSink& sink, DownloadDeps deps,
                                std::shared_ptr<transfer::PathAccess> access, std::shared_ptr<DownloadState> state) {
    sink.add_async("dl_start", [deps, access, state](const CallContext& call, const nlohmann::json& payload) {
        auto args = read_dl_args(payload);
        if (!args) return core::ctx::Pending<Answer>::ready(Answer(std::unexpected(args.error())));
        // The task holds the shared objects for as long as it runs.
        auto task = [](DownloadDeps d, std::shared_ptr<transfer::PathAccess> acc, std::shared_ptr<DownloadState> st,
                       std::string window, DlArgs a) -> boost::asio::awaitable<Answer> {
            auto run = dl_start(DownloadCommands{d, *acc, *st}, std::move(window), std::move(a));
            co_return co_await std::move(run);
        };
        return core::ctx::core_spawn(task(deps, access, state, call.window, std::move(*args)));
    });
    sink.add("dl_cancel", transfer::CommandMode::Sync,
             [deps, access, state](const CallContext& call, const nlohmann::json& payload) -> Answer {
                 JsonArgs a("dl_cancel", payload);
                 const auto id = VL_TRY(a.text("id"));
                 const bool discard = VL_TRY(a.boolean("discard"));
                 return dl_cancel(DownloadCommands{deps, *access, *state}, call.window, id, discard);
             });
    sink.add("dl_discard", transfer::CommandMode::Async,
             [deps, access, state](const CallContext& call, const nlohmann::json& payload) -> Answer {
                 JsonArgs a("dl_discard", payload);
                 const auto dest = VL_TRY(a.text("dest"));
                 return dl_discard(DownloadCommands{deps, *access, *state}, call.window, dest);
             });
}

}  // namespace velorn::app::download
