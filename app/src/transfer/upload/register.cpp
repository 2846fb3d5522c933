#include "app/src/transfer/upload/register.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/lib/command_register.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "app/src/transfer/common/record_args.hpp"
#include "app/src/transfer/upload/dropped_scan.hpp"
#include "app/src/transfer/upload/secure_encrypt_staged.hpp"
#include "app/src/transfer/upload/feature.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::transfer::upload {
namespace {

namespace asio = boost::asio;
using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::state;
using transfer::common::to_reply;
using Feature = std::shared_ptr<UploadFeature>;

// `args` of upload_send_chunked; `target` goes to the service with its members in the page's order.
struct ChunkedArg {
    ChunkedArgs value;
    static std::expected<ChunkedArg, std::string> from_arg(const nlohmann::json& v,
                                                           const nlohmann::ordered_json& ordered) {
        if (!v.is_object()) return std::unexpected(lib::type_mismatch_text(v, "an object"));
        transfer::common::RecordReader r(v);
        ChunkedArgs a;
        a.id = r.text("id");
        a.api_base = r.text("apiBase");
        a.file_name = r.text("fileName");
        a.mime = r.opt_text("mime");
        a.folder_id = r.opt_i64("folderId");
        a.headers = r.pairs("headers");
        a.init = r.any("init");
        a.init_instance = r.opt_text("initInstance");
        if (r.any("target")) a.target = ordered.at("target");
        return r.finish(ChunkedArg{std::move(a)});
    }
};

// `args` of upload_send.
struct SendArg {
    SendArgs value;
    static std::expected<SendArg, std::string> from_arg(const nlohmann::json& v) {
        if (!v.is_object()) return std::unexpected(lib::type_mismatch_text(v, "an object"));
        transfer::common::RecordReader r(v);
        SendArgs a;
        a.id = r.text("id");
        a.url = r.text("url");
        a.method = r.opt_text("method");
        a.field = r.opt_text("field");
        a.file_name = r.text("fileName");
        a.mime = r.opt_text("mime");
        a.fields = r.pairs("fields");
        a.headers = r.pairs("headers");
        a.idempotency_key = r.opt_text("idempotencyKey");
        return r.finish(SendArg{std::move(a)});
    }
};

asio::awaitable<CommandResult> open_staging(CommandContext& ctx, std::string id, Feature f) {
    co_return to_reply(upload_open(f->commands(), ctx.window_label(), id));
}

asio::awaitable<CommandResult> chunk(CommandContext& ctx, Feature f) {
    std::optional<std::string> id;
    if (auto h = ctx.header("x-upload-id")) id = std::string(*h);
    co_return to_reply(upload_chunk(f->commands(), ctx.window_label(), id, ctx.raw() ? &ctx.body() : nullptr));
}

asio::awaitable<CommandResult> chunk_b64(CommandContext& ctx, std::string id, std::string data, Feature f) {
    co_return to_reply(upload_chunk_b64(f->commands(), ctx.window_label(), id, data));
}

asio::awaitable<CommandResult> stage_path(CommandContext& ctx, std::string id, std::string path, Feature f) {
    co_return to_reply(upload_stage_path(f->commands(), ctx.window_label(), id, path));
}

asio::awaitable<CommandResult> cancel(CommandContext& ctx, std::string id, Feature f) {
    co_return to_reply(upload_cancel(f->commands(), ctx.window_label(), id));
}

CommandResult resumable_list(CommandContext& ctx, const Feature& f) {
    return to_reply(upload_resumable_list(f->commands(), ctx.window_label()));
}

asio::awaitable<CommandResult> scan_path(CommandContext& ctx, std::string path, Feature f) {
    if (!f->services().dialogs) co_return fail(Error::message("dialogs"));
    auto scanning = upload_scan_path(*f->services().dialogs, *f->services().access, ctx.window_label(), path,
                                     lib::ui_english());
    auto joined = co_await core::ctx::async_join(std::move(scanning));
    if (!joined) co_return fail(Error::message("channel closed"));
    co_return to_reply(std::move(*joined));
}

asio::awaitable<CommandResult> send_command(CommandContext& ctx, SendArg args, Feature f) {
    auto client = f->client();
    if (!client) co_return fail(client.error());
    auto sending = upload_send(f->commands(), ctx.window_label(), std::move(args.value));
    co_return to_reply(co_await std::move(sending));
}

asio::awaitable<CommandResult> send_chunked(CommandContext& ctx, ChunkedArg args, Feature f) {
    auto client = f->client();
    if (!client) co_return fail(client.error());
    auto sending = upload_send_chunked(f->commands(), ctx.window_label(), std::move(args.value));
    co_return to_reply(co_await std::move(sending));
}

asio::awaitable<CommandResult> resume(CommandContext& ctx, std::string id,
                                      std::optional<transfer::common::PairList> headers, Feature f) {
    auto client = f->client();
    if (!client) co_return fail(client.error());
    auto resuming = upload_resume(f->commands(), ctx.window_label(), std::move(id),
                                  headers ? std::move(headers->pairs) : HeaderPairs{});
    co_return to_reply(co_await std::move(resuming));
}

asio::awaitable<CommandResult> resumable_discard(CommandContext& ctx, std::string id,
                                                 std::optional<transfer::common::PairList> headers,
                                                 Feature f) {
    auto client = f->client();
    if (!client) co_return fail(client.error());
    auto discarding = upload_resumable_discard(f->commands(), ctx.window_label(), std::move(id),
                                               headers ? std::move(headers->pairs) : HeaderPairs{});
    co_return to_reply(co_await std::move(discarding));
}

// No window check: any window may ask for the Secure Area form of a staged upload.
asio::awaitable<CommandResult> encrypt_staged(CommandContext&, std::string id, std::string content_type,
                                              std::string oid, Feature f, std::shared_ptr<SecureArea> secure) {
    auto encrypting = secure_encrypt_staged(*secure, f->commands().state, std::move(id), std::move(content_type),
                                            std::move(oid));
    auto joined = co_await core::ctx::async_join(std::move(encrypting));
    if (!joined) co_return fail(Error::message(joined.error().what));
    co_return to_reply(std::move(*joined));
}

}  // namespace

void register_upload_commands(lib::CommandTable& t) {
    const auto st = state<UploadFeature>("st");
    lib::add_async(t, "upload_open", open_staging, arg<std::string>("id"), st);
    lib::add_async(t, "upload_chunk", chunk, st);
    lib::add_async(t, "upload_chunk_b64", chunk_b64, arg<std::string>("id"), arg<std::string>("data"), st);
    lib::add_async(t, "upload_stage_path", stage_path, arg<std::string>("id"), arg<std::string>("path"), st);
    lib::add_async(t, "upload_cancel", cancel, arg<std::string>("id"), st);
    lib::add_async(t, "upload_scan_path", scan_path, arg<std::string>("path"), st);
    lib::add_async(t, "upload_send", send_command, arg<SendArg>("args"), st);
    lib::add_async(t, "upload_send_chunked", send_chunked, arg<ChunkedArg>("args"), st);
    lib::add_async(t, "upload_resume", resume, arg<std::string>("id"),
                   arg<std::optional<transfer::common::PairList>>("headers"), st);
    // Reads and checks the record files of the uploads folder: off the GTK thread.
    lib::add_blocking(t, "upload_resumable_list", resumable_list, st);
    lib::add_async(t, "upload_resumable_discard", resumable_discard, arg<std::string>("id"),
                   arg<std::optional<transfer::common::PairList>>("headers"), st);
    lib::add_async(t, "secure_encrypt_staged", encrypt_staged, arg<std::string>("id"),
                   arg<std::string>("contentType"), arg<std::string>("oid"), st, state<SecureArea>("secure"));
}

}  // namespace velorn::app::transfer::upload
