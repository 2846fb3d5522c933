#pragma once
// Writing pulled files: a fresh temporary file beside the target, flushed, then renamed over it; and
// moving a local file with unsynced edits aside as a conflict copy instead of overwriting it. Blocking.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::core::sync {

class FileWriter {
public:
    // Deletes what is at `path` (a failure is ignored), then creates the file anew; fails when
    // something is still there.
    static Result<FileWriter> create_fresh(const std::filesystem::path& path);

    FileWriter(FileWriter&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    FileWriter& operator=(FileWriter&&) = delete;
    ~FileWriter();

    Result<> write(std::span<const std::uint8_t> bytes);
    // Flushes to the disk and closes.
    Result<> finish();

private:
    explicit FileWriter(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

// Renames `from` over `to`, replacing it.
Result<> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// "rapor (çakışma 2025-03-07 14.05).docx": the stamp goes before an extension of at most 12 bytes
// (the dot included) that is not the whole name, else after the name.
std::string conflict_copy_name(std::string_view name, std::string_view stamp);

// Renames `file` to a free conflict-copy name in the same folder (never replacing anything) and
// returns the new path. `stamp` is the local time as "%Y-%m-%d %H.%M".
Result<std::filesystem::path> keep_as_conflict_copy(const std::filesystem::path& file, std::string_view stamp);

}  // namespace velorn::core::sync
