#pragma once
// A folder inside a granted place that keeps trading names with a link to a folder outside it, for
// checks that a path approved by its text is not then opened (or written) through the link.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace velorn::test {

class LinkSwap {
public:
    // `parent`/`name` is the real folder; `parent`/`name`.link a link to `outside`. Between start and
    // the end of the object the two names keep being exchanged. None when the file system cannot
    // exchange names.
    static std::unique_ptr<LinkSwap> start(const std::filesystem::path& parent, const std::string& name,
                                           const std::filesystem::path& outside) {
        std::unique_ptr<LinkSwap> s(new LinkSwap);
        std::error_code ec;
        std::filesystem::create_directories(parent / name, ec);
        std::filesystem::create_directory_symlink(outside, parent / (name + ".link"), ec);
        if (ec) return nullptr;
        s->m_dir = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        s->m_a = name;
        s->m_b = name + ".link";
        if (s->m_dir < 0 || !s->exchange() || !s->exchange()) return nullptr;
        s->m_thread = std::thread([raw = s.get()] {
            while (!raw->m_stop.load()) raw->exchange();
        });
        return s;
    }
    LinkSwap(const LinkSwap&) = delete;
    LinkSwap& operator=(const LinkSwap&) = delete;
    // Stops with the real folder back under its own name, and the link gone.
    ~LinkSwap() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (std::filesystem::is_symlink(std::filesystem::path("/proc/self/fd") / std::to_string(m_dir) / m_a))
            exchange();
        if (m_dir >= 0) {
            ::unlinkat(m_dir, m_b.c_str(), 0);
            ::close(m_dir);
        }
    }

private:
    LinkSwap() = default;
    bool exchange() {
        return ::renameat2(m_dir, m_a.c_str(), m_dir, m_b.c_str(), RENAME_EXCHANGE) == 0;
    }

    int m_dir = -1;
    std::string m_a, m_b;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace velorn::test
