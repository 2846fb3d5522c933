#pragma once
// Running a call that must not wait on a pipe: if it still runs after a while, a writer comes and goes
// on the pipe so that an open or read waiting there ends (or a reader comes, for an open to write), and
// the call is reported as having waited.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

namespace velorn::test {

// True when `f` ended by itself.
template <class F>
bool ends_without_a_writer(const std::filesystem::path& pipe, F f) {
    auto run = std::async(std::launch::async, std::move(f));
    if (run.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    run.wait();
    return false;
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
