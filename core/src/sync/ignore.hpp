#pragma once
// Which local files take part in sync: gitignore-style rules from the engine's rule list and the
// root's own `.velornignore`, plus names that are always ignored (".velorn-tmp" files of the pull pass
// and ".velornignore" itself). Matching follows git: the last matching rule decides, "!" re-includes,
// and a path inside an ignored folder is ignored whatever later rules say about it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velorn::core::sync {

inline constexpr std::string_view k_ignore_file = ".velornignore";
inline constexpr std::string_view k_temp_suffix = ".velorn-tmp";

class IgnoreMatcher {
public:
    // `lines` in order of precedence (later lines win); blank and "#" lines are no rules.
    IgnoreMatcher(std::filesystem::path root, const std::vector<std::string>& lines);

    const std::filesystem::path& root() const { return m_root; }
    bool empty() const { return m_rules.empty(); }

    // `rel` is "/"-separated below the root. Parent folders are tested first, outermost first.
    bool ignores(std::string_view rel, bool is_dir) const;

private:
    struct Rule {
        std::string pattern;     // without "!", trailing "/" and (for anchored rules) leading "/"
        std::size_t literal_len;  // leading characters without wildcards
        bool negative;
        bool dir_only;
        bool basename_only;      // no "/" in the pattern: matches a name at any depth
    };
    enum class Verdict { None, Ignore, Keep };

    Verdict last_match(std::string_view rel, bool is_dir) const;

    std::filesystem::path m_root;
    std::vector<Rule> m_rules;
};

// The rules of `rules` followed by the lines of root/.velornignore (a missing or unreadable file adds
// nothing; a byte-order mark and "\r" line ends are dropped; reading stops at a line that is not UTF-8).
IgnoreMatcher build_ignore_matcher(const std::filesystem::path& root, const std::vector<std::string>& rules);

// True for the built-in names, or when the matcher ignores `path` (which lies under its root) or one of
// its parent folders.
bool is_ignored_name(const IgnoreMatcher* matcher, const std::filesystem::path& path, bool is_dir);

// The names ignored in every folder: "*.velorn-tmp" and ".velornignore" (case-sensitive).
bool is_builtin_ignored(std::string_view file_name);

}  // namespace velorn::core::sync
