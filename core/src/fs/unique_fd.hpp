#pragma once
// An owned file descriptor, closed when the owner ends.

#include <utility>

#include "core/src/base/error.hpp"

namespace velorn::core::fs {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Hands the descriptor to a new owner.
    int release() { return std::exchange(m_fd, -1); }
    // Closes now and reports a failure of the close (a delayed write error).
    Result<> close();

private:
    int m_fd = -1;
};

}  // namespace velorn::core::fs
