#include "core/src/sync/folder_below_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/src/fs/link_free_open.hpp"
#include "core/src/sync/canonical_path.hpp"

namespace velorn::core::sync {

namespace {

// The next folder `name` of the open folder `at`, no link followed.
int open_step(int at, const char* name) {
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || (errno != ENOTDIR && errno != ELOOP)) return fd;
    // A link (which O_DIRECTORY may report as not a folder) or a file in the way.
    errno = ELOOP;
    return -1;
}

}  // namespace

Result<fs::UniqueFd> open_folder_below_root(const std::filesystem::path& root_dir, const std::filesystem::path& folder,
                                            bool make) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(root_dir.c_str(), nullptr), &std::free);
    if (!resolved) return fail(Error::from_errno(errno));
    const std::filesystem::path root(resolved.get());
    // `folder` named below the resolved root, or below its path as given.
    std::filesystem::path rest;
    if (path_at_or_below(folder, root)) {
        rest = folder.lexically_relative(root);
    } else if (path_at_or_below(folder, root_dir)) {
        rest = folder.lexically_relative(root_dir);
    } else {
        return fail(Error::from_errno(ELOOP));
    }
    // The root's own path is the user's choice: resolved above, then opened with no link on the way, so
    // that the folder opened is the one that path names now.
    auto held = fs::open_link_free(root);
    if (!held) return fail(Error::from_errno(held.error() == EXDEV ? ELOOP : held.error()));
    fs::UniqueFd at(::openat(held->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at.valid()) return fail(Error::from_errno(errno));
    for (const auto& part : rest) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") return fail(Error::from_errno(ELOOP));
        int next = open_step(at.get(), name.c_str());
        if (next < 0 && errno == ENOENT && make) {
            if (::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return fail(Error::from_errno(errno));
            next = open_step(at.get(), name.c_str());
        }
        if (next < 0) return fail(Error::from_errno(errno));
        at = fs::UniqueFd(next);
    }
    return at;
}

std::filesystem::path EntryBelowRoot::at() const { return fs::held_name(folder.get()) / name; }

Result<EntryBelowRoot> open_entry_below_root(const std::filesystem::path& root_dir, const std::filesystem::path& path,
                                             bool make) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return fail(Error::from_errno(EINVAL));
    EntryBelowRoot entry;
    entry.folder = VL_TRY(open_folder_below_root(root_dir, path.parent_path(), make));
    entry.name = name;
    return entry;
}

namespace {
std::atomic<bool> g_hooked{false};
std::mutex g_hook_mutex;
std::function<void(PullWriteStep, const std::filesystem::path&)> g_hook;
}  // namespace

void set_pull_write_test_hook(std::function<void(PullWriteStep, const std::filesystem::path& target)> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(hook);
    g_hooked.store(static_cast<bool>(g_hook));
}

void pull_write_test_point(PullWriteStep step, const std::filesystem::path& target) {
    if (!g_hooked.load()) return;
    std::function<void(PullWriteStep, const std::filesystem::path&)> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    if (hook) hook(step, target);
}

}  // namespace velorn::core::sync
