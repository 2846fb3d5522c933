#include "core/src/sync/canonical_path.hpp"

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

}  // namespace velorn::core::sync
