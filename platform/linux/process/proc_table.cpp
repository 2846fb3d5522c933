#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/include/process_table.hpp"

namespace velorn::platform {
namespace {

std::string proc_table_slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Start time: field 22 of stat, counted after the command name's closing parenthesis.
std::optional<std::uint64_t> proc_start_time(const std::string& stat) {
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream in(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        if (!(in >> field)) return std::nullopt;
    std::uint64_t v = 0;
    if (std::from_chars(field.data(), field.data() + field.size(), v).ec != std::errc{}) return std::nullopt;
    return v;
}

bool proc_same_user(const std::string& status) {
    std::istringstream in(status);
    std::string line;
    const auto me = ::getuid();
    while (std::getline(in, line)) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream ids(line.substr(4));
        unsigned long id = 0;
        int n = 0;
        while (ids >> id) {
            if (id != me) return false;
            ++n;
        }
        return n == 4 && ::geteuid() == me;
    }
    return false;
}

std::string proc_status_name(const std::string& status) {
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("Name:")) {
            auto v = line.substr(5);
            v.erase(0, v.find_first_not_of(" \t"));
            return v;
        }
    return {};
}

}  // namespace

std::optional<ProcessInfo> process_info(std::uint32_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const auto stat = proc_table_slurp(dir + "/stat");
    const auto status = proc_table_slurp(dir + "/status");
    if (stat.empty() || status.empty()) return std::nullopt;
    ProcessInfo p;
    p.pid = pid;
    p.start_time = proc_start_time(stat).value_or(0);
    p.same_user = proc_same_user(status);
    char buf[4096];
    const auto n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) {
        std::string exe(buf, static_cast<std::size_t>(n));
        if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
        p.exe = exe;
        p.name = exe.substr(exe.rfind('/') + 1);
    } else {
        // Another user's image: argv[0]'s file name, else the kernel's short name.
        const auto cmd = proc_table_slurp(dir + "/cmdline");
        const std::string arg0 = cmd.substr(0, cmd.find('\0'));
        p.name = arg0.empty() ? proc_status_name(status) : arg0.substr(arg0.rfind('/') + 1);
    }
    return p;
}

std::vector<ProcessInfo> process_snapshot() {
    std::vector<ProcessInfo> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (auto* e = ::readdir(d)) {
        std::uint32_t pid = 0;
        const std::string_view name(e->d_name);
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size()) continue;
        if (auto p = process_info(pid)) out.push_back(std::move(*p));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return out;
}

namespace {

// A mountinfo field with its octal escapes (\040 for a blank) undone.
std::string mountinfo_unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Whether `path` lies at or below `mount`, component by component.
bool mount_holds(const std::string& mount, const std::string& path) {
    if (mount == "/") return true;
    return path == mount || (path.starts_with(mount) && path[mount.size()] == '/');
}

}  // namespace

std::optional<std::string> fuse_mount_source(std::uint32_t pid, const std::string& path) {
    const auto text = proc_table_slurp("/proc/" + std::to_string(pid) + "/mountinfo");
    std::string best_mount, best_type, best_source;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // id parent dev root mount-point options [optional...] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, dev, root, mount;
        if (!(fields >> id >> parent >> dev >> root >> mount)) continue;
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source;
        if (!(tail >> type >> source)) continue;
        mount = mountinfo_unescape(mount);
        // The last mount of the longest matching point is the one in effect.
        if (mount_holds(mount, path) && mount.size() >= best_mount.size()) {
            best_mount = mount;
            best_type = type;
            best_source = mountinfo_unescape(source);
        }
    }
    if (best_mount.empty() || !(best_type == "fuse" || best_type.starts_with("fuse."))) return std::nullopt;
    return best_source;
}

std::optional<std::string> boot_id() {
    auto text = proc_table_slurp("/proc/sys/kernel/random/boot_id");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) return std::nullopt;
    return text;
}

std::uint32_t process_parent(std::uint32_t pid) {
    const auto stat = proc_table_slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    std::uint32_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

HeldProcess::HeldProcess(HeldProcess&& o) noexcept : m_fd(o.m_fd), m_pid(o.m_pid) { o.m_fd = -1; }

HeldProcess& HeldProcess::operator=(HeldProcess&& o) noexcept {
    if (this != &o) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = o.m_fd;
        m_pid = o.m_pid;
        o.m_fd = -1;
    }
    return *this;
}

HeldProcess::~HeldProcess() {
    if (m_fd >= 0) ::close(m_fd);
}

std::optional<HeldProcess> HeldProcess::open(const ProcessInfo& expected) {
    if (expected.pid <= 1 || !expected.exe) return std::nullopt;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(expected.pid), 0));
    if (fd < 0) return std::nullopt;
    HeldProcess held;
    held.m_fd = fd;
    held.m_pid = expected.pid;
    // Read after the descriptor was taken: if this is still the process of the scan, the descriptor
    // is bound to it.
    const auto now = process_info(expected.pid);
    if (!now || now->start_time != expected.start_time || now->exe != expected.exe || !now->same_user)
        return std::nullopt;
    return held;
}

HeldProcess HeldProcess::from_descriptor(int pidfd, std::uint32_t pid) {
    HeldProcess held;
    held.m_fd = pidfd;
    held.m_pid = pid;
    return held;
}

void HeldProcess::collect() const {
    if (m_fd < 0) return;
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(m_fd), &info, WEXITED) < 0 && errno == EINTR) {
    }
}

bool HeldProcess::signal(int sig) const {
    return m_fd >= 0 && ::syscall(SYS_pidfd_send_signal, m_fd, sig, nullptr, 0) == 0;
}

bool HeldProcess::ended() const {
    if (m_fd < 0) return true;
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

bool HeldProcess::wait_ended(std::chrono::milliseconds timeout) const {
    if (m_fd < 0) return true;
    pollfd p{m_fd, POLLIN, 0};
    const int ms = static_cast<int>(std::min<long long>(timeout.count(), 24LL * 3600 * 1000));
    for (;;) {
        const int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

bool wait_all_ended(const std::vector<HeldProcess*>& processes, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (HeldProcess* p : processes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!p->wait_ended(std::max(left, std::chrono::milliseconds(0)))) return false;
    }
    return true;
}

}  // namespace velorn::platform
