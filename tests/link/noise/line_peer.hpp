#pragma once
// A child process spoken to in lines both ways: its standard input and output are pipes to the test.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::core::link::noise::test {

class LinePeer {
public:
    static Result<LinePeer> spawn(const std::vector<std::string>& argv);

    LinePeer(LinePeer&& other) noexcept;
    LinePeer& operator=(LinePeer&&) = delete;
    LinePeer(const LinePeer&) = delete;
    ~LinePeer();

    Result<void> write_line(std::string_view line);
    // One line without its newline; "timeout" when none comes in time, "closed" at end of output.
    Result<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30));
    void close_input();
    // Closes the input and waits; the exit status, or -1 when the child did not exit normally.
    int wait();

private:
    LinePeer(pid_t pid, int in, int out) : m_pid(pid), m_in(in), m_out(out) {}

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

}  // namespace velorn::core::link::noise::test
