#include "core/src/transfer/weak_canonical.hpp"

#include <climits>
#include <system_error>
#include <vector>

#include "core/src/fs/share_path.hpp"

namespace velorn::core::transfer {

namespace fs = std::filesystem;

std::optional<fs::path> weak_canonicalize(const fs::path& path) {
    if (path.empty() || !path.is_absolute()) return std::nullopt;
    // A NUL would cut the path where the system calls read it, and none takes PATH_MAX bytes or more.
    if (path.native().size() >= PATH_MAX || path.native().find('\0') != std::string::npos)
        return std::nullopt;
    for (const auto& part : path) {
        if (part == "..") return std::nullopt;
    }
    fs::path existing = path.lexically_normal();
    std::vector<fs::path> missing;
    std::error_code ec;
    while (!fs::exists(fs::symlink_status(existing, ec))) {
        if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
        if (!existing.has_relative_path()) return std::nullopt;
        if (!existing.filename().empty()) missing.push_back(existing.filename());
        existing = existing.parent_path();
    }
    fs::path out = fs::canonical(existing, ec);
    if (ec) return std::nullopt;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
    if (out.native().size() >= PATH_MAX) return std::nullopt;
    return out;
}

bool path_inside(const fs::path& inner, const fs::path& outer) { return core::fs::path_within(inner, outer); }

}  // namespace velorn::core::transfer
