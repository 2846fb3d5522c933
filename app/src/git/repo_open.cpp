#include "app/src/git/repo_open.hpp"

#include <mutex>

#include "app/src/git/op_context.hpp"
#include "app/src/git/pull_checkout.hpp"
#include "core/src/base/utf8.hpp"

namespace velorn::app::git {

void git_library_init() {
    static std::once_flag once;
    std::call_once(once, [] { git_libgit2_init(); });
}

GitError last_git_error(int code) {
    const git_error* e = git_error_last();
    return classify_failure(take_http_failure(), code, e ? e->klass : 0, e && e->message ? e->message : "");
}

GitResult<RepoPtr> open_repo(const std::string& folder) {
    git_library_init();
    git_repository* raw = nullptr;
    const int rc = git_repository_open_ext(&raw, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
    if (rc < 0) return std::unexpected(last_git_error(rc));
    RepoPtr repo(raw);
    finish_interrupted_pull(repo.get());
    return repo;
}

std::optional<std::string> repo_origin_url(const std::string& folder) {
    git_library_init();
    git_repository* raw = nullptr;
    if (git_repository_open_ext(&raw, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) return std::nullopt;
    RepoPtr repo(raw);
    git_remote* remote = nullptr;
    if (git_remote_lookup(&remote, repo.get(), "origin") < 0) return std::nullopt;
    RemotePtr origin(remote);
    const char* url = git_remote_url(origin.get());
    if (!url) return std::nullopt;
    std::string text(url);
    if (!is_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace velorn::app::git
