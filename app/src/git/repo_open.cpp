#include "app/src/git/repo_open.hpp"

#include <git2/sys/alloc.h>
#include <string.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "app/src/git/op_context.hpp"
#include "app/src/git/pull_checkout.hpp"
#include "app/src/git/transport.hpp"
#include "core/src/base/utf8.hpp"

namespace velorn::app::git {

namespace {

std::atomic<std::size_t> g_allocation_limit{k_max_git_allocation};
// A refusal on this thread since its last error was read: libgit2 may set other errors on its way out
// of the failed call, so the reason is kept here.
thread_local bool t_refused = false;

bool git_alloc_allowed(std::size_t n) {
    if (n <= g_allocation_limit.load(std::memory_order_relaxed)) return true;
    t_refused = true;
    return false;
}
bool git_alloc_allowed(std::size_t nelem, std::size_t elsize) {
    std::size_t n = 0;
    return !__builtin_mul_overflow(nelem, elsize, &n) && git_alloc_allowed(n);
}

void* bounded_malloc(std::size_t n, const char*, int) { return git_alloc_allowed(n) ? std::malloc(n) : nullptr; }
void* bounded_calloc(std::size_t nelem, std::size_t elsize, const char*, int) {
    return git_alloc_allowed(nelem, elsize) ? std::calloc(nelem, elsize) : nullptr;
}
char* bounded_strdup(const char* str, const char*, int) { return ::strdup(str); }
char* bounded_strndup(const char* str, std::size_t n, const char*, int) {
    return git_alloc_allowed(n) ? ::strndup(str, n) : nullptr;
}
char* bounded_substrdup(const char* str, std::size_t n, const char*, int) {
    if (n == SIZE_MAX || !git_alloc_allowed(n + 1)) return nullptr;
    auto* out = static_cast<char*>(std::malloc(n + 1));
    if (!out) return nullptr;
    std::memcpy(out, str, n);
    out[n] = '\0';
    return out;
}
void* bounded_realloc(void* ptr, std::size_t size, const char*, int) {
    return git_alloc_allowed(size) ? std::realloc(ptr, size) : nullptr;
}
void* bounded_reallocarray(void* ptr, std::size_t nelem, std::size_t elsize, const char*, int) {
    return git_alloc_allowed(nelem, elsize) ? std::realloc(ptr, nelem * elsize) : nullptr;
}
void* bounded_mallocarray(std::size_t nelem, std::size_t elsize, const char*, int) {
    return git_alloc_allowed(nelem, elsize) ? std::malloc(nelem * elsize) : nullptr;
}
void bounded_free(void* ptr) { std::free(ptr); }

}  // namespace

void git_library_init() {
    t_refused = false;  // an earlier call's, its error read or not
    static std::once_flag once;
    std::call_once(once, [] {
        // libgit2's own allocator is malloc and free too: memory either one gave the other may free.
        static git_allocator bounded{bounded_malloc,  bounded_calloc,        bounded_strdup,       bounded_strndup,
                                     bounded_substrdup, bounded_realloc, bounded_reallocarray, bounded_mallocarray,
                                     bounded_free};
        (void)git_libgit2_opts(GIT_OPT_SET_ALLOCATOR, &bounded);
        git_libgit2_init();
        register_git_transport_schemes();
    });
}

void set_git_allocation_limit(std::size_t bytes) { g_allocation_limit = bytes; }

GitError last_git_error(int code) {
    if (std::exchange(t_refused, false)) {
        (void)take_http_failure();
        return GitError{"too_large", "depo bellek sınırını aşan bir nesne içeriyor", {}, {}, {}};
    }
    const git_error* e = git_error_last();
    return classify_failure(take_http_failure(), code, e ? e->klass : 0, e && e->message ? e->message : "");
}

// The working tree is the folder itself: a configuration that names another (core.worktree, in a
// folder that came whole from elsewhere) would have the commands read and write there.
GitResult<> repo_own_worktree(git_repository* repo, const std::string& folder) {
    if (const char* workdir = git_repository_workdir(repo)) {
        std::error_code ec;
        if (!std::filesystem::equivalent(std::filesystem::path(workdir), std::filesystem::path(folder), ec) || ec)
            return git_fail("bad_folder", "deponun çalışma ağacı bu klasör değil");
    }
    return {};
}

GitResult<RepoPtr> open_folder_repo(const std::string& folder) {
    git_library_init();
    git_repository* raw = nullptr;
    const int rc = git_repository_open_ext(&raw, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
    if (rc < 0) return std::unexpected(last_git_error(rc));
    return RepoPtr(raw);
}

GitResult<> repo_ready(git_repository* repo, const std::string& folder) {
    if (auto own = repo_own_worktree(repo, folder); !own) return own;
    finish_interrupted_pull(repo);
    return {};
}

GitResult<RepoPtr> open_repo(const std::string& folder) {
    auto repo = open_folder_repo(folder);
    if (!repo) return repo;
    if (auto ready = repo_ready(repo->get(), folder); !ready) return std::unexpected(ready.error());
    return repo;
}

std::optional<std::string> repo_origin_url(git_repository* repo) {
    git_remote* remote = nullptr;
    if (git_remote_lookup(&remote, repo, "origin") < 0) return std::nullopt;
    RemotePtr origin(remote);
    const char* url = git_remote_url(origin.get());
    if (!url) return std::nullopt;
    std::string text(url);
    if (!is_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace velorn::app::git
