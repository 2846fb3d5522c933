#include "app/src/transfer/download/register.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/transfer/download/feature.hpp"
#include "app/src/transfer/download/pickers.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/transfer/common/record_args.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::transfer::download {
namespace {

namespace asio = boost::asio;
using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::state;
using transfer::common::to_reply;
using Feature = std::shared_ptr<DownloadFeature>;

// `args` of dl_start.
struct DlArg {
    DlArgs value;
    static std::expected<DlArg, std::string> from_arg(const nlohmann::json& v) {
        if (!v.is_object()) return std::unexpected(lib::type_mismatch_text(v, "an object"));
        transfer::common::RecordReader r(v);
        DlArgs a;
        a.id = r.text("id");
        a.url = r.text("url");
        a.dest = r.text("dest");
        a.expected_size = r.opt_u64("expectedSize");
        a.headers = r.pairs("headers");
        return r.finish(DlArg{std::move(a)});
    }
};

// The dialog filters of fs_pick_save_file: [[name, [extension, ...]], ...].
struct FilterList {
    std::vector<PickerFilter> filters;
    static std::expected<FilterList, std::string> from_arg(const nlohmann::json& v) {
        if (!v.is_array()) return std::unexpected(lib::type_mismatch_text(v, "an array of filters"));
        FilterList out;
        for (const auto& f : v) {
            if (!f.is_array() || f.size() != 2 || !f[0].is_string() || !f[1].is_array()) {
                return std::unexpected(lib::type_mismatch_text(f, "a [name, [extensions]] filter"));
            }
            PickerFilter pf;
            pf.name = f[0].get<std::string>();
            for (const auto& e : f[1]) {
                if (!e.is_string()) return std::unexpected(lib::type_mismatch_text(e, "a string"));
                pf.extensions.push_back(e.get<std::string>());
            }
            out.filters.push_back(std::move(pf));
        }
        return out;
    }
};

asio::awaitable<CommandResult> start(CommandContext& ctx, DlArg args, Feature f) {
    auto client = f->client();
    if (!client) co_return fail(client.error());
    auto running = dl_start(f->commands(), ctx.window_label(), std::move(args.value));
    co_return to_reply(co_await std::move(running));
}

CommandResult cancel(CommandContext& ctx, const std::string& id, bool discard, const Feature& f) {
    return to_reply(dl_cancel(f->commands(), ctx.window_label(), id, discard));
}

asio::awaitable<CommandResult> discard(CommandContext& ctx, std::string dest, Feature f) {
    auto discarding = dl_discard(f->commands(), ctx.window_label(), std::move(dest));
    co_return to_reply(co_await std::move(discarding));
}

asio::awaitable<CommandResult> answer_of(core::ctx::Pending<Result<nlohmann::ordered_json>> pending) {
    auto joined = co_await core::ctx::async_join(std::move(pending));
    // A dialog dropped without an answer.
    if (!joined) co_return fail(Error::message("channel closed"));
    co_return to_reply(std::move(*joined));
}

asio::awaitable<CommandResult> pick_save_file(CommandContext& ctx, std::optional<std::string> title,
                                              std::optional<std::string> default_name,
                                              std::optional<FilterList> filters, Feature f) {
    if (!f->services().dialogs) co_return fail(Error::message("channel closed"));
    SaveFileArgs a{std::move(title), std::move(default_name), filters ? std::move(filters->filters)
                                                                     : std::vector<PickerFilter>{}};
    co_return co_await answer_of(
        fs_pick_save_file(*f->services().dialogs, *f->services().access, ctx.window_label(), std::move(a)));
}

asio::awaitable<CommandResult> pick_download_dir(CommandContext& ctx, bool persist, std::optional<std::string> title,
                                                 std::optional<std::string> default_path, Feature f) {
    if (!f->services().dialogs) co_return fail(Error::message("channel closed"));
    DownloadDirArgs a{persist, std::move(title), std::move(default_path)};
    co_return co_await answer_of(
        fs_pick_download_dir(*f->services().dialogs, *f->services().access, ctx.window_label(), std::move(a)));
}

}  // namespace

void register_download_commands(lib::CommandTable& t) {
    const auto st = state<DownloadFeature>("st");
    lib::add_async(t, "dl_start", start, arg<DlArg>("args"), st);
    lib::add_sync(t, "dl_cancel", cancel, arg<std::string>("id"), arg<bool>("discard"), st);
    lib::add_async(t, "dl_discard", discard, arg<std::string>("dest"), st);
    lib::add_async(t, "fs_pick_save_file", pick_save_file, arg<std::optional<std::string>>("title"),
                   arg<std::optional<std::string>>("defaultName"), arg<std::optional<FilterList>>("filters"), st);
    lib::add_async(t, "fs_pick_download_dir", pick_download_dir, arg<bool>("persist"),
                   arg<std::optional<std::string>>("title"), arg<std::optional<std::string>>("defaultPath"), st);
}

}  // namespace velorn::app::transfer::download
