#pragma once
// A regular file and a pipe that keep swapping names, for checks that a path is opened only once it
// is known to be a regular file: whatever opens the pipe for I/O in between is seen by a watch.

#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace velorn::test {

class PipeSwap {
public:
    // `dir`/`name` starts as a regular file holding "x", `dir`/`name`.pipe as the pipe; none when the
    // file system cannot exchange names. The pipe is held open at both ends here, so that another open
    // of it neither waits nor fails.
    static std::unique_ptr<PipeSwap> start(const std::filesystem::path& dir, const std::string& name) {
        std::unique_ptr<PipeSwap> s(new PipeSwap);
        const auto pipe = dir / (name + ".pipe");
        std::ofstream(dir / name) << "x";
        if (::mkfifo(pipe.c_str(), 0644) != 0) return nullptr;
        s->m_ends = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        s->m_watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        s->m_dir = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (s->m_ends < 0 || s->m_watch < 0 || s->m_dir < 0) return nullptr;
        if (::inotify_add_watch(s->m_watch, pipe.c_str(), IN_OPEN) < 0) return nullptr;
        s->m_a = name;
        s->m_b = name + ".pipe";
        if (!s->exchange() || !s->exchange()) return nullptr;
        s->m_thread = std::thread([raw = s.get()] {
            while (!raw->m_stop.load()) raw->exchange();
        });
        return s;
    }
    PipeSwap(const PipeSwap&) = delete;
    PipeSwap& operator=(const PipeSwap&) = delete;
    ~PipeSwap() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        for (int fd : {m_ends, m_watch, m_dir})
            if (fd >= 0) ::close(fd);
    }

    // Whether anything opened the pipe for I/O since the last look (naming it with O_PATH does not
    // count). The events are queued by the open itself, so a look after the open returned sees them.
    bool opened() const {
        alignas(inotify_event) char buf[4096];
        bool any = false;
        while (::read(m_watch, buf, sizeof buf) > 0) any = true;
        return any;
    }

private:
    PipeSwap() = default;
    bool exchange() const { return ::renameat2(m_dir, m_a.c_str(), m_dir, m_b.c_str(), RENAME_EXCHANGE) == 0; }

    int m_ends = -1;
    int m_watch = -1;
    int m_dir = -1;
    std::string m_a, m_b;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace velorn::test
