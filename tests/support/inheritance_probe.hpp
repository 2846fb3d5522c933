#pragma once
// What a program started by the code under test inherited from the test process. While the probe
// lives the test process holds an inheritable descriptor (no close-on-exec, as a library may leave
// one), ignores SIGPIPE (as the application does) and blocks SIGUSR2 on the constructing thread. The
// probe's script, started as that program, writes the targets of its open descriptors and its
// signal sets into a FIFO the probe reads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <signal.h>
#include <string>
#include <vector>

namespace velorn::test {

struct InheritedReport {
    std::vector<std::string> fds;         // targets of the script's descriptors
    std::vector<std::string> parent_fds;  // of its parent's, when asked for
    std::uint64_t ignored = 0;            // SigIgn: bit n-1 for signal n
    std::uint64_t blocked = 0;            // SigBlk

    bool holds(const std::string& target) const;
    bool parent_holds(const std::string& target) const;
    static bool has(std::uint64_t set, int sig) { return (set >> (sig - 1)) & 1u; }
};

class InheritanceProbe {
public:
    explicit InheritanceProbe(const std::filesystem::path& dir);
    InheritanceProbe(const InheritanceProbe&) = delete;
    InheritanceProbe& operator=(const InheritanceProbe&) = delete;
    ~InheritanceProbe();

    // The path the inheritable descriptor is open on.
    const std::filesystem::path& held() const { return m_held; }
    // Writes the script (mode 0755) to `path`; with `parent`, it lists its parent's descriptors too.
    void write_script(const std::filesystem::path& path, bool parent = false) const;
    // The report, once the script has written it; none when no report came within `timeout`.
    std::optional<InheritedReport> read(std::chrono::milliseconds timeout);

private:
    std::filesystem::path m_fifo;
    std::filesystem::path m_held;
    int m_held_fd = -1;
    int m_read_fd = -1;
    struct sigaction m_old_pipe {};
    sigset_t m_old_mask{};
};

}  // namespace velorn::test
