#include "app/src/git/commands.hpp"

// g++ 12 reports the coroutine frame's sized delete of Boost.Asio's awaitable as mismatched (a false
// positive of its inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/git/clone_registry.hpp"
#include "app/src/git/git_feature.hpp"
#include "app/src/git/operation.hpp"
#include "app/src/git/remote_url.hpp"
#include "app/src/git/repo_ops.hpp"
#include "app/src/git/repo_open.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/sync/pick_folder.hpp"
#include "core/src/base/utf8.hpp"

namespace velorn::app::git {
namespace {

using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::Reply;
using Feature = std::shared_ptr<GitFeature>;
using Task = boost::asio::awaitable<CommandResult>;
using Opt = std::optional<std::string>;

const auto st = lib::state<GitFeature>("git");

CommandResult reject(const GitError& e) { return std::unexpected(lib::json_rejection(git_error_json(e))); }
CommandResult forbidden() { return reject(GitError{"forbidden", "forbidden", {}, {}, {}}); }

template <class T, class F>
CommandResult reply_of(const GitResult<T>& r, F to_text) {
    if (!r) return reject(r.error());
    return Reply::raw(to_text(*r));
}

// Runs `job` on the blocking pool: disk, registry and libgit2 work never runs on the GTK thread or a
// runtime worker.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<GitResult<typename R::value_type>> off_thread(F job) {
    auto done = co_await core::ctx::async_join(core::ctx::core_spawn_blocking(std::move(job)));
    if (!done) co_return std::unexpected(GitError{"git", done.error().what, {}, {}, {}});
    co_return std::move(*done);
}

// The folder picker's answer: a folder, none when closed, or the failure.
boost::asio::awaitable<GitResult<std::optional<std::filesystem::path>>> pick(Feature f, const Opt& title) {
    if (!f->options().dialogs) co_return git_fail("git", "channel closed");
    // A named pending value: g++ 12 can destroy a temporary of a co_await expression twice.
    auto pending = sync::ask_sync_folder(*f->options().dialogs, title);
    auto answered = co_await core::ctx::async_join(std::move(pending));
    if (!answered) co_return git_fail("git", "channel closed");
    if (!*answered) co_return git_fail("git", answered->error().text());
    co_return std::move(**answered);
}

// A path as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p) {
    const std::string s = p.string();
    if (is_utf8(s)) return s;
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 1;
        if (utf8_scalar_at(s, i, len) == k_not_scalar) out += "\xEF\xBF\xBD";
        else out.append(s, i, len);
        i += len;
    }
    return out;
}

// Checked in this order: the window, the registry, the busy mark; then the work in the frame.
template <class T, class Work, class ToText>
Task network_command(CommandContext& ctx, Feature f, std::int64_t repo_id, std::string path, std::string token,
                     std::string op_id, Work work, ToText to_text) {
    if (!ctx.from_main()) {
        wipe(token);
        co_return forbidden();
    }
    auto entry = co_await off_thread([f, repo_id, path] {
        return clone_registry_check(f->state(), f->options().data_dir, repo_id, path);
    });
    if (!entry) {
        wipe(token);
        co_return reject(entry.error());
    }
    auto mark = f->state().busy_acquire(entry->path);
    if (!mark) {
        wipe(token);
        co_return reject(mark.error());
    }
    std::function<GitResult<T>(ProgressSink&)> bound = [work, folder = entry->path](ProgressSink& sink) {
        return work(folder, sink);
    };
    auto result = co_await git_run_operation<T>(f, std::move(op_id), std::move(token), std::move(bound));
    co_return reply_of(result, to_text);
}

Task git_fetch(CommandContext& ctx, Feature f, std::int64_t repo_id, std::string path, std::string token,
               std::string op_id) {
    auto work = [](const std::string& folder, ProgressSink& sink) -> GitResult<LocalStatus> {
        if (auto fetched = repo_fetch(folder, sink); !fetched) return std::unexpected(fetched.error());
        return repo_status(folder);
    };
    return network_command<LocalStatus>(ctx, f, repo_id, std::move(path), std::move(token), std::move(op_id), work,
                                        local_status_json);
}

Task git_pull(CommandContext& ctx, Feature f, std::int64_t repo_id, std::string path, std::string token,
              std::string op_id) {
    return network_command<PullOutcome>(ctx, f, repo_id, std::move(path), std::move(token), std::move(op_id),
                                        repo_pull, pull_outcome_json);
}

Task git_push(CommandContext& ctx, Feature f, std::int64_t repo_id, std::string path, std::string token,
              std::string op_id) {
    return network_command<PushOutcome>(ctx, f, repo_id, std::move(path), std::move(token), std::move(op_id),
                                        repo_push, push_outcome_json);
}

Task git_clone(CommandContext& ctx, Feature f, std::int64_t repo_id, std::string url, std::string name,
               Opt default_branch, std::string token, std::string op_id, Opt title) {
    if (!ctx.from_main()) co_return forbidden();
    if (!clone_url_allowed(url, f->options().domain)) co_return reject({"bad_url", "izin verilmeyen repo adresi", {}, {}, {}});
    const std::string folder_name = clone_folder_name(name);
    if (folder_name.empty()) co_return reject({"bad_name", "geçersiz klasör adı", {}, {}, {}});
    auto chosen = co_await pick(f, title);
    if (!chosen) co_return reject(chosen.error());
    if (!*chosen) co_return Reply();
    const std::string chosen_text = path_text(**chosen);
    auto target = co_await off_thread([f, chosen_text, folder_name]() -> GitResult<std::filesystem::path> {
        auto parent = check_picked_folder(f->options().folders, chosen_text);
        if (!parent) return std::unexpected(bad_folder_error(parent.error()));
        auto checked = check_picked_folder(f->options().folders, path_text(*parent / folder_name));
        if (!checked) return std::unexpected(bad_folder_error(checked.error()));
        return *checked;
    });
    if (!target) co_return reject(target.error());
    auto mark = f->state().busy_acquire(*target);
    if (!mark) co_return reject(mark.error());
    std::optional<std::string> branch;
    if (default_branch && branch_name_valid(*default_branch)) branch = default_branch;
    std::function<GitResult<bool>(ProgressSink&)> work = [url, target = *target, branch](ProgressSink& sink) -> GitResult<bool> {
        if (auto r = repo_clone(url, target, branch, sink); !r) return std::unexpected(r.error());
        return true;
    };
    auto cloned = co_await git_run_operation<bool>(f, std::move(op_id), std::move(token), std::move(work));
    if (!cloned) co_return reject(cloned.error());
    CloneEntry entry{repo_id, path_text(*target), url, unix_now_secs()};
    auto saved = co_await off_thread([f, entry]() -> GitResult<bool> {
        if (auto r = clones_add(f->state(), f->options().data_dir, entry); !r) return std::unexpected(r.error());
        return true;
    });
    if (!saved) co_return reject(saved.error());
    co_return Reply::raw(clone_entry_json(entry));
}

Task git_link_existing(CommandContext& ctx, Feature f, std::int64_t repo_id, std::string url, Opt title) {
    if (!ctx.from_main()) co_return forbidden();
    if (!clone_url_allowed(url, f->options().domain)) co_return reject({"bad_url", "izin verilmeyen repo adresi", {}, {}, {}});
    auto chosen = co_await pick(f, title);
    if (!chosen) co_return reject(chosen.error());
    if (!*chosen) co_return Reply();
    const std::string chosen_text = path_text(**chosen);
    auto linked = co_await off_thread([f, chosen_text, repo_id, url]() -> GitResult<CloneEntry> {
        auto folder = check_picked_folder(f->options().folders, chosen_text);
        if (!folder) return std::unexpected(bad_folder_error(folder.error()));
        const std::string text = path_text(*folder);
        auto origin = repo_origin_url(text);
        if (!origin) return git_fail("not_a_repo", "seçilen klasör bir git deposu değil");
        if (!remote_urls_match(*origin, url))
            return git_fail("origin_mismatch", "klasördeki deponun adresi bu repoya ait değil");
        CloneEntry entry{repo_id, text, url, unix_now_secs()};
        if (auto r = clones_add(f->state(), f->options().data_dir, entry); !r) return std::unexpected(r.error());
        return entry;
    });
    co_return reply_of(linked, clone_entry_json);
}

Task git_local_status(CommandContext& ctx, Feature f, std::int64_t repo_id, std::string path) {
    if (!ctx.from_main()) co_return forbidden();
    auto status = co_await off_thread([f, repo_id, path]() -> GitResult<LocalStatus> {
        auto entry = clone_registry_check(f->state(), f->options().data_dir, repo_id, path);
        if (!entry) return std::unexpected(entry.error());
        return repo_status(entry->path);
    });
    co_return reply_of(status, local_status_json);
}

// Author name: trimmed, "<", ">" and control characters dropped, at most 100 characters.
std::string clean_author_name(std::string_view raw) {
    std::string_view s = trim_unicode_space(raw);
    std::string out;
    std::size_t kept = 0, i = 0;
    while (i < s.size() && kept < 100) {
        std::size_t len = 1;
        const char32_t c = utf8_scalar_at(s, i, len);
        const bool drop = c == U'<' || c == U'>' || c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == k_not_scalar;
        if (!drop) {
            out.append(s.substr(i, len));
            ++kept;
        }
        i += len;
    }
    return out;
}

bool email_valid(std::string_view email) {
    if (email.size() > 200 || email.find('@') == std::string_view::npos) return false;
    if (email.find('<') != std::string_view::npos || email.find('>') != std::string_view::npos) return false;
    std::size_t i = 0;
    while (i < email.size()) {
        std::size_t len = 1;
        if (is_unicode_space(utf8_scalar_at(email, i, len))) return false;
        i += len;
    }
    return true;
}

Task git_commit(CommandContext& ctx, Feature f, std::int64_t repo_id, std::string path, std::string message,
                std::optional<std::vector<std::string>> files, std::string author_name, std::string author_email) {
    if (!ctx.from_main()) co_return forbidden();
    if (message.size() > 65'536) co_return reject({"empty_message", "ileti çok uzun", {}, {}, {}});
    const std::string name = clean_author_name(author_name);
    const std::string email(trim_unicode_space(author_email));
    if (name.empty() || !email_valid(email)) co_return reject({"bad_author", "yazar bilgisi geçersiz", {}, {}, {}});
    if (files && files->empty()) files.reset();
    auto entry = co_await off_thread([f, repo_id, path] {
        return clone_registry_check(f->state(), f->options().data_dir, repo_id, path);
    });
    if (!entry) co_return reject(entry.error());
    auto mark = f->state().busy_acquire(entry->path);
    if (!mark) co_return reject(mark.error());
    auto committed = co_await off_thread([folder = entry->path, files, message, name, email] {
        return repo_commit(folder, files, message, name, email);
    });
    co_return reply_of(committed, [](const std::string& id) { return nlohmann::json(id).dump(); });
}

CommandResult git_local_list(CommandContext& ctx, Feature f, std::optional<std::int64_t> repo_id) {
    if (!ctx.from_main()) return forbidden();
    std::lock_guard lock(f->state().registry_lock());
    auto list = clones_load(f->options().data_dir);
    if (!list) return reject(list.error());
    if (repo_id) std::erase_if(*list, [&](const CloneEntry& e) { return e.repo_id != *repo_id; });
    return Reply::raw(clone_entries_json(*list));
}

CommandResult git_local_open(CommandContext& ctx, Feature f, std::int64_t repo_id, std::string path) {
    if (!ctx.from_main()) return forbidden();
    auto entry = clone_registry_check(f->state(), f->options().data_dir, repo_id, path);
    if (!entry) return reject(entry.error());
    if (!f->options().open_path) return reject({"git", "açıcı yok", {}, {}, {}});
    if (auto opened = f->options().open_path(entry->path); !opened)
        return reject({"git", opened.error().text(), {}, {}, {}});
    return Reply();
}

CommandResult git_local_forget(CommandContext& ctx, Feature f, std::int64_t repo_id, std::string path) {
    if (!ctx.from_main()) return forbidden();
    std::lock_guard lock(f->state().registry_lock());
    auto list = clones_load(f->options().data_dir);
    if (!list) return reject(list.error());
    std::erase_if(*list, [&](const CloneEntry& e) { return e.repo_id == repo_id && e.path == path; });
    if (auto saved = clones_save(f->options().data_dir, *list); !saved) return reject(saved.error());
    return Reply();
}

CommandResult git_cancel(CommandContext& ctx, Feature f, std::string op_id) {
    if (!ctx.from_main()) return fail("forbidden");
    f->state().cancel(op_id);
    return Reply();
}

}  // namespace

void register_git_commands(lib::CommandTable& t) {
    lib::add_async(t, "git_clone", git_clone, st, arg<std::int64_t>("repoId"), arg<std::string>("url"),
                   arg<std::string>("name"), arg<Opt>("defaultBranch"), arg<std::string>("token"),
                   arg<std::string>("opId"), arg<Opt>("title"));
    lib::add_async(t, "git_link_existing", git_link_existing, st, arg<std::int64_t>("repoId"),
                   arg<std::string>("url"), arg<Opt>("title"));
    lib::add_async(t, "git_fetch", git_fetch, st, arg<std::int64_t>("repoId"), arg<std::string>("path"),
                   arg<std::string>("token"), arg<std::string>("opId"));
    lib::add_async(t, "git_pull", git_pull, st, arg<std::int64_t>("repoId"), arg<std::string>("path"),
                   arg<std::string>("token"), arg<std::string>("opId"));
    lib::add_async(t, "git_push", git_push, st, arg<std::int64_t>("repoId"), arg<std::string>("path"),
                   arg<std::string>("token"), arg<std::string>("opId"));
    lib::add_async(t, "git_local_status", git_local_status, st, arg<std::int64_t>("repoId"), arg<std::string>("path"));
    lib::add_async(t, "git_commit", git_commit, st, arg<std::int64_t>("repoId"), arg<std::string>("path"),
                   arg<std::string>("message"), arg<std::optional<std::vector<std::string>>>("files"),
                   arg<std::string>("authorName"), arg<std::string>("authorEmail"));
    // Registry commands answer at once but read the disk and open repositories: off the GTK thread.
    lib::add_blocking(t, "git_local_list", git_local_list, st, arg<std::optional<std::int64_t>>("repoId"));
    lib::add_blocking(t, "git_local_open", git_local_open, st, arg<std::int64_t>("repoId"), arg<std::string>("path"));
    lib::add_blocking(t, "git_local_forget", git_local_forget, st, arg<std::int64_t>("repoId"),
                      arg<std::string>("path"));
    lib::add_sync(t, "git_cancel", git_cancel, st, arg<std::string>("opId"));
}

}  // namespace velorn::app::git
