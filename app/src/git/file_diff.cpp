#include "app/src/git/file_diff.hpp"

#include <nlohmann/json.hpp>

#include "app/src/git/repo_open.hpp"
#include "app/src/git/tree_path.hpp"

namespace velorn::app::git {
namespace {

using DiffPtr = GitPtr<git_diff, git_diff_free>;

// The patch text of a diff, up to `max` bytes.
struct Printed {
    std::string text;
    std::size_t max = 0;
    bool binary = false;
    bool truncated = false;
};

int print_line(const git_diff_delta* delta, const git_diff_hunk*, const git_diff_line* line, void* payload) {
    auto& out = *static_cast<Printed*>(payload);
    if (delta && (delta->flags & GIT_DIFF_FLAG_BINARY)) out.binary = true;
    std::string piece;
    if (line->origin == GIT_DIFF_LINE_CONTEXT || line->origin == GIT_DIFF_LINE_ADDITION ||
        line->origin == GIT_DIFF_LINE_DELETION)
        piece.push_back(line->origin);
    piece.append(line->content, line->content_len);
    if (out.text.size() + piece.size() > out.max) {
        out.truncated = true;
        return 1;  // stops the print: what was kept is the answer
    }
    out.text += piece;
    return 0;
}

GitResult<Printed> printed(git_diff* diff, std::size_t max) {
    Printed out;
    out.max = max;
    const int rc = git_diff_print(diff, GIT_DIFF_FORMAT_PATCH, print_line, &out);
    if (rc < 0 && !out.truncated) return std::unexpected(last_git_error(rc));
    return out;
}

GitResult<TreePtr> head_tree(git_repository* repo) {
    git_object* raw = nullptr;
    const int rc = git_revparse_single(&raw, repo, "HEAD^{tree}");
    if (rc == GIT_ENOTFOUND || rc == GIT_EUNBORNBRANCH) return TreePtr{};  // no commit yet: all is new
    if (rc < 0) return std::unexpected(last_git_error(rc));
    return TreePtr(reinterpret_cast<git_tree*>(raw));
}

}  // namespace

GitResult<FileDiff> repo_file_diff(git_repository* repo, const std::string& folder, const std::string& file,
                                   std::size_t max_bytes) {
    if (!tree_path_plain(file)) return git_fail("bad_path", file);
    if (auto ready = repo_ready(repo, folder); !ready) return std::unexpected(ready.error());
    auto tree = head_tree(repo);
    if (!tree) return std::unexpected(tree.error());

    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    char* spec = const_cast<char*>(file.c_str());
    opts.pathspec = {&spec, 1};
    // The path as it is, not a pattern: a name holding "*" or "[" is one file.
    opts.flags = GIT_DIFF_DISABLE_PATHSPEC_MATCH | GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_SHOW_UNTRACKED_CONTENT;

    FileDiff out;
    out.file = file;
    git_diff* raw = nullptr;
    if (int rc = git_diff_tree_to_index(&raw, repo, tree->get(), nullptr, &opts); rc < 0)
        return std::unexpected(last_git_error(rc));
    DiffPtr staged(raw);
    raw = nullptr;
    if (int rc = git_diff_index_to_workdir(&raw, repo, nullptr, &opts); rc < 0) return std::unexpected(last_git_error(rc));
    DiffPtr unstaged(raw);

    auto a = printed(staged.get(), max_bytes);
    if (!a) return std::unexpected(a.error());
    auto b = printed(unstaged.get(), max_bytes);
    if (!b) return std::unexpected(b.error());
    out.staged = std::move(a->text);
    out.unstaged = std::move(b->text);
    out.binary = a->binary || b->binary;
    out.truncated = a->truncated || b->truncated;
    return out;
}

std::string file_diff_json(const FileDiff& diff) {
    nlohmann::ordered_json j;
    j["file"] = diff.file;
    j["staged"] = diff.staged;
    j["unstaged"] = diff.unstaged;
    j["binary"] = diff.binary;
    j["truncated"] = diff.truncated;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velorn::app::git
