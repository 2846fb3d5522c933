#include "app/src/upload/upload_register.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "app/src/transfer/json_args.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::upload {

using transfer::CallContext;
using transfer::CommandMode;
using transfer::JsonArgs;

namespace {

struct Shared {
    std::shared_ptr<const UploadDeps> deps;
    std::shared_ptr<UploadState> state;
    std::shared_ptr<transfer::PathAccess> access;
    UploadCommands commands() const { return UploadCommands{*deps, *state, *access}; }
};

core::ctx::Pending<Answer> refused(Error e) { return core::ctx::Pending<Answer>::ready(Answer(std::unexpected(std::move(e)))); }

Result<ChunkedArgs> read_chunked(const nlohmann::json& payload) {
    const auto args = VL_TRY(JsonArgs("upload_send_chunked", payload).object("args"));
    JsonArgs a("upload_send_chunked", args);
    ChunkedArgs out;
    out.id = VL_TRY(a.text("id"));
    out.api_base = VL_TRY(a.text("apiBase"));
    out.file_name = VL_TRY(a.text("fileName"));
    out.mime = VL_TRY(a.opt_text("mime"));
    out.folder_id = VL_TRY(a.opt_i64("folderId"));
    if (args.contains("headers") && args["headers"].is_null()) {
        return fail(transfer::argument_error("upload_send_chunked", "headers", "expected an array"));
    }
    out.headers = VL_TRY(a.pairs("headers"));
    out.init = a.any("init");
    out.init_instance = VL_TRY(a.opt_text("initInstance"));
    out.target = a.any("target");
    return out;
}

}  // namespace

void register_upload_commands(transfer::CommandSink& sink, std::shared_ptr<const UploadDeps> deps,
                              std::shared_ptr<UploadState> state, std::shared_ptr<transfer::PathAccess> access) {
    const Shared s{std::move(deps), std::move(state), std::move(access)};

    sink.add("upload_open", CommandMode::Async, [s](const CallContext& call, const nlohmann::json& p) -> Answer {
        return upload_open(s.commands(), call.window, VL_TRY(JsonArgs("upload_open", p).text("id")));
    });
    sink.add("upload_chunk", CommandMode::Async, [s](const CallContext& call, const nlohmann::json&) -> Answer {
        return upload_chunk(s.commands(), call.window, call.upload_id, call.raw_body);
    });
    sink.add("upload_chunk_b64", CommandMode::Async, [s](const CallContext& call, const nlohmann::json& p) -> Answer {
        JsonArgs a("upload_chunk_b64", p);
        const auto id = VL_TRY(a.text("id"));
        return upload_chunk_b64(s.commands(), call.window, id, VL_TRY(a.text("data")));
    });
    sink.add("upload_stage_path", CommandMode::Async, [s](const CallContext& call, const nlohmann::json& p) -> Answer {
        JsonArgs a("upload_stage_path", p);
        const auto id = VL_TRY(a.text("id"));
        return upload_stage_path(s.commands(), call.window, id, VL_TRY(a.text("path")));
    });
    sink.add("upload_cancel", CommandMode::Async, [s](const CallContext& call, const nlohmann::json& p) -> Answer {
        return upload_cancel(s.commands(), call.window, VL_TRY(JsonArgs("upload_cancel", p).text("id")));
    });
    sink.add("upload_resumable_list", CommandMode::Sync, [s](const CallContext& call, const nlohmann::json&) -> Answer {
        return upload_resumable_list(s.commands(), call.window);
    });
    sink.add_async("upload_send_chunked", [s](const CallContext& call, const nlohmann::json& p) {
        auto args = read_chunked(p);
        if (!args) return refused(args.error());
        auto task = [](Shared sh, std::string window, ChunkedArgs a) -> boost::asio::awaitable<Answer> {
            auto run = upload_send_chunked(sh.commands(), std::move(window), std::move(a));
            co_return co_await std::move(run);
        };
        return core::ctx::core_spawn(task(s, call.window, std::move(*args)));
    });
    sink.add_async("upload_resume", [s](const CallContext& call, const nlohmann::json& p) {
        JsonArgs a("upload_resume", p);
        auto id = a.text("id");
        if (!id) return refused(id.error());
        auto headers = a.pairs("headers");
        if (!headers) return refused(headers.error());
        auto task = [](Shared sh, std::string window, std::string i, HeaderPairs h) -> boost::asio::awaitable<Answer> {
            auto run = upload_resume(sh.commands(), std::move(window), std::move(i), std::move(h));
            co_return co_await std::move(run);
        };
        return core::ctx::core_spawn(task(s, call.window, std::move(*id), std::move(*headers)));
    });
    sink.add_async("upload_resumable_discard", [s](const CallContext& call, const nlohmann::json& p) {
        JsonArgs a("upload_resumable_discard", p);
        auto id = a.text("id");
        if (!id) return refused(id.error());
        auto headers = a.pairs("headers");
        if (!headers) return refused(headers.error());
        auto task = [](Shared sh, std::string window, std::string i, HeaderPairs h) -> boost::asio::awaitable<Answer> {
            auto run = upload_resumable_discard(sh.commands(), std::move(window), std::move(i), std::move(h));
            co_return co_await std::move(run);
        };
        return core::ctx::core_spawn(task(s, call.window, std::move(*id), std::move(*headers)));
    });
}

}  // namespace velorn::app::upload
