#pragma once
// An open file descriptor with one owner, closed when dropped; whole-buffer reads and writes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "core/src/base/error.hpp"

namespace velorn::core::secure::area {

class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : m_fd(fd) {}
    FileHandle(FileHandle&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    FileHandle& operator=(FileHandle&& o) noexcept {
        if (this != &o) {
            close();
            m_fd = std::exchange(o.m_fd, -1);
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { close(); }

    static Result<FileHandle> open_read(const std::filesystem::path& path);
    int fd() const { return m_fd; }
    Result<std::uint64_t> length() const;
    // Reads until `size` bytes or the end of the file; the count read.
    Result<std::size_t> read_full(std::uint8_t* data, std::size_t size) const;
    Result<> write_all(const std::uint8_t* data, std::size_t size) const;
    void close() noexcept;

private:
    int m_fd = -1;
};

}  // namespace velorn::core::secure::area
