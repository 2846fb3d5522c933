// The page pastes from the system clipboard: a picture as PNG bytes, or copied files as attachments
// once the user allowed the page to read them. Only the main window may ask.

#include "app/src/clipsync/commands.hpp"

// g++ 12 reports the coroutine frame's sized delete of Boost.Asio's awaitable as mismatched (a false
// positive of its inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/src/clipsync/clipsync_feature.hpp"
#include "app/src/confirm/broker.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "app/src/pathguard/path_guard.hpp"
#include "core/src/base/dialog_text.hpp"
#include "core/src/clipsync/clipboard_reads.hpp"
#include "core/src/clipsync/files_question.hpp"
#include "core/src/clipsync/mime_table.hpp"
#include "core/src/ctx/spawn.hpp"
#include "platform/include/clipboard.hpp"

namespace velorn::app::clipsync {
namespace {

using lib::CommandContext;
using lib::CommandResult;
using lib::Reply;

constexpr std::uint64_t k_paste_image_max = 50ull * 1024 * 1024;
constexpr std::size_t k_paste_files_max = 20;

const auto paste_clip_state = lib::state<ClipSyncFeature>("clip");

Error paste_forbidden() { return Error::message("forbidden"); }

boost::asio::awaitable<CommandResult> clip_paste_image(CommandContext& ctx, std::shared_ptr<ClipSyncFeature> clip) {
    if (!ctx.from_main()) co_return fail(paste_forbidden());
    std::move_only_function<CommandResult()> job = [clip]() -> CommandResult {
        auto too_large = [](std::size_t size) {
            return fail(Error::message(fmt::format("Görsel çok büyük ({:.1f} MB; sınır 50 MB)",
                                                   static_cast<double>(size) / (1024.0 * 1024.0))));
        };
        auto read = core::clipsync::clipboard_read_target(*clip->clipboard, "image/png");
        // The clipboard stops reading past the cap: the size its owner offered says how far.
        if (!read && read.error().code == "too_large")
            return too_large(platform::clipboard_too_large_size(read.error()).value_or(k_paste_image_max + 1));
        auto offered = read ? std::move(*read) : std::nullopt;
        if (!offered || offered->empty()) return Reply::bytes({});
        if (offered->size() > k_paste_image_max) return too_large(offered->size());
        // Whatever program owns the clipboard chose these bytes: only a picture that decodes within the
        // clipboard's pixel bound reaches the page, whose own decoder is never handed a bomb.
        auto png = platform::clipboard_image_png(*offered);
        if (!png) return Reply::bytes({});
        if (png->size() > k_paste_image_max) return too_large(png->size());
        return Reply::bytes(std::move(*png));
    };
    auto task = lib::run_blocking(std::move(job));
    co_return co_await std::move(task);
}

// The pasted files' records: each path granted, checked again, and described.
Reply paste_file_records(lib::App& app, const std::vector<core::clipsync::ClipFileEntry>& entries) {
    auto out = nlohmann::ordered_json::array();
    auto guard = app.states().get<pathguard::PathGuard>();
    for (const auto& e : entries) {
        if (guard) guard->grant(e.path);
        auto canonical = pathguard::pathguard_check(app, e.path);
        if (!canonical) continue;
        const auto leaf = canonical->filename().string();
        out.push_back({{"path", canonical->string()},
                       {"name", leaf.empty() ? std::string("dosya") : leaf},
                       {"size", e.size},
                       {"mime", core::clipsync::mime_for_path(*canonical)}});
    }
    return Reply(out);
}

struct PasteFilesRead {
    std::vector<core::clipsync::ClipFileEntry> entries;
    bool all_allowed = true;
};

// The regular files among the first 20 copied paths, and whether the page may read all of them.
PasteFilesRead paste_files_read(lib::App& app, platform::Clipboard& board) {
    PasteFilesRead r;
    r.entries = core::clipsync::clip_file_entries(core::clipsync::clipboard_file_list(board), k_paste_files_max);
    for (const auto& e : r.entries)
        if (!pathguard::pathguard_check(app, e.path)) {
            r.all_allowed = false;
            break;
        }
    return r;
}

// Plain functions build the blocking jobs: g++ 12 mishandles lambdas with moved captures made inside
// a coroutine.
core::ctx::Pending<PasteFilesRead> paste_files_read_job(lib::App& app, std::shared_ptr<ClipSyncFeature> clip) {
    return core::ctx::core_spawn_blocking([&app, clip] { return paste_files_read(app, *clip->clipboard); });
}

std::move_only_function<CommandResult()> paste_records_job(lib::App& app,
                                                           std::vector<core::clipsync::ClipFileEntry> entries) {
    return [&app, entries = std::move(entries)]() -> CommandResult { return paste_file_records(app, entries); };
}

boost::asio::awaitable<CommandResult> clip_paste_files(CommandContext& ctx, std::shared_ptr<ClipSyncFeature> clip) {
    if (!ctx.from_main()) co_return fail(paste_forbidden());
    auto& app = ctx.app();
    auto reading = paste_files_read_job(app, clip);
    auto read = co_await core::ctx::async_join(std::move(reading));
    if (!read) co_return fail(Error::message(read.error().what));
    if (read->entries.empty()) co_return Reply(nlohmann::ordered_json::array());
    if (!read->all_allowed) {
        // Names come from whatever program filled the clipboard: none may fake or hide a line.
        std::vector<std::string> names;
        for (const auto& e : read->entries)
            names.push_back(dialog_text(std::filesystem::path(e.path).filename().string()));
        const auto q = core::clipsync::clip_files_question(names, lib::ui_english());
        confirm::ConfirmTexts texts{q.title, q.message, q.accept, q.reject, confirm::Severity::Warning};
        auto asked = confirm::confirm_ask(app, std::move(texts), std::chrono::seconds(120));
        auto answer = co_await core::ctx::async_join(std::move(asked));
        if (!answer || !*answer) co_return Reply(nlohmann::ordered_json::array());
    }
    auto task = lib::run_blocking(paste_records_job(app, std::move(read->entries)));
    co_return co_await std::move(task);
}

}  // namespace

void register_clip_paste_commands(lib::CommandTable& t) {
    lib::add_async(t, "clip_paste_image", clip_paste_image, paste_clip_state);
    lib::add_async(t, "clip_paste_files", clip_paste_files, paste_clip_state);
}

}  // namespace velorn::app::clipsync
