#include "core/src/fs/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace velorn::core::fs {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(o.m_fd, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (m_fd >= 0) ::close(m_fd);
}

Result<> UniqueFd::close() {
    const int fd = std::exchange(m_fd, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(Error::from_errno(errno));
    return {};
}

}  // namespace velorn::core::fs
