// The real executable: the audio guard mode, a second launch handing over to the running instance, an
// exit that writes the marker the next start reads, a start on a display that never answers, and the
// libraries' calls bound at load.

#include <elf.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "app/src/lib/exit_marker.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string k_exe = std::string(VELORN_BINARY_DIR) + "/app/velorn";

// The environment of a user whose folders all lie in `root`.
std::vector<std::string> user_env(const fs::path& root) {
    std::vector<std::string> env;
    for (const char* keep : {"DISPLAY", "PATH", "XAUTHORITY", "LANG"}) {
        if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    env.push_back("HOME=" + (root / "home").string());
    env.push_back("XDG_DATA_HOME=" + (root / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
    env.push_back("XDG_STATE_HOME=" + (root / "state").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
    fs::create_directories(root / "home");
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    return env;
}

pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& stderr_file = {}) {
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(k_exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (!stderr_file.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ::posix_spawn(&pid, k_exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The exit code, or -1 when the process did not end within `limit`.
int wait_exit(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

TEST(Executable, AudioGuardModeEndsWithTheGuardsCode) {
    TempDir root;
    const auto env = user_env(root.path());
    const pid_t bare = start({"--link-audio-guard"}, env);
    EXPECT_EQ(wait_exit(bare, 30s), 2);
    const pid_t gone = start({"--link-audio-guard", (root / "no-journal").string(), "+123"}, env);
    EXPECT_EQ(wait_exit(gone, 30s), 0);
    EXPECT_FALSE(fs::exists(root / "run/com.velorn.omnidesk"));  // nothing of the application started
}

TEST(Executable, SecondLaunchHandsOverAndTheExitLeavesAMarker) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    TempDir root;
    const auto env = user_env(root.path());
    const fs::path run = root / "run/com.velorn.omnidesk";
    const fs::path log = root / "state/com.velorn.omnidesk/logs/velorn.log";
    const pid_t first = start({}, env);
    auto started = [&log](std::size_t times) {
        const std::string text = read(log);
        std::size_t n = 0;
        for (auto at = text.find("app: başladı"); at != std::string::npos; at = text.find("app: başladı", at + 1)) ++n;
        return n >= times;
    };
    ASSERT_TRUE(wait_for([&] { return started(1); }, 60s));

    const pid_t second = start({"velorn://open/file?secret=1"}, env);
    EXPECT_EQ(wait_exit(second, 30s), 0);

    ::kill(first, SIGTERM);  // the session ends: an ordinary exit
    EXPECT_EQ(wait_exit(first, 60s), 0);
    // The log is complete once the process has ended.
    EXPECT_NE(read(log).find("deep-link alındı: velorn://open/file"), std::string::npos);
    EXPECT_EQ(read(log).find("secret"), std::string::npos);
    auto marker = app::lib::parse_exit_marker(read(run / app::lib::k_exit_marker_name));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->pid, static_cast<std::uint32_t>(first));

    // The next start finds the marker of a process that is gone: no wait, and it runs as the instance.
    const pid_t next = start({"--hidden"}, env);
    EXPECT_TRUE(wait_for([&] { return started(2); }, 60s));
    EXPECT_TRUE(fs::exists(run / "instance.sock"));
    ::kill(next, SIGTERM);
    EXPECT_EQ(wait_exit(next, 60s), 0);
}

// An X display on loopback TCP that takes connections and never says a word: the connection is set
// up by the kernel, the server's answer to Xlib's greeting never comes.
struct SilentDisplay {
    int fd = -1;
    int number = -1;
    SilentDisplay() {
        for (int n = 90; n < 200 && number < 0; ++n) {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
            if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 8) == 0) {
                fd = s;
                number = n;
            } else {
                ::close(s);
            }
        }
    }
    ~SilentDisplay() {
        if (fd >= 0) ::close(fd);
    }
    // Whether a client connected (taken from the queue without a wait).
    bool connected() const {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) return false;
        ::close(c);
        return true;
    }
};

// Pointed at a display that never answers, the start gives up: a non-zero code, a line that says which
// display did not answer, and nothing of the application's windows or runtimes started.
TEST(Executable, ADisplayThatNeverAnswersEndsTheStartWithAnError) {
    SilentDisplay silent;
    ASSERT_GE(silent.number, 0) << "no loopback port of 6090-6199 was free";
    TempDir root;
    auto env = user_env(root.path());
    std::erase_if(env, [](const std::string& e) { return e.starts_with("DISPLAY="); });
    const std::string display = "127.0.0.1:" + std::to_string(silent.number);
    env.push_back("DISPLAY=" + display);
    const fs::path err = root / "stderr.txt";
    const pid_t pid = start({}, env, err.string());
    const int code = wait_exit(pid, 60s);
    if (code < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(code, 1) << "velorn still waited for the display after 60 s";
    EXPECT_TRUE(silent.connected());
    EXPECT_NE(read(err).find("ekran yanıt vermiyor: DISPLAY=" + display), std::string::npos) << read(err);
    EXPECT_FALSE(fs::exists(root / "run/com.velorn.omnidesk/instance.sock"));  // the instance is let go
}

// A library's calls through its procedure linkage table in process `pid`: how many there are, and how
// many are not bound yet (their slot still leads into the table, where the first call enters the
// dynamic linker's resolver). Read from the library's file and the process's memory; none when
// `name_part` names no library of the process or its memory cannot be read.
struct LinkedCalls {
    std::size_t calls = 0;
    std::size_t unbound = 0;
};
std::optional<LinkedCalls> linked_calls(pid_t pid, std::string_view name_part) {
    std::uintptr_t base = 0;
    std::string file;
    {
        std::istringstream maps(read("/proc/" + std::to_string(pid) + "/maps"));
        for (std::string line; std::getline(maps, line) && file.empty();) {
            const auto slash = line.find('/');
            unsigned long start = 0, offset = 0;
            if (slash == std::string::npos || line.find(name_part, slash) == std::string::npos ||
                std::sscanf(line.c_str(), "%lx-%*x %*4s %lx", &start, &offset) != 2 || offset != 0)
                continue;
            base = start;
            file = line.substr(slash);
        }
    }
    if (file.empty()) return std::nullopt;
    const std::string elf = read(file);
    if (elf.size() < sizeof(Elf64_Ehdr)) return std::nullopt;
    Elf64_Ehdr header;
    std::memcpy(&header, elf.data(), sizeof header);
    const auto section = [&](std::size_t i) {
        Elf64_Shdr s{};
        const std::size_t at = header.e_shoff + i * sizeof s;
        if (at + sizeof s <= elf.size()) std::memcpy(&s, elf.data() + at, sizeof s);
        return s;
    };
    const Elf64_Shdr names = section(header.e_shstrndx);
    std::optional<Elf64_Shdr> relocs, table;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr s = section(i);
        if (names.sh_offset + s.sh_name >= elf.size()) continue;
        const std::string_view name(elf.data() + names.sh_offset + s.sh_name);
        if (name == ".rela.plt") relocs = s;
        if (name == ".plt") table = s;
    }
    if (!relocs || !table || relocs->sh_offset + relocs->sh_size > elf.size()) return std::nullopt;
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) return std::nullopt;
    LinkedCalls out;
    bool read_all = true;
    for (std::size_t at = 0; at + sizeof(Elf64_Rela) <= relocs->sh_size; at += sizeof(Elf64_Rela)) {
        Elf64_Rela rel;
        std::memcpy(&rel, elf.data() + relocs->sh_offset + at, sizeof rel);
        if (ELF64_R_TYPE(rel.r_info) != R_X86_64_JUMP_SLOT) continue;
        std::uintptr_t slot = 0;
        const auto got = ::pread(mem, &slot, sizeof slot, static_cast<off_t>(base + rel.r_offset));
        if (got != static_cast<ssize_t>(sizeof slot)) read_all = false;
        ++out.calls;
        if (slot >= base + table->sh_addr && slot < base + table->sh_addr + table->sh_size) ++out.unbound;
    }
    ::close(mem);
    if (!read_all) return std::nullopt;
    return out;
}

// The application runs with every call of its libraries bound at load: a call bound on its first use
// would have the resolver leave the vector registers of the thread making it on its stack, a key or a
// password just copied among them. It starts itself again so once, with the same arguments. Seen while
// it waits for a display that never answers, well inside its own code: not one of libstdc++'s calls
// into the other libraries is left to bind (before, most were).
TEST(Executable, TheLibrariesCallsAreBoundAtLoad) {
    SilentDisplay silent;
    ASSERT_GE(silent.number, 0) << "no loopback port of 6090-6199 was free";
    TempDir root;
    auto env = user_env(root.path());
    std::erase_if(env, [](const std::string& e) { return e.starts_with("DISPLAY="); });
    env.push_back("DISPLAY=127.0.0.1:" + std::to_string(silent.number));
    const pid_t pid = start({"--hidden"}, env);
    // The display's connection waits in the listening socket's queue: the application is in its start.
    const bool waiting = wait_for([&] {
        pollfd p{silent.fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }, 30s);
    const auto calls = linked_calls(pid, "/libstdc++.so");
    const std::string cmdline = read("/proc/" + std::to_string(pid) + "/cmdline");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(waiting) << "velorn did not reach the display in 30 s";
    ASSERT_TRUE(calls) << "libstdc++'s calls could not be read in the application's memory";
    EXPECT_GT(calls->calls, 100u);
    EXPECT_EQ(calls->unbound, 0u) << "of " << calls->calls;
    EXPECT_EQ(cmdline, k_exe + std::string("\0--hidden\0", 10));
}

}  // namespace
}  // namespace velorn::test
