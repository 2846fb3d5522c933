// The runtime of the tests' AppImages (type 2): this executable with a squashfs image appended where its
// ELF file ends. Run as the image, it makes the image's tree reachable and executes its AppRun there:
// - through FUSE (the default): squashfuse mounts the image (offset past this runtime, its source named
//   after the image) on a fresh /tmp/.mount_* folder, and this process becomes AppRun. A watcher child
//   unmounts the folder once AppRun and everything it started have let go of the keep-alive pipe;
// - with `--appimage-extract-and-run` (first argument) or APPIMAGE_EXTRACT_AND_RUN=1: unsquashfs copies
//   the tree into a fresh folder under $APPIMAGE_TEST_TMPDIR, $TMPDIR or /tmp, AppRun runs there as a child and the
//   folder goes when it ends.
// AppRun gets the remaining arguments, APPIMAGE (the image's path), APPDIR (the tree), ARGV0 and OWD.
// `--appimage-offset` prints where the squashfs begins.

#include <elf.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "appimage: %s\n", what.c_str());
    std::_Exit(127);
}

long long squashfs_offset(int fd) {
    Elf64_Ehdr h{};
    if (::pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 ||
        h.e_ident[EI_CLASS] != ELFCLASS64)
        die("not a 64-bit ELF runtime");
    return static_cast<long long>(h.e_shoff) + static_cast<long long>(h.e_shentsize) * h.e_shnum;
}

// Runs a tool to its end; its exit status (127 when it could not start).
int run_tool(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid < 0) return 127;
    if (pid == 0) {
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 1);
        ::execvp(a[0], a.data());
        std::_Exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<char*> app_argv(const std::string& app_run, int argc, char** argv, int first) {
    static std::string run;
    run = app_run;
    std::vector<char*> out{run.data()};
    for (int i = first; i < argc; ++i) out.push_back(argv[i]);
    out.push_back(nullptr);
    return out;
}

void app_env(const std::string& image, const std::string& tree, const char* argv0) {
    char cwd[4096] = {};
    ::setenv("APPIMAGE", image.c_str(), 1);
    ::setenv("APPDIR", tree.c_str(), 1);
    ::setenv("ARGV0", argv0, 1);
    if (::getcwd(cwd, sizeof cwd)) ::setenv("OWD", cwd, 1);
}

int remove_entry(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }

volatile sig_atomic_t g_child = 0;
void forward_signal(int sig) {
    if (g_child > 0) ::kill(g_child, sig);
}

[[noreturn]] void extract_and_run(const std::string& image, long long offset, int argc, char** argv, int first) {
    // The tests give each fixture a folder of its own (a tree left by a runtime they killed goes with it).
    const char* tmp = std::getenv("APPIMAGE_TEST_TMPDIR");
    if (!tmp || *tmp != '/') tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/appimage_extracted_XXXXXX";
    if (!::mkdtemp(dir.data())) die("cannot make an extraction folder: " + std::string(std::strerror(errno)));
    // Runs from /proc: the image stays readable even when its file was replaced meanwhile.
    const std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";
    if (run_tool({"unsquashfs", "-q", "-n", "-f", "-o", std::to_string(offset), "-d", dir, self}) != 0) {
        ::nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        die("unsquashfs failed");
    }
    app_env(image, dir, argv[0]);
    struct sigaction sa {};
    sa.sa_handler = forward_signal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    const auto args = app_argv(dir + "/AppRun", argc, argv, first);
    const pid_t child = ::fork();
    if (child < 0) die("fork failed");
    if (child == 0) {
        ::execv(args[0], args.data());
        die("cannot run AppRun: " + std::string(std::strerror(errno)));
    }
    g_child = child;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ::nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

volatile sig_atomic_t g_leave = 0;
void leave(int) { g_leave = 1; }

// The watcher: holds the mount while anyone holds the keep-alive pipe, then unmounts it.
[[noreturn]] void watch_mount(int keepalive, pid_t server, const std::string& mount) {
    struct sigaction sa {};
    sa.sa_handler = leave;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    char byte;
    while (!g_leave) {
        const auto n = ::read(keepalive, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    run_tool({"fusermount3", "-u", "-z", mount});
    ::kill(server, SIGTERM);
    while (::waitpid(server, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::rmdir(mount.c_str());
    std::_Exit(0);
}

[[noreturn]] void mount_and_run(const std::string& image, long long offset, int argc, char** argv, int first) {
    std::string base = image.substr(image.rfind('/') + 1);
    std::string dir = "/tmp/.mount_" + base.substr(0, 6) + "XXXXXX";
    if (!::mkdtemp(dir.data())) die("cannot make a mount folder: " + std::string(std::strerror(errno)));
    int keepalive[2];
    if (::pipe(keepalive) != 0) die("pipe failed");
    ::fcntl(keepalive[0], F_SETFD, FD_CLOEXEC);
    const pid_t watcher = ::fork();
    if (watcher < 0) die("fork failed");
    if (watcher == 0) {
        ::close(keepalive[1]);
        const pid_t server = ::fork();
        if (server == 0) {
            const std::string opts = "ro,offset=" + std::to_string(offset) + ",fsname=" + image + ",subtype=" + base;
            const char* a[] = {"squashfuse", "-f", "-o", opts.c_str(), image.c_str(), dir.c_str(), nullptr};
            ::execvp(a[0], const_cast<char* const*>(a));
            std::_Exit(127);
        }
        watch_mount(keepalive[0], server, dir);
    }
    ::close(keepalive[0]);
    const std::string app_run = dir + "/AppRun";
    for (int i = 0; i < 1000; ++i) {
        struct stat st {};
        if (::stat(app_run.c_str(), &st) == 0) {
            app_env(image, dir, argv[0]);
            const auto args = app_argv(app_run, argc, argv, first);
            ::execv(args[0], args.data());
            die("cannot run AppRun: " + std::string(std::strerror(errno)));
        }
        if (::waitpid(watcher, nullptr, WNOHANG) == watcher) break;
        const timespec step{0, 10'000'000};
        ::nanosleep(&step, nullptr);
    }
    die("cannot mount the image through FUSE (run it with --appimage-extract-and-run)");
}

}  // namespace

int main(int argc, char** argv) {
    const int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (self < 0) die("cannot read this image");
    const long long offset = squashfs_offset(self);
    ::close(self);
    if (argc > 1 && std::strcmp(argv[1], "--appimage-offset") == 0) {
        std::printf("%lld\n", offset);
        return 0;
    }
    char path[4096] = {};
    const auto n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) die("cannot name this image");
    const std::string image(path, static_cast<std::size_t>(n));
    const char* extract_env = std::getenv("APPIMAGE_EXTRACT_AND_RUN");
    if (argc > 1 && std::strcmp(argv[1], "--appimage-extract-and-run") == 0) extract_and_run(image, offset, argc, argv, 2);
    if (extract_env && std::strcmp(extract_env, "1") == 0) extract_and_run(image, offset, argc, argv, 1);
    mount_and_run(image, offset, argc, argv, 1);
}
