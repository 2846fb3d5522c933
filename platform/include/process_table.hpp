#pragma once
// The system's processes as a snapshot: id, image name and path, owners and start time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velorn::platform {

struct ProcessInfo {
    std::uint32_t pid = 0;
    std::string name;                // image file name (the kernel's short name when the image is hidden)
    std::optional<std::string> exe;  // image path, when this user may read it
    bool same_user = false;          // real, effective, saved and file-system ids all this process's user
    std::uint64_t start_time = 0;    // clock ticks after boot
};

// Every process whose entry could be read, by ascending id. Blocking; empty when /proc is unreadable.
std::vector<ProcessInfo> process_snapshot();

// One process, read again (for a check just before acting on it); none when it is gone.
std::optional<ProcessInfo> process_info(std::uint32_t pid);

// The source of the FUSE mount that holds `path` as process `pid` sees its mounts (an AppImage's
// runtime names its mount after the image); none when the path lies on no FUSE mount.
std::optional<std::string> fuse_mount_source(std::uint32_t pid, const std::string& path);

// This boot's id (/proc/sys/kernel/random/boot_id): process start times count from the boot.
std::optional<std::string> boot_id();

// The parent of a process, 0 when it is gone.
std::uint32_t process_parent(std::uint32_t pid);

// A process held by a descriptor that stays bound to it even when its id is reused.
class HeldProcess {
  public:
    HeldProcess() = default;
    HeldProcess(HeldProcess&& o) noexcept;
    HeldProcess& operator=(HeldProcess&& o) noexcept;
    HeldProcess(const HeldProcess&) = delete;
    ~HeldProcess();

    // Holds the process with `expected`'s id only while it is still that process: same start time,
    // same image, and this user's alone. None otherwise (ended, reused id, another user's).
    static std::optional<HeldProcess> open(const ProcessInfo& expected);
    // Takes ownership of a descriptor of a process this process started.
    static HeldProcess from_descriptor(int pidfd, std::uint32_t pid);

    std::uint32_t pid() const { return m_pid; }
    // The descriptor, readable once the process has ended (-1 when none is held).
    int descriptor() const { return m_fd; }
    // Sends a signal to the held process, never to whatever now has its id.
    bool signal(int sig) const;
    // Whether it has ended (a zombie counts as ended).
    bool ended() const;
    // Waits up to `timeout` for it to end; true when it has.
    bool wait_ended(std::chrono::milliseconds timeout) const;
    // Collects the exit of an ended child of this process (a no-op for any other process). Call it
    // only once `ended()`: it waits for the end.
    void collect() const;

  private:
    int m_fd = -1;
    std::uint32_t m_pid = 0;
};

// Waits until every process has ended or `timeout` passes; true when all ended.
bool wait_all_ended(const std::vector<HeldProcess*>& processes, std::chrono::milliseconds timeout);

}  // namespace velorn::platform
