#include "app/src/git/pull_checkout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/git/repo_open.hpp"
#include "app/src/git/tree_path.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/random_id.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/fs/unique_fd.hpp"

namespace velorn::app::git {
namespace {

namespace stdfs = std::filesystem;
inline constexpr log::Target k_log{"app::git::pull"};
using DiffPtr = GitPtr<git_diff, git_diff_free>;
using BlobPtr = GitPtr<git_blob, git_blob_free>;

// Git folders with a pull of this process under way: their records are not another's leftovers,
// also where the file system keeps no writer's mark.
std::mutex g_running_mutex;
std::set<std::string> g_running;

bool pull_running_here(git_repository* repo) {
    std::lock_guard lock(g_running_mutex);
    return g_running.contains(git_repository_path(repo));
}

stdfs::path stage_dir(git_repository* repo) { return stdfs::path(git_repository_path(repo)) / "velorn-pull"; }
stdfs::path record_path(git_repository* repo) { return stdfs::path(git_repository_path(repo)) / "velorn-pull.json"; }

struct Change {
    std::string path;
    std::optional<git_oid> from;  // none: added
    std::optional<git_oid> to;    // none: deleted
    std::uint32_t to_mode = 0;
};

bool plain_mode(std::uint32_t mode) {
    return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE || mode == GIT_FILEMODE_LINK;
}

GitError bad_path(const std::string& path) { return GitError{"bad_path", path, {}, {}, {path}}; }

GitResult<TreePtr> commit_tree(git_repository* repo, const git_oid& id) {
    git_commit* c = nullptr;
    if (int rc = git_commit_lookup(&c, repo, &id); rc < 0) return std::unexpected(last_git_error(rc));
    CommitPtr commit(c);
    git_tree* t = nullptr;
    if (int rc = git_commit_tree(&t, commit.get()); rc < 0) return std::unexpected(last_git_error(rc));
    return TreePtr(t);
}

// The files `to` changes against `from`, in the diff's order; none when an entry is more than a plain
// file or link (a submodule, say).
GitResult<std::optional<std::vector<Change>>> changes_between(git_repository* repo, const git_oid& from,
                                                              const git_oid& to) {
    auto old_tree = commit_tree(repo, from);
    if (!old_tree) return std::unexpected(old_tree.error());
    auto new_tree = commit_tree(repo, to);
    if (!new_tree) return std::unexpected(new_tree.error());
    git_diff* raw = nullptr;
    if (int rc = git_diff_tree_to_tree(&raw, repo, old_tree->get(), new_tree->get(), nullptr); rc < 0)
        return std::unexpected(last_git_error(rc));
    DiffPtr diff(raw);
    // Every path is judged before any entry hands the change to libgit2's own checkout.
    for (size_t i = 0, n = git_diff_num_deltas(diff.get()); i < n; ++i) {
        const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
        for (const char* path : {d->old_file.path, d->new_file.path})
            if (path && !tree_path_plain(path)) return std::unexpected(bad_path(path));
    }
    std::vector<Change> out;
    for (size_t i = 0, n = git_diff_num_deltas(diff.get()); i < n; ++i) {
        const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
        Change c;
        switch (d->status) {
            case GIT_DELTA_ADDED:
                c.path = d->new_file.path;
                break;
            case GIT_DELTA_DELETED:
                c.path = d->old_file.path;
                break;
            case GIT_DELTA_MODIFIED:
                c.path = d->new_file.path;
                break;
            default:
                return std::optional<std::vector<Change>>();
        }
        if (d->status != GIT_DELTA_ADDED) {
            if (!plain_mode(d->old_file.mode)) return std::optional<std::vector<Change>>();
            c.from = d->old_file.id;
        }
        if (d->status != GIT_DELTA_DELETED) {
            if (!plain_mode(d->new_file.mode)) return std::optional<std::vector<Change>>();
            c.to = d->new_file.id;
            c.to_mode = d->new_file.mode;
        }
        out.push_back(std::move(c));
    }
    return std::optional<std::vector<Change>>(std::move(out));
}

// The blob id of what the working tree holds at `path` (filters applied); none when nothing is there
// or it is no file or link.
std::optional<git_oid> workdir_id(git_repository* repo, const std::string& path) {
    const stdfs::path full = stdfs::path(git_repository_workdir(repo)) / path;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return std::nullopt;
    git_oid id;
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const std::string target = stdfs::read_symlink(full, ec).string();
        if (ec || git_odb_hash(&id, target.data(), target.size(), GIT_OBJECT_BLOB) < 0) return std::nullopt;
        return id;
    }
    if (!S_ISREG(st.st_mode) || git_repository_hashfile(&id, repo, full.c_str(), GIT_OBJECT_BLOB, path.c_str()) < 0)
        return std::nullopt;
    return id;
}

bool present(git_repository* repo, const std::string& path) {
    struct stat st {};
    return ::lstat((stdfs::path(git_repository_workdir(repo)) / path).c_str(), &st) == 0;
}

bool same(const std::optional<git_oid>& a, const std::optional<git_oid>& b) {
    return a && b && git_oid_equal(&*a, &*b);
}

GitError io_error(int err, const std::string& what) {
    return GitError{"io", what + ": " + std::error_code(err, std::generic_category()).message(), {}, {}, {}};
}

// The new content of `c` as the working tree would hold it, written whole and flushed to `file`.
GitResult<> write_staged(git_repository* repo, const Change& c, const stdfs::path& file) {
    git_blob* raw = nullptr;
    if (int rc = git_blob_lookup(&raw, repo, &*c.to); rc < 0) return std::unexpected(last_git_error(rc));
    BlobPtr blob(raw);
    if (c.to_mode == GIT_FILEMODE_LINK) {
        const std::string target(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                 static_cast<std::size_t>(git_blob_rawsize(blob.get())));
        if (::symlink(target.c_str(), file.c_str()) != 0) return std::unexpected(io_error(errno, c.path));
        return {};
    }
    struct Buf {
        git_buf b = GIT_BUF_INIT;
        ~Buf() { git_buf_dispose(&b); }
    } buf;
    git_blob_filter_options opts = GIT_BLOB_FILTER_OPTIONS_INIT;
    if (int rc = git_blob_filter(&buf.b, blob.get(), c.path.c_str(), &opts); rc < 0)
        return std::unexpected(last_git_error(rc));
    const std::string_view bytes(buf.b.ptr ? buf.b.ptr : "", buf.b.size);
    const mode_t mode = c.to_mode == GIT_FILEMODE_BLOB_EXECUTABLE ? 0777 : 0666;
    core::fs::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) return std::unexpected(io_error(errno, c.path));
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(io_error(n < 0 ? errno : EIO, c.path));
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return std::unexpected(io_error(errno, c.path));
    if (auto closed = fd.close(); !closed) return std::unexpected(io_error(closed.error().os_errno, c.path));
    return {};
}

void sync_folder(const stdfs::path& dir) {
    core::fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) (void)::fsync(fd.get());
}

// The record, marked with this process until the pull is done: the mark survives the rename.
GitResult<> write_record(git_repository* repo, const char* branch, const git_oid& from, const git_oid& to) {
    char from_hex[GIT_OID_HEXSZ + 1] = {}, to_hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(from_hex, sizeof from_hex, &from);
    git_oid_tostr(to_hex, sizeof to_hex, &to);
    const std::string text = nlohmann::json{{"branch", branch}, {"from", from_hex}, {"to", to_hex}}.dump();
    const stdfs::path dir = git_repository_path(repo);
    const stdfs::path tmp = dir / core::fs::temp_sibling_name(random_u64());
    core::fs::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) return std::unexpected(io_error(errno, "velorn-pull.json"));
    core::fs::mark_part_owner(fd.get());
    core::fs::remove_dead_writers_temps(dir);
    const bool whole = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd.get()) == 0 && fd.close().has_value();
    if (!whole || ::rename(tmp.c_str(), record_path(repo).c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(io_error(e ? e : EIO, "velorn-pull.json"));
    }
    sync_folder(dir);
    return {};
}

// Removes `path`'s empty parent folders up to the working tree, as a deletion by checkout does.
void remove_empty_parents(git_repository* repo, const std::string& path) {
    const stdfs::path root = stdfs::path(git_repository_workdir(repo)).lexically_normal();
    for (stdfs::path at = (root / path).parent_path(); at.lexically_normal() != root && at.has_relative_path();
         at = at.parent_path()) {
        if (::rmdir(at.c_str()) != 0) break;
    }
}

bool ignored(git_repository* repo, const std::string& path) {
    int yes = 0;
    return git_ignore_path_is_ignored(&yes, repo, path.c_str()) == 0 && yes == 1;
}

// Whether the working tree's `path` may be replaced by `c`'s new content: it holds the old content,
// or nothing, or a file the repository ignores (for an added path), or the new content already.
bool replaceable(git_repository* repo, const Change& c) {
    const auto current = workdir_id(repo, c.path);
    if (same(current, c.to)) return true;
    if (c.from) return same(current, c.from);
    return !present(repo, c.path) || ignored(repo, c.path);
}

// Deletions, then the staged files renamed into place. `strict` (a pull under way): a path that is
// not replaceable refuses the pull before anything is touched, and one that changes since is an
// error. Otherwise (finishing a pull) such a path is left as it is: someone changed it since.
GitResult<> place(git_repository* repo, const std::vector<Change>& changes, bool strict) {
    const stdfs::path workdir = git_repository_workdir(repo);
    if (strict) {
        // A link on the way is refused unless the pull deletes it (a link replaced by a folder).
        std::set<std::string> deleted;
        for (const auto& c : changes)
            if (!c.to) deleted.insert(c.path);
        for (const auto& c : changes) {
            for (std::size_t end = c.path.find('/'); end != std::string::npos; end = c.path.find('/', end + 1)) {
                const std::string on_the_way = c.path.substr(0, end);
                struct stat st {};
                if (::lstat((workdir / on_the_way).c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
                    !deleted.contains(on_the_way))
                    return std::unexpected(bad_path(c.path));
            }
        }
        std::vector<std::string> blocked;
        for (const auto& c : changes)
            if (c.to && !replaceable(repo, c)) blocked.push_back(c.path);
        if (!blocked.empty())
            return std::unexpected(GitError{"conflict", std::string(k_msg_would_overwrite), {}, {}, std::move(blocked)});
    }
    for (const auto& c : changes) {
        if (c.to || folders_on_the_way(workdir, c.path, false) != 0 || !present(repo, c.path) ||
            !same(workdir_id(repo, c.path), c.from))
            continue;
        if (::unlink((workdir / c.path).c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error(errno, c.path));
        remove_empty_parents(repo, c.path);
    }
    std::size_t i = 0;
    for (const auto& c : changes) {
        if (!c.to) continue;
        const stdfs::path staged = stage_dir(repo) / std::to_string(i++);
        struct stat st {};
        if (::lstat(staged.c_str(), &st) != 0) continue;  // placed before
        if (const int e = folders_on_the_way(workdir, c.path, false); e != 0) {
            if (strict) return std::unexpected(e == ELOOP ? bad_path(c.path) : io_error(e, c.path));
            ::unlink(staged.c_str());
            continue;
        }
        if (same(workdir_id(repo, c.path), c.to)) {
            ::unlink(staged.c_str());
            continue;
        }
        if (!replaceable(repo, c)) {
            if (strict) return std::unexpected(io_error(EEXIST, c.path));
            ::unlink(staged.c_str());
            continue;
        }
        const stdfs::path target = workdir / c.path;
        if (const int e = folders_on_the_way(workdir, c.path, true); e != 0)
            return std::unexpected(e == ELOOP ? bad_path(c.path) : io_error(e, c.path));
        if (::rename(staged.c_str(), target.c_str()) != 0) return std::unexpected(io_error(errno, c.path));
    }
    return {};
}

// The index follows the tree: a placed file is staged from the disk (its stat data kept), one left
// as someone changed it gets the commit's entry, a deleted one goes.
GitResult<> update_index(git_repository* repo, const std::vector<Change>& changes) {
    git_index* raw = nullptr;
    if (int rc = git_repository_index(&raw, repo); rc < 0) return std::unexpected(last_git_error(rc));
    IndexPtr index(raw);
    if (int rc = git_index_read(index.get(), 1); rc < 0) return std::unexpected(last_git_error(rc));
    for (const auto& c : changes) {
        int rc = 0;
        if (!c.to) {
            rc = git_index_remove_bypath(index.get(), c.path.c_str());
        } else if (same(workdir_id(repo, c.path), c.to)) {
            rc = git_index_add_bypath(index.get(), c.path.c_str());
        } else {
            git_index_entry e{};
            e.mode = c.to_mode;
            e.id = *c.to;
            e.path = c.path.c_str();
            rc = git_index_add(index.get(), &e);
        }
        if (rc < 0) return std::unexpected(last_git_error(rc));
    }
    if (int rc = git_index_write(index.get()); rc < 0) return std::unexpected(last_git_error(rc));
    return {};
}

}  // namespace

GitResult<PullCheckout> pull_checkout(git_repository* repo, const char* branch, const git_oid& from, const git_oid& to,
                                      ProgressSink* sink) {
    auto changes = changes_between(repo, from, to);
    if (!changes) return std::unexpected(changes.error());
    if (!*changes) return PullCheckout::Unstaged;
    // A staged file reaches the working tree by a rename only on the same file system.
    struct stat git_dir {}, work_dir {};
    if (!git_repository_workdir(repo) || ::stat(git_repository_path(repo), &git_dir) != 0 ||
        ::stat(git_repository_workdir(repo), &work_dir) != 0 ||
        git_dir.st_dev != work_dir.st_dev)
        return PullCheckout::Unstaged;
    {
        std::lock_guard lock(g_running_mutex);
        g_running.insert(git_repository_path(repo));
    }
    const stdfs::path stage = stage_dir(repo);
    std::error_code ec;
    stdfs::remove_all(stage, ec);
    if (!stdfs::create_directory(stage, ec) || ec) return std::unexpected(io_error(ec ? ec.value() : EEXIST, "velorn-pull"));
    std::size_t total = 0, done = 0;
    for (const auto& c : **changes) total += c.to ? 1 : 0;
    for (const auto& c : **changes) {
        if (!c.to) continue;
        if (auto w = write_staged(repo, c, stage / std::to_string(done)); !w) return std::unexpected(w.error());
        ++done;
        if (sink) (void)sink->report({"checkout", done, total, 0});
    }
    if (total == 0 && sink) (void)sink->report({"checkout", 0, 0, 0});
    sync_folder(stage);
    if (auto r = write_record(repo, branch, from, to); !r) return std::unexpected(r.error());
    if (auto p = place(repo, **changes, true); !p) return std::unexpected(p.error());
    if (auto ix = update_index(repo, **changes); !ix) return std::unexpected(ix.error());
    return PullCheckout::Placed;
}

void pull_record_clear(git_repository* repo) {
    ::unlink(record_path(repo).c_str());
    std::error_code ec;
    stdfs::remove_all(stage_dir(repo), ec);
    std::lock_guard lock(g_running_mutex);
    g_running.erase(git_repository_path(repo));
}

void finish_interrupted_pull(git_repository* repo) {
    if (git_repository_is_bare(repo) || pull_running_here(repo)) return;
    const stdfs::path record = record_path(repo);
    std::error_code ec;
    if (!stdfs::exists(stdfs::symlink_status(record, ec))) {
        // Files staged by a pull that ended before its record: nothing of them is in place.
        if (stdfs::exists(stdfs::symlink_status(stage_dir(repo), ec))) stdfs::remove_all(stage_dir(repo), ec);
        return;
    }
    if (core::fs::part_writer_running(record).value_or(false)) return;
    auto text = core::fs::read_state_file(record);
    if (!text) return;
    const auto j = parse_json_or_discarded(*text);
    git_oid from, to;
    if (!j.is_object() || !j.contains("branch") || !j["branch"].is_string() || !j.contains("from") ||
        !j["from"].is_string() || !j.contains("to") || !j["to"].is_string() ||
        git_oid_fromstr(&from, j["from"].get<std::string>().c_str()) < 0 ||
        git_oid_fromstr(&to, j["to"].get<std::string>().c_str()) < 0) {
        pull_record_clear(repo);
        return;
    }
    const std::string branch = j["branch"].get<std::string>();
    // Only the checked-out branch's pull is finished: its files are the working tree's.
    git_reference* raw = nullptr;
    bool checked_out = false;
    if (git_reference_lookup(&raw, repo, "HEAD") == 0) {
        RefPtr head(raw);
        const char* name = git_reference_symbolic_target(head.get());
        checked_out = name && branch == name;
    }
    raw = nullptr;
    if (!checked_out || git_reference_lookup(&raw, repo, branch.c_str()) < 0) {
        pull_record_clear(repo);
        return;
    }
    RefPtr ref(raw);
    const git_oid* at = git_reference_target(ref.get());
    if (!at || !git_oid_equal(at, &from)) {
        // The branch moved (the pull's last step was done, or someone moved it since).
        pull_record_clear(repo);
        return;
    }
    // A record whose pull names a path the tree rules refuse can never be finished: tried at every
    // open it would fail every time, so it goes (with what it staged), and the branch stays at `from`.
    const auto drop_refused = [&](const GitError& e) {
        if (e.code != "bad_path") return false;
        k_log.warn("git: yarım kalan çekme kaydı bırakıldı (geçersiz yol: {}): {}", e.message,
                   git_repository_path(repo));
        pull_record_clear(repo);
        return true;
    };
    auto changes = changes_between(repo, from, to);
    if (!changes) {
        drop_refused(changes.error());
        return;
    }
    if (!*changes) return;
    if (auto placed = place(repo, **changes, false); !placed) {
        drop_refused(placed.error());
        return;
    }
    if (!update_index(repo, **changes)) return;
    git_reference* moved = nullptr;
    if (git_reference_set_target(&moved, ref.get(), &to, "pull: fast-forward") < 0) return;
    git_reference_free(moved);
    pull_record_clear(repo);
}

}  // namespace velorn::app::git
