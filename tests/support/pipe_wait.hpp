#pragma once
// Running a call that must not wait on a pipe: a writer comes and goes on the pipe once the call opened
// it to read, so that an open or read waiting there ends (or, for an open to write, a reader comes once
// the call still runs after a while), and the call is reported as having waited.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

namespace velorn::test {

// True when `f` ended by itself, false once it opened the pipe to read: an open to write that does not
// wait succeeds only while a reader is there, and its coming and going ends the reader's wait.
template <class F>
bool ends_without_a_writer(const std::filesystem::path& pipe, F f) {
    auto run = std::async(std::launch::async, std::move(f));
    // The path may be a regular file until the call puts the pipe there.
    const auto is_pipe = [](int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
    };
    while (run.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        struct stat st {};
        if (::stat(pipe.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        const bool read_open = is_pipe(fd);
        ::close(fd);
        if (!read_open) continue;
        run.wait();
        return false;
    }
    return true;
}

// The same for a call that might open the pipe to write: the reader stays until the call has ended, so
// what it writes finds room rather than a closed pipe.
template <class F>
bool ends_without_a_reader(const std::filesystem::path& pipe, F f) {
    auto run = std::async(std::launch::async, std::move(f));
    if (run.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
    const int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    run.wait();
    if (fd >= 0) ::close(fd);
    return false;
}

}  // namespace velorn::test
