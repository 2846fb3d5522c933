#include "core/src/secure/area/command_helpers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/src/fs/private_dir.hpp"
#include "core/src/fs/wipe_file.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/texts.hpp"

namespace velorn::core::secure::area {

bool is_safe_api_path(std::string_view path, std::string_view prefix) {
    const auto cut = path.find_first_of("?#");
    const std::string_view part = path.substr(0, cut);
    if (!part.starts_with(prefix)) return false;
    if (part.find("..") != std::string_view::npos) return false;
    if (part.find('\\') != std::string_view::npos) return false;
    std::string lower(part);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view enc : {"%2e", "%2f", "%5c"})
        if (lower.find(enc) != std::string::npos) return false;
    if (path.find("://") != std::string_view::npos) return false;
    return path.find('@') == std::string_view::npos;
}

std::string digits_only(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

Result<> move_file(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (::link(source.c_str(), target.c_str()) == 0) {
        ::unlink(source.c_str());
        return {};
    }
    if (errno == EEXIST) return refuse("exists");
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) return refuse("exists");
    // No copy: a move between volumes fails with the rename's text.
    if (::rename(source.c_str(), target.c_str()) != 0) return fail(Error::from_errno(errno));
    return {};
}

Result<std::filesystem::path> secure_temp_path(const std::filesystem::path& cache_dir, std::string_view tag) {
    if (cache_dir.empty()) return refuse(text::no_cache_dir);
    const auto dir = cache_dir / "secure";
    // Plaintexts pass through here: the folder is this user's alone (one left open is narrowed).
    core::fs::make_private_dir(dir);
    // A link in its place, another user's folder or one that stays open is never written into.
    if (!core::fs::is_private_dir(dir)) return fail("dir_not_private", dir.string());
    return dir / fmt::format("{}-{:016x}", tag, random_u64());
}

void wipe_file(const std::filesystem::path& path) noexcept { (void)core::fs::wipe_and_unlink(path); }

Result<std::string> storage_url(std::string_view api_base, std::string_view path) {
    if (!is_safe_api_path(path, k_storage_prefix)) return refuse(text::bad_path);
    return std::string(api_base) + std::string(path);
}

}  // namespace velorn::core::secure::area
