#include "core/src/sync/canonical_path.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace velorn::core::sync {

std::optional<std::filesystem::path> weak_canonicalize(const std::filesystem::path& path) {
    if (!path.is_absolute()) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path()) {
        const std::string s = part.string();
        if (s == "..") return std::nullopt;
        if (s.empty() || s == ".") continue;
        parts.push_back(s);
    }
    // Try the whole path, then drop one trailing component at a time.
    for (std::size_t keep = parts.size() + 1; keep-- > 0;) {
        std::filesystem::path current = path.root_path();
        for (std::size_t i = 0; i < keep; ++i) current /= parts[i];
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(current.c_str(), nullptr), &std::free);
        if (!resolved) continue;
        std::filesystem::path out(resolved.get());
        for (std::size_t i = keep; i < parts.size(); ++i) out /= parts[i];
        return out;
    }
    return std::nullopt;
}

bool path_at_or_below(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
        ++i;
    }
    return true;
}

namespace {
std::filesystem::file_type type_no_follow(const std::filesystem::path& p) {
    std::error_code ec;
    const auto type = std::filesystem::symlink_status(p, ec).type();
    return ec ? std::filesystem::file_type::not_found : type;
}
}  // namespace

bool exists_no_follow(const std::filesystem::path& p) {
    return type_no_follow(p) != std::filesystem::file_type::not_found;
}
bool is_regular_no_follow(const std::filesystem::path& p) {
    return type_no_follow(p) == std::filesystem::file_type::regular;
}
bool is_folder_no_follow(const std::filesystem::path& p) {
    return type_no_follow(p) == std::filesystem::file_type::directory;
}

bool gone_no_follow(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return false;
    return errno == ENOENT || errno == ENOTDIR;
}

namespace {
// `dir` holds an entry spelled exactly `name`, `name` known to exist there. A name whose ASCII letters
// swapped in case is absent, or another file, settles it without listing the folder.
bool spelled_exactly(const std::filesystem::path& dir, const std::string& name) {
    std::string swapped = name;
    bool cased = false;
    bool plain = true;
    for (char& ch : swapped) {
        const auto u = static_cast<unsigned char>(ch);
        if (u >= 0x80) plain = false;
        if (ch >= 'a' && ch <= 'z') {
            ch = static_cast<char>(ch - 'a' + 'A');
            cased = true;
        } else if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
            cased = true;
        }
    }
    if (plain && !cased) return true;
    if (cased) {
        struct stat a {};
        struct stat b {};
        if (::lstat((dir / name).c_str(), &a) != 0 || ::lstat((dir / swapped).c_str(), &b) != 0) return true;
        if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return true;
    }
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        if (it->path().filename() == name) return true;
    }
    // A folder that cannot be listed tells no other spelling.
    return static_cast<bool>(ec);
}
}  // namespace

std::optional<std::filesystem::path> spelled_otherwise_below(const std::filesystem::path& root,
                                                             const std::filesystem::path& path) {
    if (!path_at_or_below(path, root)) return std::nullopt;
    std::filesystem::path current = root;
    for (const auto& part : path.lexically_relative(root)) {
        if (part.empty() || part == ".") continue;
        const std::filesystem::path next = current / part;
        if (!exists_no_follow(next)) return std::nullopt;
        if (!spelled_exactly(current, part.string())) return next;
        current = next;
    }
    return std::nullopt;
}

}  // namespace velorn::core::sync
