#include "tests/support/clipboard_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velorn::test {

ClipboardLock::ClipboardLock() {
    std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "none";
    for (auto& c : display) {
        if (c == '/' || c == ':') c = '_';
    }
    const auto path = std::filesystem::temp_directory_path() /
                      ("velorn-test-clipboard-" + std::to_string(::getuid()) + "-" + display + ".lock");
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd >= 0) {
        while (::flock(m_fd, LOCK_EX) != 0) {
        }
    }
}

ClipboardLock::~ClipboardLock() {
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace velorn::test
