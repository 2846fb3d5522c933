#include "core/src/sync/ignore.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/src/base/utf8.hpp"
#include "core/src/fs/regular_file.hpp"
#include "core/src/sync/safe_names.hpp"
#include "core/src/sync/wildmatch.hpp"

namespace velorn::core::sync {
namespace {

bool is_glob_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// The ignore file's bytes, when it is a regular file that reads to its end (anything else in its place,
// such as a pipe, is read as no file rather than waited for).
std::optional<std::string> read_ignore_file(const std::filesystem::path& path) {
    auto fd = fs::open_regular(path);
    if (!fd) return std::nullopt;
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

std::size_t literal_length(std::string_view p) {
    std::size_t n = 0;
    while (n < p.size() && !is_glob_special(p[n])) ++n;
    return n;
}

// Trailing spaces end a rule unless the last one is escaped with a backslash.
std::string trim_trailing_spaces(std::string_view line) {
    std::size_t end = line.size();
    std::optional<std::size_t> last_space;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            if (!last_space) last_space = i;
        } else if (line[i] == '\\') {
            ++i;
            if (i >= line.size()) return std::string(line);
            last_space.reset();
        } else {
            last_space.reset();
        }
    }
    if (last_space) end = *last_space;
    return std::string(line.substr(0, end));
}

std::string_view basename_of(std::string_view rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

bool is_builtin_ignored(std::string_view name) { return name.ends_with(k_temp_suffix) || name == k_ignore_file; }

IgnoreMatcher::IgnoreMatcher(std::filesystem::path root, const std::vector<std::string>& lines)
    : m_root(std::move(root)) {
    for (const std::string& raw : lines) {
        if (raw.empty() || raw.front() == '#') continue;
        std::string line = trim_trailing_spaces(raw);
        std::string_view p = line;
        Rule rule{};
        if (!p.empty() && p.front() == '!') {
            rule.negative = true;
            p.remove_prefix(1);
        }
        if (!p.empty() && p.back() == '/') {
            rule.dir_only = true;
            p.remove_suffix(1);
        }
        if (p.empty()) continue;
        rule.basename_only = p.find('/') == std::string_view::npos;
        rule.literal_len = literal_length(p);
        if (!rule.basename_only && p.front() == '/') {
            p.remove_prefix(1);
            rule.literal_len -= 1;
        }
        rule.pattern = std::string(p);
        m_rules.push_back(std::move(rule));
    }
}

IgnoreMatcher::Verdict IgnoreMatcher::last_match(std::string_view rel, bool is_dir) const {
    for (auto it = m_rules.rbegin(); it != m_rules.rend(); ++it) {
        const Rule& r = *it;
        if (r.dir_only && !is_dir) continue;
        bool hit = false;
        if (r.basename_only) {
            hit = wildmatch(r.pattern, basename_of(rel));
        } else {
            std::string_view pattern = r.pattern;
            std::string_view name = rel;
            if (r.literal_len > 0) {
                if (r.literal_len > name.size() || pattern.substr(0, r.literal_len) != name.substr(0, r.literal_len)) {
                    continue;
                }
                pattern.remove_prefix(r.literal_len);
                name.remove_prefix(r.literal_len);
                if (pattern.empty() && name.empty()) hit = true;
            }
            if (!hit) hit = wildmatch(pattern, name);
        }
        if (hit) return r.negative ? Verdict::Keep : Verdict::Ignore;
    }
    return Verdict::None;
}

bool IgnoreMatcher::ignores(std::string_view rel, bool is_dir) const {
    if (m_rules.empty() || rel.empty()) return false;
    for (std::size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
        if (last_match(rel.substr(0, slash), true) == Verdict::Ignore) return true;
    }
    return last_match(rel, is_dir) == Verdict::Ignore;
}

IgnoreMatcher build_ignore_matcher(const std::filesystem::path& root, const std::vector<std::string>& rules) {
    std::vector<std::string> lines = rules;
    if (auto read = read_ignore_file(root / std::string(k_ignore_file))) {
        std::string text = std::move(*read);
        if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!is_utf8(line)) break;
            lines.push_back(std::move(line));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return IgnoreMatcher(root, lines);
}

bool is_ignored_name(const IgnoreMatcher* matcher, const std::filesystem::path& path, bool is_dir) {
    const std::string name = path.filename().string();
    if (is_utf8(name) && is_builtin_ignored(name)) return true;
    if (!matcher || matcher->empty()) return false;
    std::string rel;
    auto it = path.begin();
    bool below_root = true;
    for (const auto& part : matcher->root()) {
        if (part.empty()) continue;
        if (it == path.end() || *it != part) {
            below_root = false;
            break;
        }
        ++it;
    }
    if (!below_root) it = path.begin();
    for (; it != path.end(); ++it) {
        const std::string part = it->string();
        if (part.empty() || part == "/" || part == ".") continue;
        if (!rel.empty()) rel += '/';
        rel += part;
    }
    return matcher->ignores(rel, is_dir);
}

}  // namespace velorn::core::sync
