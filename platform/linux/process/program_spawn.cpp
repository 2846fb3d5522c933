// One thread starts every program. PR_SET_PDEATHSIG fires when the thread that forked the child ends,
// so the forking thread must live as long as the application: it is started on first use and ends
// only with the process (its owner is the static below, joined at exit).

#include "platform/include/program_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/src/base/thread.hpp"
#include "platform/include/process_table.hpp"

namespace velorn::platform {
namespace {

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void spawn_child(const SpawnRequest& r, char* const* argv, char* const* envp, pid_t parent,
                              int report, int cgroup_procs) {
    // A session of its own, and so a process group that no other program of the user may join: a
    // process can move only into a group of its own session.
    ::setsid();
    // Into the program's cgroup before it can start anything: all it forks stays there.
    if (cgroup_procs >= 0) {
        [[maybe_unused]] auto moved = ::write(cgroup_procs, "0", 1);
    }
    if (r.die_with_app) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the application ended before the prctl
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    ::syscall(SYS_close_range, 3u, ~0u, 0x4u /* CLOSE_RANGE_CLOEXEC */);
    ::fcntl(report, F_SETFD, FD_CLOEXEC);
    int err = 0;
    if (::chdir(r.cwd.c_str()) != 0) {
        err = errno;
    } else if (r.exe_fd >= 0) {
        ::syscall(SYS_execveat, r.exe_fd, "", argv, envp, AT_EMPTY_PATH);
        err = errno;
    } else {
        ::execve(r.exe.c_str(), argv, envp);
        err = errno;
    }
    [[maybe_unused]] auto n = ::write(report, &err, sizeof err);
    ::_exit(127);
}

Result<Spawned> spawn_now(const SpawnRequest& r) {
    std::vector<std::string> argv_text{r.exe};
    argv_text.insert(argv_text.end(), r.args.begin(), r.args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = r.env;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("launch_failed", std::strerror(errno));
    std::string cgroup = program_cgroup_make(r.group_name.empty() ? "program" : r.group_name);
    const int cgroup_procs = program_cgroup_procs_open(cgroup);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        if (cgroup_procs >= 0) ::close(cgroup_procs);
        program_cgroup_remove(cgroup);
        return fail("launch_failed", std::strerror(err));
    }
    if (pid == 0) spawn_child(r, argv.data(), envp.data(), parent, pipe_fds[1], cgroup_procs);
    ::close(pipe_fds[1]);
    if (cgroup_procs >= 0) ::close(cgroup_procs);
    // Held before anything can collect it, so the descriptor is bound to this child.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int child_err = 0;
    ssize_t got;
    while ((got = ::read(pipe_fds[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
    }
    ::close(pipe_fds[0]);
    if (got > 0 || pidfd < 0) {
        const int err = got > 0 ? child_err : errno;
        if (pidfd >= 0) ::close(pidfd);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        program_cgroup_remove(cgroup);
        return fail("launch_failed", std::strerror(err));
    }
    Spawned out{HeldProcess::from_descriptor(pidfd, static_cast<std::uint32_t>(pid)), 0, {}};
    if (auto info = process_info(static_cast<std::uint32_t>(pid))) out.start_time = info->start_time;
    out.group.leader = static_cast<std::uint32_t>(pid);
    out.group.leader_start = out.start_time;
    // A cgroup the child could not enter (or one that could not be made) leaves the process group.
    if (!cgroup.empty() && process_cgroup(static_cast<std::uint32_t>(pid)) == cgroup) {
        out.group.kind = ProgramGroup::Kind::Cgroup;
        out.group.cgroup = std::move(cgroup);
    } else {
        program_cgroup_remove(cgroup);
    }
    return out;
}

class SpawnThread {
  public:
    Result<Spawned> run(const SpawnRequest& r) {
        std::unique_lock lock(m_mutex);
        if (!m_thread.joinable()) {
            auto t = NamedThread::spawn("velorn-prog-spawn", [this] { loop(); });
            if (!t) return fail("launch_failed", t.error().text());
            m_thread = std::move(*t);
        }
        std::optional<Result<Spawned>> answer;
        std::condition_variable done;
        m_jobs.push_back([&] {
            auto a = spawn_now(r);
            std::lock_guard l(m_mutex);
            answer = std::move(a);
            done.notify_all();
        });
        m_wake.notify_all();
        done.wait(lock, [&] { return answer.has_value(); });
        return std::move(*answer);
    }

    ~SpawnThread() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

  private:
    void loop() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stop || !m_jobs.empty(); });
            if (m_jobs.empty()) return;
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stop = false;
    NamedThread m_thread;
};

}  // namespace

Result<Spawned> spawn_program(const SpawnRequest& request) {
    static SpawnThread thread;
    return thread.run(request);
}

}  // namespace velorn::platform
