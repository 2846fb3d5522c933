#include "app/src/git/commands.hpp"

// g++ 12 reports the coroutine frame's sized delete of Boost.Asio's awaitable as mismatched (a false
// positive of its inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/git/clone_registry.hpp"
#include "app/src/git/file_diff.hpp"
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

// g++ 12 miscompiles these coroutines when a co_await expression holds a temporary with a destructor
// (destroyed twice) or when a lambda with init-captures is made inside them. So: every job is made by a
// plain function below, every awaited call is first named in a local, and only that local is awaited.

template <class T>
using Job = std::move_only_function<GitResult<T>()>;

// Runs `job` on the blocking pool: disk, registry and libgit2 work never runs on the GTK thread or a
// runtime worker.
template <class T>
boost::asio::awaitable<GitResult<T>> off_thread(Job<T> job) {
    auto pending = core::ctx::core_spawn_blocking(std::move(job));
    auto joining = core::ctx::async_join(std::move(pending));
    auto done = co_await std::move(joining);
    if (!done) co_return std::unexpected(GitError{"git", done.error().what, {}, {}, {}});
    co_return std::move(*done);
}

// The folder picker's answer: a folder, none when closed, or the failure.
using Picked = GitResult<std::optional<std::filesystem::path>>;

Picked picked_of(core::ctx::Joined<Result<std::optional<std::filesystem::path>>>& answered) {
    if (!answered) return git_fail("git", "channel closed");
    if (!*answered) return git_fail("git", answered->error().text());
    return std::move(**answered);
}

boost::asio::awaitable<Picked> pick(Feature f, Opt title) {
    if (!f->options().dialogs) co_return git_fail("git", "channel closed");
    auto pending = sync::ask_sync_folder(*f->options().dialogs, title);
    auto joining = core::ctx::async_join(std::move(pending));
    auto answered = co_await std::move(joining);
    co_return picked_of(answered);
}

Job<CheckedClone> registry_check_job(Feature f, std::int64_t repo_id, std::string path) {
    return [f, repo_id, path] { return clone_registry_check(f->state(), f->options().data_dir, repo_id, path); };
}

Job<std::filesystem::path> clone_target_job(Feature f, std::string chosen, std::string folder_name);
Job<CloneEntry> link_job(Feature f, std::string chosen, std::int64_t repo_id, std::string url);
Job<bool> registry_add_job(Feature f, CloneEntry entry);
std::function<GitResult<bool>(ProgressSink&)> clone_work(std::string url, std::filesystem::path target,
                                                         std::optional<std::string> branch);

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

using Repo = std::shared_ptr<git_repository>;

// The work of a network command, bound to its registered folder and the repository its check opened.
template <class T, class Work>
std::function<GitResult<T>(ProgressSink&)> bind_folder(Work work, Repo repo, std::string folder) {
    return [work, repo, folder](ProgressSink& sink) { return work(sink, repo.get(), folder); };
}

// Checked in this order: the window, the registry, the busy mark; then the work in the frame.
template <class T>
Task network_command(CommandContext& ctx, Feature f, std::int64_t repo_id, std::string path, std::string token,
                     std::string op_id,
                     std::function<GitResult<T>(ProgressSink&, git_repository*, const std::string&)> work,
                     std::string (*to_text)(const T&)) {
    // Counted as the token is given: a sign-out from here on ends the operation before it runs.
    const std::uint64_t sign_outs = f->state().sign_out_count();
    if (!ctx.from_main()) {
        wipe(token);
        co_return forbidden();
    }
    auto checking = off_thread<CheckedClone>(registry_check_job(f, repo_id, path));
    auto checked = co_await std::move(checking);
    if (!checked) {
        wipe(token);
        co_return reject(checked.error());
    }
    auto mark = f->state().busy_acquire(checked->entry.path);
    if (!mark) {
        wipe(token);
        co_return reject(mark.error());
    }
    auto bound = bind_folder<T>(std::move(work), std::move(checked->repo), checked->entry.path);
    auto running = git_run_operation<T>(f, std::move(op_id), std::move(token), std::move(bound), sign_outs);
    auto result = co_await std::move(running);
    co_return reply_of(result, to_text);
}

GitResult<LocalStatus> fetch_then_status(ProgressSink& sink, git_repository* repo, const std::string& folder) {
    if (auto fetched = repo_fetch(repo, folder, sink); !fetched) return std::unexpected(fetched.error());
    return repo_status(repo, folder);
}
GitResult<PullOutcome> pull_work(ProgressSink& sink, git_repository* repo, const std::string& folder) {
    return repo_pull(repo, folder, sink);
}
GitResult<PushOutcome> push_work(ProgressSink& sink, git_repository* repo, const std::string& folder) {
    return repo_push(repo, folder, sink);
}

Task git_fetch(CommandContext& ctx, Feature f, std::int64_t repo_id, std::string path, std::string token,
               std::string op_id) {
    return network_command<LocalStatus>(ctx, f, repo_id, std::move(path), std::move(token), std::move(op_id),
                                        fetch_then_status, local_status_json);
}

Task git_pull(CommandContext& ctx, Feature f, std::int64_t repo_id, std::string path, std::string token,
              std::string op_id) {
    return network_command<PullOutcome>(ctx, f, repo_id, std::move(path), std::move(token), std::move(op_id),
                                        pull_work, pull_outcome_json);
}

Task git_push(CommandContext& ctx, Feature f, std::int64_t repo_id, std::string path, std::string token,
              std::string op_id) {
    return network_command<PushOutcome>(ctx, f, repo_id, std::move(path), std::move(token), std::move(op_id),
                                        push_work, push_outcome_json);
}

Job<std::filesystem::path> clone_target_job(Feature f, std::string chosen, std::string folder_name) {
    return [f, chosen, folder_name]() -> GitResult<std::filesystem::path> {
        auto parent = check_picked_folder(f->options().folders, chosen);
        if (!parent) return std::unexpected(bad_folder_error(parent.error()));
        auto checked = check_picked_folder(f->options().folders, path_text(*parent / folder_name));
        if (!checked) return std::unexpected(bad_folder_error(checked.error()));
        return *checked;
    };
}

std::function<GitResult<bool>(ProgressSink&)> clone_work(std::string url, std::filesystem::path target,
                                                         std::optional<std::string> branch) {
    return [url, target, branch](ProgressSink& sink) -> GitResult<bool> {
        if (auto r = repo_clone(url, target, branch, sink); !r) return std::unexpected(r.error());
        return true;
    };
}

Job<bool> registry_add_job(Feature f, CloneEntry entry) {
    return [f, entry]() -> GitResult<bool> {
        if (auto r = clones_add(f->state(), f->options().data_dir, entry); !r) return std::unexpected(r.error());
        return true;
    };
}

Job<CloneEntry> link_job(Feature f, std::string chosen, std::int64_t repo_id, std::string url) {
    return [f, chosen, repo_id, url]() -> GitResult<CloneEntry> {
        auto folder = check_picked_folder(f->options().folders, chosen);
        if (!folder) return std::unexpected(bad_folder_error(folder.error()));
        const std::string text = path_text(*folder);
        auto repo = open_folder_repo(text);
        const auto origin = repo ? repo_origin_url(repo->get()) : std::nullopt;
        if (!origin) return git_fail("not_a_repo", "seçilen klasör bir git deposu değil");
        if (auto own = repo_own_worktree(repo->get(), text); !own) return std::unexpected(own.error());
        if (!remote_urls_match(*origin, url))
            return git_fail("origin_mismatch", "klasördeki deponun adresi bu repoya ait değil");
        CloneEntry entry{repo_id, text, url, unix_now_secs()};
        if (auto r = clones_add(f->state(), f->options().data_dir, entry); !r) return std::unexpected(r.error());
        return entry;
    };
}

// Wipes the command's token on every way out, also where no operation took it over.
struct TokenWipe {
    explicit TokenWipe(std::string& t) : token(t) {}
    std::string& token;
    TokenWipe(const TokenWipe&) = delete;
    TokenWipe& operator=(const TokenWipe&) = delete;
    ~TokenWipe() { wipe(token); }
};

CommandResult refuse(const char* code, const char* message) { return reject(GitError{code, message, {}, {}, {}}); }
CommandResult bad_url() { return refuse("bad_url", "izin verilmeyen repo adresi"); }

Task git_clone(CommandContext& ctx, Feature f, std::int64_t repo_id, std::string url, std::string name,
               Opt default_branch, std::string token, std::string op_id, Opt title) {
    TokenWipe token_wipe{token};
    // Counted as the token is given: a sign-out while the user picks the folder ends the clone.
    const std::uint64_t sign_outs = f->state().sign_out_count();
    if (!ctx.from_main()) co_return forbidden();
    if (!clone_url_allowed(url, f->options().domain)) co_return bad_url();
    const std::string folder_name = clone_folder_name(name);
    if (folder_name.empty()) co_return refuse("bad_name", "geçersiz klasör adı");
    auto picking = pick(f, title);
    auto chosen = co_await std::move(picking);
    if (!chosen) co_return reject(chosen.error());
    if (!*chosen) co_return Reply();
    auto checking = off_thread<std::filesystem::path>(clone_target_job(f, path_text(**chosen), folder_name));
    auto target = co_await std::move(checking);
    if (!target) co_return reject(target.error());
    auto mark = f->state().busy_acquire(*target);
    if (!mark) co_return reject(mark.error());
    std::optional<std::string> branch;
    if (default_branch && branch_name_valid(*default_branch)) branch = default_branch;
    auto running =
        git_run_operation<bool>(f, std::move(op_id), std::move(token), clone_work(url, *target, branch), sign_outs);
    auto cloned = co_await std::move(running);
    if (!cloned) co_return reject(cloned.error());
    CloneEntry entry{repo_id, path_text(*target), url, unix_now_secs()};
    auto saving = off_thread<bool>(registry_add_job(f, entry));
    auto saved = co_await std::move(saving);
    if (!saved) co_return reject(saved.error());
    co_return Reply::raw(clone_entry_json(entry));
}

Task git_link_existing(CommandContext& ctx, Feature f, std::int64_t repo_id, std::string url, Opt title) {
    if (!ctx.from_main()) co_return forbidden();
    if (!clone_url_allowed(url, f->options().domain)) co_return bad_url();
    auto picking = pick(f, title);
    auto chosen = co_await std::move(picking);
    if (!chosen) co_return reject(chosen.error());
    if (!*chosen) co_return Reply();
    auto linking = off_thread<CloneEntry>(link_job(f, path_text(**chosen), repo_id, url));
    auto linked = co_await std::move(linking);
    co_return reply_of(linked, clone_entry_json);
}

Job<LocalStatus> status_job(Feature f, std::int64_t repo_id, std::string path) {
    return [f, repo_id, path]() -> GitResult<LocalStatus> {
        auto checked = clone_registry_check(f->state(), f->options().data_dir, repo_id, path);
        if (!checked) return std::unexpected(checked.error());
        return repo_status(checked->repo.get(), checked->entry.path);
    };
}

Task git_local_status(CommandContext& ctx, Feature f, std::int64_t repo_id, std::string path) {
    if (!ctx.from_main()) co_return forbidden();
    auto checking = off_thread<LocalStatus>(status_job(f, repo_id, path));
    auto status = co_await std::move(checking);
    co_return reply_of(status, local_status_json);
}

Job<FileDiff> diff_job(Feature f, std::int64_t repo_id, std::string path, std::string file) {
    return [f, repo_id, path, file]() -> GitResult<FileDiff> {
        auto checked = clone_registry_check(f->state(), f->options().data_dir, repo_id, path);
        if (!checked) return std::unexpected(checked.error());
        return repo_file_diff(checked->repo.get(), checked->entry.path, file);
    };
}

Task git_local_diff(CommandContext& ctx, Feature f, std::int64_t repo_id, std::string path, std::string file) {
    if (!ctx.from_main()) co_return forbidden();
    auto diffing = off_thread<FileDiff>(diff_job(f, repo_id, path, std::move(file)));
    auto diff = co_await std::move(diffing);
    co_return reply_of(diff, file_diff_json);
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

Job<std::string> commit_job(Repo repo, std::string folder, std::optional<std::vector<std::string>> files,
                            std::string message, std::string name, std::string email) {
    return [repo, folder, files, message, name, email] {
        return repo_commit(repo.get(), folder, files, message, name, email);
    };
}

std::string commit_id_json(const std::string& id) { return nlohmann::json(id).dump(); }

Task git_commit(CommandContext& ctx, Feature f, std::int64_t repo_id, std::string path, std::string message,
                std::optional<std::vector<std::string>> files, std::string author_name, std::string author_email) {
    if (!ctx.from_main()) co_return forbidden();
    if (message.size() > 65'536) co_return refuse("empty_message", "ileti çok uzun");
    const std::string name = clean_author_name(author_name);
    const std::string email(trim_unicode_space(author_email));
    if (name.empty() || !email_valid(email)) co_return refuse("bad_author", "yazar bilgisi geçersiz");
    if (files && files->empty()) files.reset();
    auto checking = off_thread<CheckedClone>(registry_check_job(f, repo_id, path));
    auto checked = co_await std::move(checking);
    if (!checked) co_return reject(checked.error());
    auto mark = f->state().busy_acquire(checked->entry.path);
    if (!mark) co_return reject(mark.error());
    auto committing = off_thread<std::string>(
        commit_job(std::move(checked->repo), checked->entry.path, std::move(files), message, name, email));
    auto committed = co_await std::move(committing);
    co_return reply_of(committed, commit_id_json);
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
    auto checked = clone_registry_check(f->state(), f->options().data_dir, repo_id, path);
    if (!checked) return reject(checked.error());
    checked->repo.reset();
    if (!f->options().open_path) return reject({"git", "açıcı yok", {}, {}, {}});
    if (auto opened = f->options().open_path(checked->entry.path); !opened)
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
                   arg<std::string>("name"), arg<Opt>("defaultBranch"), lib::secret_arg("token"),
                   arg<std::string>("opId"), arg<Opt>("title"));
    lib::add_async(t, "git_link_existing", git_link_existing, st, arg<std::int64_t>("repoId"),
                   arg<std::string>("url"), arg<Opt>("title"));
    lib::add_async(t, "git_fetch", git_fetch, st, arg<std::int64_t>("repoId"), arg<std::string>("path"),
                   lib::secret_arg("token"), arg<std::string>("opId"));
    lib::add_async(t, "git_pull", git_pull, st, arg<std::int64_t>("repoId"), arg<std::string>("path"),
                   lib::secret_arg("token"), arg<std::string>("opId"));
    lib::add_async(t, "git_push", git_push, st, arg<std::int64_t>("repoId"), arg<std::string>("path"),
                   lib::secret_arg("token"), arg<std::string>("opId"));
    lib::add_async(t, "git_local_status", git_local_status, st, arg<std::int64_t>("repoId"), arg<std::string>("path"));
    lib::add_async(t, "git_local_diff", git_local_diff, st, arg<std::int64_t>("repoId"), arg<std::string>("path"),
                   arg<std::string>("file"));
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
