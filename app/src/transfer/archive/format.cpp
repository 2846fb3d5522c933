#include "app/src/transfer/archive/format.hpp"

#include <array>
#include <utility>

#include "core/src/base/utf8.hpp"

namespace velorn::app::transfer::archive {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> k_tar_suffixes{{
    {".tar.gz", "tar.gz"},
    {".tgz", "tar.gz"},
    {".tar.bz2", "tar.bz2"},
    {".tbz2", "tar.bz2"},
    {".tbz", "tar.bz2"},
    {".tar.xz", "tar.xz"},
    {".txz", "tar.xz"},
    {".tar.zst", "tar.zst"},
    {".tzst", "tar.zst"},
    {".tar", "tar"},
}};

}  // namespace

std::string archive_format(std::string_view path) {
    const std::string lower = utf8_lower(path);
    for (const auto& [suffix, format] : k_tar_suffixes) {
        if (lower.ends_with(suffix)) return std::string(format);
    }
    const auto slash = lower.find_last_of('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(slash + 1);
    if (name.empty() || name == "..") return {};
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(name.substr(dot + 1));
}

bool is_tar_format(std::string_view format) { return format == "tar" || format.starts_with("tar."); }

}  // namespace velorn::app::transfer::archive
