#include "app/src/git/repo_ops.hpp"

#include <git2.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/src/git/op_context.hpp"
#include "app/src/git/pull_checkout.hpp"
#include "app/src/git/remote_url.hpp"
#include "app/src/git/repo_open.hpp"
#include "app/src/git/tree_path.hpp"

namespace velorn::app::git {
namespace {

std::string oid_hex(const git_oid& oid) {
    char buf[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(buf, sizeof buf, &oid);
    return buf;
}

GitError err(int rc) { return last_git_error(rc); }

// A network call that failed after a cancel failed because of it, whatever libgit2 made of the
// request that the cancel ended.
GitError network_err(int rc, const ProgressSink& sink) {
    if (!sink.canceled()) return err(rc);
    (void)take_http_failure();
    return GitError{"canceled", std::string(k_msg_canceled), {}, {}, {}};
}

int on_transfer(const git_indexer_progress* stats, void* payload) {
    auto* sink = static_cast<ProgressSink*>(payload);
    GitProgress p;
    if (stats->received_objects < stats->total_objects) {
        p = {"receiving", stats->received_objects, stats->total_objects, stats->received_bytes};
    } else {
        p = {"indexing", stats->indexed_deltas, stats->total_deltas, stats->received_bytes};
    }
    return sink->report(p) ? 0 : GIT_EUSER;
}

int on_push_transfer(unsigned int current, unsigned int total, size_t bytes, void* payload) {
    (void)static_cast<ProgressSink*>(payload)->report({"pushing", current, total, bytes});
    return 0;
}

void on_checkout(const char*, size_t completed, size_t total, void* payload) {
    (void)static_cast<ProgressSink*>(payload)->report({"checkout", completed, total, 0});
}

git_remote_callbacks remote_progress_callbacks(ProgressSink& sink) {
    git_remote_callbacks cb = GIT_REMOTE_CALLBACKS_INIT;
    cb.transfer_progress = on_transfer;
    cb.push_transfer_progress = on_push_transfer;
    cb.payload = &sink;
    return cb;
}

// The short name of HEAD's branch, none when HEAD is detached or names no branch.
std::optional<std::string> current_branch(git_repository* repo) {
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo, "HEAD") < 0) return std::nullopt;
    RefPtr head(raw);
    if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) return std::nullopt;
    std::string_view target = git_reference_symbolic_target(head.get());
    if (!target.starts_with("refs/heads/")) return std::nullopt;
    return std::string(target.substr(11));
}

std::optional<git_oid> head_commit(git_repository* repo) {
    git_oid oid;
    if (git_reference_name_to_id(&oid, repo, "HEAD") < 0) return std::nullopt;
    return oid;
}

bool index_has_conflicts(git_repository* repo) {
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repo) < 0) return false;
    IndexPtr index(raw);
    return git_index_has_conflicts(index.get()) != 0;
}

std::string upstream_ref_name(git_repository* repo, const std::string& branch) {
    git_buf buf = GIT_BUF_INIT;
    const std::string local = "refs/heads/" + branch;
    std::string name;
    if (git_branch_upstream_name(&buf, repo, local.c_str()) == 0) name.assign(buf.ptr, buf.size);
    else name = "refs/remotes/origin/" + branch;
    git_buf_dispose(&buf);
    return name;
}

GitResult<> fetch_origin(git_repository* repo, ProgressSink& sink, const char* reflog) {
    git_remote* raw = nullptr;
    if (int rc = git_remote_lookup(&raw, repo, "origin"); rc < 0) return std::unexpected(err(rc));
    RemotePtr origin(raw);
    git_fetch_options opts = GIT_FETCH_OPTIONS_INIT;
    opts.callbacks = remote_progress_callbacks(sink);
    opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_ALL;
    opts.update_fetchhead = 1;
    opts.prune = GIT_FETCH_NO_PRUNE;
    if (int rc = git_remote_fetch(origin.get(), nullptr, &opts, reflog); rc < 0)
        return std::unexpected(network_err(rc, sink));
    return {};
}

void remove_entries(const std::filesystem::path& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(entry.path(), ec);
}

struct CheckoutConflicts {
    std::vector<std::string> paths;
};

int on_checkout_notify(git_checkout_notify_t why, const char* path, const git_diff_file*, const git_diff_file*,
                       const git_diff_file*, void* payload) {
    if (why == GIT_CHECKOUT_NOTIFY_CONFLICT && path) static_cast<CheckoutConflicts*>(payload)->paths.emplace_back(path);
    return 0;
}

// A safe checkout of `target` over the working tree that matches `baseline` (none: HEAD's tree).
GitResult<> checkout_safely(git_repository* repo, git_tree* target, git_tree* baseline, ProgressSink* sink,
                            unsigned extra_strategy = 0) {
    CheckoutConflicts conflicts;
    git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
    opts.checkout_strategy = GIT_CHECKOUT_SAFE | extra_strategy;
    opts.notify_flags = GIT_CHECKOUT_NOTIFY_CONFLICT;
    opts.notify_cb = on_checkout_notify;
    opts.notify_payload = &conflicts;
    opts.baseline = baseline;
    if (sink) {
        opts.progress_cb = on_checkout;
        opts.progress_payload = sink;
    }
    const int rc = git_checkout_tree(repo, reinterpret_cast<git_object*>(target), &opts);
    if (rc == GIT_ECONFLICT || !conflicts.paths.empty()) {
        GitError e{"conflict", std::string(k_msg_would_overwrite), {}, {}, std::move(conflicts.paths)};
        (void)take_http_failure();
        return std::unexpected(std::move(e));
    }
    if (rc < 0) return std::unexpected(err(rc));
    return {};
}

GitResult<TreePtr> tree_of(git_repository* repo, const git_oid& commit_id) {
    git_commit* c = nullptr;
    if (int rc = git_commit_lookup(&c, repo, &commit_id); rc < 0) return std::unexpected(err(rc));
    CommitPtr commit(c);
    git_tree* t = nullptr;
    if (int rc = git_commit_tree(&t, commit.get()); rc < 0) return std::unexpected(err(rc));
    return TreePtr(t);
}

std::string status_kind(unsigned flags) {
    if (flags & GIT_STATUS_CONFLICTED) return "conflicted";
    if (flags & (GIT_STATUS_INDEX_NEW | GIT_STATUS_WT_NEW)) return "new";
    if (flags & (GIT_STATUS_INDEX_DELETED | GIT_STATUS_WT_DELETED)) return "deleted";
    if (flags & (GIT_STATUS_INDEX_RENAMED | GIT_STATUS_WT_RENAMED)) return "renamed";
    if (flags & (GIT_STATUS_INDEX_TYPECHANGE | GIT_STATUS_WT_TYPECHANGE)) return "typechange";
    return "modified";
}

nlohmann::ordered_json opt_text(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

std::string dump(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

bool branch_name_valid(const std::string& name) {
    if (name.empty()) return false;
    git_library_init();
    int valid = 0;
    const std::string ref = "refs/heads/" + name;
    return git_reference_name_is_valid(&valid, ref.c_str()) == 0 && valid != 0;
}

GitResult<> repo_clone(const std::string& url, const std::filesystem::path& target,
                       const std::optional<std::string>& branch, ProgressSink& sink) {
    git_library_init();
    std::error_code ec;
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(target, ec));
    if (existed) {
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(target, ec)))
            return git_fail("not_empty", "hedef klasör boş değil");
        std::filesystem::directory_iterator it(target, ec);
        if (ec || it != std::filesystem::directory_iterator()) return git_fail("not_empty", "hedef klasör boş değil");
    }
    git_clone_options opts = GIT_CLONE_OPTIONS_INIT;
    opts.fetch_opts.callbacks = remote_progress_callbacks(sink);
    opts.checkout_opts.checkout_strategy = GIT_CHECKOUT_SAFE;
    opts.checkout_opts.progress_cb = on_checkout;
    opts.checkout_opts.progress_payload = &sink;
    git_repository* raw = nullptr;
    const int rc = git_clone(&raw, url.c_str(), target.c_str(), &opts);
    if (rc < 0) {
        GitError e = network_err(rc, sink);
        if (existed) remove_entries(target);
        else std::filesystem::remove_all(target, ec);
        return std::unexpected(std::move(e));
    }
    RepoPtr repo(raw);
    if (!head_commit(repo.get()) && branch && branch_name_valid(*branch)) {
        (void)git_repository_set_head(repo.get(), ("refs/heads/" + *branch).c_str());
    }
    return {};
}

GitResult<> repo_fetch(git_repository* repo, const std::string& folder, ProgressSink& sink) {
    if (auto ready = repo_ready(repo, folder); !ready) return ready;
    return fetch_origin(repo, sink, "fetch");
}

GitResult<PullOutcome> repo_pull(git_repository* repo, const std::string& folder, ProgressSink& sink) {
    if (auto ready = repo_ready(repo, folder); !ready) return std::unexpected(ready.error());
    if (index_has_conflicts(repo)) return git_fail("conflict", std::string(k_msg_index_conflict));
    auto branch = current_branch(repo);
    if (!branch) return git_fail("detached", std::string(k_msg_detached));
    if (auto f = fetch_origin(repo, sink, "pull"); !f) return std::unexpected(f.error());

    const std::string upstream_name = upstream_ref_name(repo, *branch);
    git_reference* raw_up = nullptr;
    if (git_reference_lookup(&raw_up, repo, upstream_name.c_str()) < 0) {
        auto head = head_commit(repo);
        return PullOutcome{"no_upstream", head ? std::optional(oid_hex(*head)) : std::nullopt, 0};
    }
    RefPtr up_ref(raw_up);
    const git_oid* up_target = git_reference_target(up_ref.get());
    if (!up_target) return git_fail("git", "uzak dal çözülemedi");
    const git_oid upstream = *up_target;

    std::uint64_t commits = 0;
    const auto local = head_commit(repo);
    if (!local) {
        git_revwalk* w = nullptr;
        if (git_revwalk_new(&w, repo) == 0) {
            RevwalkPtr walk(w);
            git_revwalk_push(walk.get(), &upstream);
            git_oid next;
            while (commits < 100'000 && git_revwalk_next(&next, walk.get()) == 0) ++commits;
        }
    } else {
        size_t ahead = 0, behind = 0;
        if (git_graph_ahead_behind(&ahead, &behind, repo, &*local, &upstream) < 0) behind = 0;
        if (git_oid_equal(&*local, &upstream) || git_graph_descendant_of(repo, &*local, &upstream) == 1)
            return PullOutcome{"up_to_date", oid_hex(*local), 0};
        if (git_graph_descendant_of(repo, &upstream, &*local) != 1) {
            ahead = behind = 0;
            if (git_graph_ahead_behind(&ahead, &behind, repo, &*local, &upstream) < 0) ahead = behind = 0;
            GitError e{"diverged", std::to_string(ahead) + " yerel, " + std::to_string(behind) + " uzak commit", {}, {}, {std::to_string(ahead), std::to_string(behind)}};
            return std::unexpected(std::move(e));
        }
        commits = behind;
    }

    auto new_tree = tree_of(repo, upstream);
    if (!new_tree) return std::unexpected(new_tree.error());
    const std::string local_ref = "refs/heads/" + *branch;
    git_reference* raw_branch = nullptr;
    const bool branch_exists = git_reference_lookup(&raw_branch, repo, local_ref.c_str()) == 0;
    RefPtr branch_ref(raw_branch);

    if (!branch_exists) {
        // No commit yet: the working tree has no baseline to lose, so it is written first.
        if (auto c = checkout_safely(repo, new_tree->get(), nullptr, &sink); !c) return std::unexpected(c.error());
        git_reference* created = nullptr;
        if (int rc = git_reference_create(&created, repo, local_ref.c_str(), &upstream, 0, "pull: dal oluşturuldu"); rc < 0)
            return std::unexpected(err(rc));
        RefPtr created_ref(created);
        git_reference* as_branch = nullptr;
        if (git_branch_lookup(&as_branch, repo, branch->c_str(), GIT_BRANCH_LOCAL) == 0) {
            RefPtr b(as_branch);
            (void)git_branch_set_upstream(b.get(), ("origin/" + *branch).c_str());
        }
    } else {
        // The tree is written first, against the old commit, and the branch follows: a pull cut short
        // at any point leaves the branch on the old commit, so the tree never shows the incoming
        // commits as local edits reverting them.
        auto old_tree = tree_of(repo, *local);
        if (!old_tree) return std::unexpected(old_tree.error());
        // Refused before anything is written when a local edit is in the way.
        if (auto dry = checkout_safely(repo, new_tree->get(), old_tree->get(), nullptr, GIT_CHECKOUT_DRY_RUN); !dry)
            return std::unexpected(dry.error());
        // The new files are staged whole before any goes into place (pull_checkout.hpp); a change beyond
        // plain files and links is checked out by libgit2 itself.
        auto placed = pull_checkout(repo, local_ref.c_str(), *local, upstream, &sink);
        GitResult<> c = placed ? GitResult<>{} : GitResult<>(std::unexpected(placed.error()));
        if (placed && *placed == PullCheckout::Unstaged) c = checkout_safely(repo, new_tree->get(), old_tree->get(), &sink);
        if (!c) {
            // A refused checkout wrote nothing; one that failed midway has its files taken back.
            if (c.error().code != "conflict") (void)checkout_safely(repo, old_tree->get(), new_tree->get(), nullptr);
            pull_record_clear(repo);
            return std::unexpected(c.error());
        }
        git_reference* moved = nullptr;
        if (int rc = git_reference_set_target(&moved, branch_ref.get(), &upstream, "pull: fast-forward"); rc < 0) {
            (void)checkout_safely(repo, old_tree->get(), new_tree->get(), nullptr);
            pull_record_clear(repo);
            return std::unexpected(err(rc));
        }
        git_reference_free(moved);
        pull_record_clear(repo);
    }
    if (int rc = git_repository_set_head(repo, local_ref.c_str()); rc < 0) return std::unexpected(err(rc));
    return PullOutcome{"fast_forward", oid_hex(upstream), commits};
}

namespace {

struct PushRefusals {
    std::string pushed;       // the reference the push updates
    bool confirmed = false;   // the server's report says it was updated
    std::vector<std::string> records;
};

int on_push_update(const char* refname, const char* status, void* payload) {
    auto* r = static_cast<PushRefusals*>(payload);
    if (status) r->records.push_back(std::string(refname) + ": " + status);
    else if (refname && r->pushed == refname) r->confirmed = true;
    return 0;
}

}  // namespace

GitResult<PushOutcome> repo_push(git_repository* repo, const std::string& folder, ProgressSink& sink) {
    if (auto ready = repo_ready(repo, folder); !ready) return std::unexpected(ready.error());
    auto branch = current_branch(repo);
    if (!branch) return git_fail("detached", std::string(k_msg_detached));
    auto head = head_commit(repo);
    if (!head) return git_fail("no_commits", "gönderilecek commit yok");
    git_remote* raw = nullptr;
    if (int rc = git_remote_lookup(&raw, repo, "origin"); rc < 0) return std::unexpected(err(rc));
    RemotePtr origin(raw);
    // The address checked against the registry is the fetch one; a push address of its own (pushurl,
    // pushInsteadOf) would take the branch and the token elsewhere.
    const char* fetch_url = git_remote_url(origin.get());
    const char* push_url = git_remote_pushurl(origin.get());
    if (push_url && (!fetch_url || !remote_urls_match(push_url, fetch_url)))
        return git_fail("origin_mismatch", "klasördeki deponun adresi bu repoya ait değil");

    PushRefusals refusals;
    git_push_options opts = GIT_PUSH_OPTIONS_INIT;
    opts.callbacks = remote_progress_callbacks(sink);
    opts.callbacks.push_update_reference = on_push_update;
    // Both callbacks share one payload: the refusals travel through a second object.
    struct Payload {
        ProgressSink* sink;
        PushRefusals* refusals;
    };
    Payload payload{&sink, &refusals};
    opts.callbacks.payload = &payload;
    opts.callbacks.push_transfer_progress = [](unsigned current, unsigned total, size_t bytes, void* p) {
        (void)static_cast<Payload*>(p)->sink->report({"pushing", current, total, bytes});
        return 0;
    };
    opts.callbacks.transfer_progress = nullptr;
    opts.callbacks.push_update_reference = [](const char* refname, const char* status, void* p) {
        return on_push_update(refname, status, static_cast<Payload*>(p)->refusals);
    };
    refusals.pushed = "refs/heads/" + *branch;
    const std::string spec = "refs/heads/" + *branch + ":refs/heads/" + *branch;
    char* spec_text = const_cast<char*>(spec.c_str());
    git_strarray specs{&spec_text, 1};
    if (int rc = git_remote_push(origin.get(), &specs, &opts); rc < 0)
        return std::unexpected(network_err(rc, sink));
    // A report that leaves the branch out did not update it.
    if (refusals.records.empty() && !refusals.confirmed)
        refusals.records.push_back(refusals.pushed + ": sunucu güncellendiğini bildirmedi");
    if (!refusals.records.empty()) {
        std::string joined;
        for (const auto& r : refusals.records) joined += (joined.empty() ? "" : "; ") + r;
        return std::unexpected(GitError{"rejected", joined, {}, {}, refusals.records});
    }
    const std::string tracking = "refs/remotes/origin/" + *branch;
    git_reference* existing = nullptr;
    if (git_reference_lookup(&existing, repo, tracking.c_str()) == 0) {
        git_reference_free(existing);
    } else {
        git_reference* created = nullptr;
        if (git_reference_create(&created, repo, tracking.c_str(), &*head, 1, "push") == 0) git_reference_free(created);
    }
    git_reference* local = nullptr;
    if (git_branch_lookup(&local, repo, branch->c_str(), GIT_BRANCH_LOCAL) == 0) {
        RefPtr local_ref(local);
        git_reference* up = nullptr;
        if (git_branch_upstream(&up, local_ref.get()) == 0) git_reference_free(up);
        else (void)git_branch_set_upstream(local_ref.get(), ("origin/" + *branch).c_str());
    }
    return PushOutcome{*branch, oid_hex(*head)};
}

GitResult<LocalStatus> repo_status(git_repository* repo, const std::string& folder) {
    if (auto ready = repo_ready(repo, folder); !ready) return std::unexpected(ready.error());
    LocalStatus s;
    s.detached = git_repository_head_detached(repo) == 1;
    s.branch = current_branch(repo);
    auto head = head_commit(repo);
    if (head) s.head = oid_hex(*head);
    s.unborn = !head && !s.detached;
    if (s.branch) {
        const std::string up = upstream_ref_name(repo, *s.branch);
        git_oid up_oid;
        git_reference* raw = nullptr;
        if (git_reference_lookup(&raw, repo, up.c_str()) == 0) {
            RefPtr ref(raw);
            s.upstream = up.starts_with("refs/remotes/") ? up.substr(13) : up;
            if (head && git_reference_name_to_id(&up_oid, repo, up.c_str()) == 0) {
                size_t ahead = 0, behind = 0;
                if (git_graph_ahead_behind(&ahead, &behind, repo, &*head, &up_oid) == 0) {
                    s.ahead = ahead;
                    s.behind = behind;
                }
            }
        }
    }
    git_status_options opts = GIT_STATUS_OPTIONS_INIT;
    opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                 GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX | GIT_STATUS_OPT_RENAMES_INDEX_TO_WORKDIR;
    git_status_list* raw_list = nullptr;
    if (int rc = git_status_list_new(&raw_list, repo, &opts); rc < 0) return std::unexpected(err(rc));
    StatusListPtr list(raw_list);
    const size_t n = git_status_list_entrycount(list.get());
    for (size_t i = 0; i < n; ++i) {
        const git_status_entry* e = git_status_byindex(list.get(), i);
        const unsigned f = e->status;
        if (f == GIT_STATUS_CURRENT || (f & GIT_STATUS_IGNORED)) continue;
        ChangedFile c;
        const git_diff_delta* wt = e->index_to_workdir;
        const git_diff_delta* ix = e->head_to_index;
        if (wt && wt->new_file.path) c.path = wt->new_file.path;
        else if (ix && ix->new_file.path) c.path = ix->new_file.path;
        else if (wt && wt->old_file.path) c.path = wt->old_file.path;
        else if (ix && ix->old_file.path) c.path = ix->old_file.path;
        c.kind = status_kind(f);
        c.staged = (f & (GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_DELETED |
                         GIT_STATUS_INDEX_RENAMED | GIT_STATUS_INDEX_TYPECHANGE)) != 0;
        c.unstaged = (f & (GIT_STATUS_WT_NEW | GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED |
                           GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_RENAMED)) != 0;
        if (c.kind == "conflicted") ++s.conflicted;
        s.files.push_back(std::move(c));
    }
    std::sort(s.files.begin(), s.files.end(), [](const ChangedFile& a, const ChangedFile& b) { return a.path < b.path; });
    s.origin = repo_origin_url(repo);
    return s;
}

GitResult<std::string> repo_commit(git_repository* repo, const std::string& folder,
                                   const std::optional<std::vector<std::string>>& files, const std::string& message,
                                   const std::string& author_name, const std::string& author_email) {
    const std::string text(trim_unicode(message));
    if (text.empty()) return git_fail("empty_message", "commit iletisi boş");
    if (auto ready = repo_ready(repo, folder); !ready) return std::unexpected(ready.error());
    if (git_repository_is_bare(repo)) return git_fail("git", "çıplak depo");
    auto branch = current_branch(repo);
    if (!branch) return git_fail("detached", std::string(k_msg_detached));
    if (index_has_conflicts(repo)) return git_fail("conflict", std::string(k_msg_index_conflict));
    if (files) {
        for (const auto& p : *files)
            if (!tree_path_plain(p)) return git_fail("bad_path", p);
    }
    git_index* raw_index = nullptr;
    if (int rc = git_repository_index(&raw_index, repo); rc < 0) return std::unexpected(err(rc));
    IndexPtr index(raw_index);
    const std::filesystem::path workdir(git_repository_workdir(repo));
    if (files) {
        // A path reached through a link is not the clone's file; one past another non-folder is absent.
        for (const auto& p : *files) {
            const int way = folders_on_the_way(workdir, p, false);
            if (way == ELOOP) return git_fail("bad_path", p);
            if (way != 0 && way != ENOTDIR)
                return git_fail("io", p + ": " + std::error_code(way, std::generic_category()).message());
        }
        for (const auto& p : *files) {
            std::error_code ec;
            const bool exists = std::filesystem::exists(std::filesystem::symlink_status(workdir / p, ec));
            const int rc = exists ? git_index_add_bypath(index.get(), p.c_str()) : git_index_remove_bypath(index.get(), p.c_str());
            if (rc < 0) return std::unexpected(err(rc));
        }
    } else {
        char* all = const_cast<char*>("*");
        git_strarray spec{&all, 1};
        if (int rc = git_index_add_all(index.get(), &spec, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr); rc < 0)
            return std::unexpected(err(rc));
        if (int rc = git_index_update_all(index.get(), &spec, nullptr, nullptr); rc < 0) return std::unexpected(err(rc));
    }
    if (int rc = git_index_write(index.get()); rc < 0) return std::unexpected(err(rc));
    git_oid tree_id;
    if (int rc = git_index_write_tree(&tree_id, index.get()); rc < 0) return std::unexpected(err(rc));
    auto head = head_commit(repo);
    CommitPtr parent;
    if (head) {
        git_commit* p = nullptr;
        if (int rc = git_commit_lookup(&p, repo, &*head); rc < 0) return std::unexpected(err(rc));
        parent.reset(p);
        if (git_oid_equal(git_commit_tree_id(parent.get()), &tree_id))
            return git_fail("nothing_to_commit", "commit edilecek değişiklik yok");
    }
    git_tree* raw_tree = nullptr;
    if (int rc = git_tree_lookup(&raw_tree, repo, &tree_id); rc < 0) return std::unexpected(err(rc));
    TreePtr tree(raw_tree);
    if (!head && git_tree_entrycount(tree.get()) == 0)
        return git_fail("nothing_to_commit", "commit edilecek değişiklik yok");
    git_signature* raw_sig = nullptr;
    if (int rc = git_signature_now(&raw_sig, author_name.c_str(), author_email.c_str()); rc < 0)
        return std::unexpected(err(rc));
    SignaturePtr sig(raw_sig);
    const git_commit* parents[1] = {parent.get()};
    git_oid commit_id;
    if (int rc = git_commit_create(&commit_id, repo, "HEAD", sig.get(), sig.get(), nullptr, text.c_str(), tree.get(),
                                   parent ? 1 : 0, parent ? parents : nullptr);
        rc < 0)
        return std::unexpected(err(rc));
    return oid_hex(commit_id);
}

namespace {

// Opens the folder once for one of the works above.
template <class T, class Work>
GitResult<T> on_folder(const std::string& folder, Work work) {
    auto repo = open_folder_repo(folder);
    if (!repo) return std::unexpected(repo.error());
    return work(repo->get());
}

}  // namespace

GitResult<> repo_fetch(const std::string& folder, ProgressSink& sink) {
    return on_folder<void>(folder, [&](git_repository* r) { return repo_fetch(r, folder, sink); });
}
GitResult<PullOutcome> repo_pull(const std::string& folder, ProgressSink& sink) {
    return on_folder<PullOutcome>(folder, [&](git_repository* r) { return repo_pull(r, folder, sink); });
}
GitResult<PushOutcome> repo_push(const std::string& folder, ProgressSink& sink) {
    return on_folder<PushOutcome>(folder, [&](git_repository* r) { return repo_push(r, folder, sink); });
}
GitResult<LocalStatus> repo_status(const std::string& folder) {
    return on_folder<LocalStatus>(folder, [&](git_repository* r) { return repo_status(r, folder); });
}
GitResult<std::string> repo_commit(const std::string& folder, const std::optional<std::vector<std::string>>& files,
                                   const std::string& message, const std::string& author_name,
                                   const std::string& author_email) {
    if (trim_unicode(message).empty()) return git_fail("empty_message", "commit iletisi boş");
    return on_folder<std::string>(folder, [&](git_repository* r) {
        return repo_commit(r, folder, files, message, author_name, author_email);
    });
}

std::string local_status_json(const LocalStatus& s) {
    nlohmann::ordered_json j;
    j["branch"] = opt_text(s.branch);
    j["head"] = opt_text(s.head);
    j["upstream"] = opt_text(s.upstream);
    j["detached"] = s.detached;
    j["unborn"] = s.unborn;
    j["ahead"] = s.ahead;
    j["behind"] = s.behind;
    j["changed"] = static_cast<std::uint64_t>(s.files.size());
    j["conflicted"] = s.conflicted;
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const auto& f : s.files) {
        nlohmann::ordered_json e;
        e["path"] = f.path;
        e["kind"] = f.kind;
        e["staged"] = f.staged;
        e["unstaged"] = f.unstaged;
        files.push_back(std::move(e));
    }
    j["files"] = std::move(files);
    j["origin"] = opt_text(s.origin);
    return dump(j);
}

std::string pull_outcome_json(const PullOutcome& o) {
    nlohmann::ordered_json j;
    j["result"] = o.result;
    j["head"] = opt_text(o.head);
    j["commits"] = o.commits;
    return dump(j);
}

std::string push_outcome_json(const PushOutcome& o) {
    nlohmann::ordered_json j;
    j["branch"] = o.branch;
    j["head"] = o.head;
    return dump(j);
}

}  // namespace velorn::app::git
