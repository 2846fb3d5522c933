#include "platform/include/child_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace velorn::platform {
namespace {

class SpawnSettings {
  public:
    SpawnSettings() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attr);
    }
    ~SpawnSettings() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

std::vector<char*> pointers(const std::vector<std::string>& words) {
    std::vector<char*> out;
    for (const auto& w : words) out.push_back(const_cast<char*>(w.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

Result<pid_t> start_child(const ChildStart& start) {
    SpawnSettings s;
    int rc = 0;
    for (int target = 0; target < 3 && rc == 0; ++target) {
        const auto& stream = start.streams[static_cast<std::size_t>(target)];
        if (stream.kind == ChildStream::Kind::Null)
            rc = ::posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        else if (stream.kind == ChildStream::Kind::Descriptor)
            rc = ::posix_spawn_file_actions_adddup2(&s.actions, stream.fd, target);
    }
    if (rc == 0 && start.cwd) rc = ::posix_spawn_file_actions_addchdir_np(&s.actions, start.cwd->c_str());
    // After the streams: their sources may be among the descriptors closed here.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    sigset_t none;
    sigemptyset(&none);
    sigset_t every;
    sigfillset(&every);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (start.new_session) flags |= POSIX_SPAWN_SETSID;
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&s.attr, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&s.attr, &every);
    if (rc == 0) rc = ::posix_spawnattr_setflags(&s.attr, flags);
    if (rc != 0) return std::unexpected(Error::from_errno(rc));

    std::vector<std::string> argv_text{start.exe};
    argv_text.insert(argv_text.end(), start.args.begin(), start.args.end());
    auto argv = pointers(argv_text);
    std::vector<char*> envp;
    if (start.env) envp = pointers(*start.env);
    pid_t pid = 0;
    rc = ::posix_spawn(&pid, start.exe.c_str(), &s.actions, &s.attr, argv.data(), start.env ? envp.data() : environ);
    if (rc != 0) return std::unexpected(Error::from_errno(rc));
    return pid;
}

std::string find_program_where(std::string_view name, const std::function<bool(const std::string&)>& fits) {
    if (name.empty() || name.find('/') != std::string_view::npos) return {};
    const char* path = std::getenv("PATH");
    std::string_view rest = path && *path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = std::string(dir) + "/" + std::string(name);
        if (fits(candidate)) return candidate;
    }
    return {};
}

std::string find_program(std::string_view name) {
    return find_program_where(name, [](const std::string& candidate) {
        struct stat st {};
        return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
    });
}

}  // namespace velorn::platform
