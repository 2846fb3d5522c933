#include "core/src/ssh/download_part.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "core/src/base/random_id.hpp"
#include "core/src/fs/part_owner.hpp"

namespace velorn::core::ssh {
namespace {

constexpr std::string_view k_part_suffix = ".part";
constexpr std::size_t k_random_digits = 16;

std::filesystem::path folder_of(const std::filesystem::path& target) {
    auto dir = target.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
}

// ".<stem><16 lower-case hex>.part", the form create_download_part writes.
bool is_part_name(std::string_view name, std::string_view stem) {
    if (name.size() != 1 + stem.size() + k_random_digits + k_part_suffix.size()) return false;
    if (name[0] != '.' || name.substr(1, stem.size()) != stem || !name.ends_with(k_part_suffix)) return false;
    for (char c : name.substr(1 + stem.size(), k_random_digits)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

Result<std::pair<fs::UniqueFd, std::filesystem::path>> create_download_part(
    const std::filesystem::path& target) {
    const auto dir = folder_of(target);
    for (const std::string& stem : {target.filename().string() + ".", std::string()}) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            auto part = dir / fmt::format(".{}{:016x}{}", stem, random_u64(), k_part_suffix);
            fs::UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
            if (fd.valid()) {
                fs::mark_part_owner(fd.get());
                return std::pair{std::move(fd), part};
            }
            if (errno == ENAMETOOLONG && !stem.empty()) break;
            if (errno != EEXIST) return fail(Error::from_errno(errno));
        }
    }
    return fail(Error::from_errno(EEXIST));
}

void remove_orphaned_download_parts(const std::filesystem::path& target) {
    const std::string named = target.filename().string() + ".";
    std::error_code ec;
    std::filesystem::directory_iterator it(folder_of(target), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The mark alone decides; the name only keeps the scan to what a download of ours writes.
        if (is_part_name(name, named) || is_part_name(name, {})) (void)fs::remove_orphaned_part(it->path());
    }
}

}  // namespace velorn::core::ssh
