#include "core/src/fs/state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>

#include "core/src/fs/regular_file.hpp"

namespace velorn::core::fs {

Result<> write_json_pretty(const std::filesystem::path& path, const nlohmann::json& value, FileMode mode) {
    return write_state_file(path, value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), mode);
}

Result<> write_json_pretty(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                           FileMode mode) {
    return write_state_file(path, value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                            mode);
}

Result<std::string> read_file(const std::filesystem::path& path, const ReadFileOptions& options) {
    auto fd = open_regular(path, O_RDONLY | O_NONBLOCK | (options.follow_links ? 0 : O_NOFOLLOW));
    if (!fd) {
        if (fd.error().os_errno == ENOENT) return fail("not_found", path.string());
        if (fd.error().not_regular()) return fail(Error{"io", path.string() + ": not a regular file", {}, EINVAL});
        return fail(Error::from_errno(fd.error().os_errno));
    }
    auto bytes = read_up_to(fd->get(), options.max_bytes);
    if (bytes) return std::move(*bytes);
    if (bytes.error().too_large) return fail("too_large", path.string());
    return fail(Error::from_errno(bytes.error().open.os_errno));
}

Result<std::string> read_state_file(const std::filesystem::path& path) {
    return read_file(path, {.max_bytes = k_state_file_max_bytes});
}

Result<> write_state_file(const std::filesystem::path& path, std::string_view content, FileMode mode,
                          std::uint64_t max_bytes) {
    if (content.size() > max_bytes) return fail("too_large", path.string());
    return core_write_file_atomic(path, content, mode);
}

Result<std::filesystem::path> move_aside_corrupt(const std::filesystem::path& path) {
    for (int n = 1;; ++n) {
        std::filesystem::path target = path;
        target += ".corrupt-" + std::to_string(n);
        // link + unlink never replaces an earlier backup, unlike rename
        if (::link(path.c_str(), target.c_str()) == 0) {
            ::unlink(path.c_str());
            return target;
        }
        if (errno == EEXIST) continue;
        if (errno == EPERM || errno == EXDEV || errno == ENOTSUP) {
            // file systems without hard links: check then rename
            std::error_code ec;
            if (std::filesystem::exists(target, ec)) continue;
            if (::rename(path.c_str(), target.c_str()) == 0) return target;
        }
        return fail(Error::from_errno(errno));
    }
}

Result<LoadedJson> load_json_state(const std::filesystem::path& path, DuplicateKeys dup, std::uint64_t max_bytes) {
    auto text = read_file(path, {.max_bytes = max_bytes});
    if (!text) {
        if (text.error().code == "not_found") return LoadedJson{};
        return fail(text.error());
    }
    auto parsed = parse_json(*text, dup);
    if (parsed) return LoadedJson{LoadState::Loaded, std::move(*parsed), std::nullopt};
    auto moved = VL_TRY(move_aside_corrupt(path));
    return LoadedJson{LoadState::Corrupt, nullptr, std::move(moved)};
}

}  // namespace velorn::core::fs
