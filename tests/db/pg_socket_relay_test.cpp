// The relay of a PostgreSQL socket folder, against a probe server of the test's own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/src/db/pg_socket_relay.hpp"
#include "core/src/db/sql_conn.hpp"
#include "core/src/fs/part_owner.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::db {
namespace pg_socket_relay_test {

using namespace std::chrono_literals;

constexpr std::uint16_t k_port = 5432;

sockaddr_un address_of(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
    return a;
}

// A socket connected to `path`, or -1; `nonblocking` gives up at once on a full queue.
int connect_to(const std::string& path, bool nonblocking = false) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    const sockaddr_un a = address_of(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether `fd` has something to read (or its end) within `limit`.
bool readable_within(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// A server socket in its own folder that accepts only when told to.
struct Probe {
    test::TempDir dir;
    int listen_fd = -1;
    std::vector<int> queued;  // connections that fill its listen queue

    Probe() {
        listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un a = address_of(socket_path());
        EXPECT_EQ(::bind(listen_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listen_fd, 0), 0);
    }
    ~Probe() {
        for (int fd : queued) ::close(fd);
        ::close(listen_fd);
    }
    std::string folder() const { return dir.path().string(); }
    std::string socket_path() const { return folder() + "/.s.PGSQL." + std::to_string(k_port); }
    // Connects until the queue takes no more.
    void fill() {
        for (int fd; (fd = connect_to(socket_path(), true)) >= 0;) queued.push_back(fd);
        ASSERT_FALSE(queued.empty());
    }
};

TEST(PgSocketRelay, AServerWithAFullListenQueueIsRefusedAtOnce) {
    Probe probe;
    ASSERT_NO_FATAL_FAILURE(probe.fill());
    auto started = std::async(std::launch::async, [&] { return PgSocketRelay::start(probe.folder(), k_port); });
    if (started.wait_for(20s) != std::future_status::ready) {
        // Left waiting: nothing wakes a connect that waits for room.
        new auto(std::move(started));
        FAIL() << "start waited for room in the server's listen queue";
    }
    auto relay = started.get();
    ASSERT_FALSE(relay);
    EXPECT_EQ(relay.error().code, k_code_db);
    EXPECT_NE(relay.error().text().find("connection to server on socket \"" + probe.socket_path() + "\" failed"),
              std::string::npos)
        << relay.error().text();
}

// A cancel request's connection to a server whose queue is full is closed at once, and the relay
// still ends promptly.
TEST(PgSocketRelay, ACancelToAFullListenQueueIsClosedAtOnce) {
    Probe probe;
    auto relay = PgSocketRelay::start(probe.folder(), k_port);
    ASSERT_TRUE(relay) << relay.error().text();
    const int first = ::accept4(probe.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(first, 0);
    const std::string relayed = (*relay)->folder() + "/.s.PGSQL." + std::to_string(k_port);
    const int session = connect_to(relayed);  // takes the connection start made
    ASSERT_GE(session, 0);
    ASSERT_NO_FATAL_FAILURE(probe.fill());

    const int cancel = connect_to(relayed);
    ASSERT_GE(cancel, 0);
    if (!readable_within(cancel, 20s)) {
        new auto(std::move(*relay));  // its thread is left waiting
        FAIL() << "the relay waited for room in the server's listen queue";
    }
    char c;
    EXPECT_EQ(::read(cancel, &c, 1), 0);
    ::close(cancel);
    auto ended = std::async(std::launch::async, [r = std::move(*relay)]() mutable { r.reset(); });
    EXPECT_EQ(ended.wait_for(20s), std::future_status::ready);
    ended.get();
    ::close(session);
    ::close(first);
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string read_to_end(int fd) {
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    return all;
}

// A relay with libpq's side connected and the server's accepted, a byte having gone through.
struct RelayedLink {
    std::shared_ptr<PgSocketRelay> relay;
    int client = -1;
    int server = -1;

    void open(Probe& probe) {
        auto r = PgSocketRelay::start(probe.folder(), k_port);
        ASSERT_TRUE(r) << r.error().text();
        relay = std::move(*r);
        server = ::accept4(probe.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        client = connect_to(relay->folder() + "/.s.PGSQL." + std::to_string(k_port));
        ASSERT_GE(server, 0);
        ASSERT_GE(client, 0);
        send_all(server, "R");
        char c = 0;
        ASSERT_EQ(::read(client, &c, 1), 1);
    }
    ~RelayedLink() {
        relay.reset();
        for (int fd : {client, server})
            if (fd >= 0) ::close(fd);
    }
};

// The relay thread of this process, put on this thread's processor to run only when it is idle: what
// this thread does next happens before the relay sees any of it.
void relay_runs_after_this_thread() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    bool found = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "velorn-pg-relay") continue;
        const pid_t tid = std::stoi(task.path().filename().string());
        const sched_param idle{};
        ASSERT_EQ(::sched_setaffinity(tid, sizeof one, &one), 0);
        ASSERT_EQ(::sched_setscheduler(tid, SCHED_IDLE, &idle), 0);
        found = true;
    }
    ASSERT_TRUE(found);
}

// What libpq sends just before the close (its Terminate) reaches the server, however soon the close
// follows.
TEST(PgSocketRelay, WhatLibpqSentBeforeTheCloseReachesTheServer) {
    struct KeepAffinity {
        cpu_set_t all;
        KeepAffinity() { ::sched_getaffinity(0, sizeof all, &all); }
        ~KeepAffinity() { ::sched_setaffinity(0, sizeof all, &all); }
    } keep;
    const std::string terminate("X\0\0\0\4", 5);
    for (int round = 0; round < 5; ++round) {
        Probe probe;
        RelayedLink link;
        ASSERT_NO_FATAL_FAILURE(link.open(probe));
        ASSERT_NO_FATAL_FAILURE(relay_runs_after_this_thread());
        send_all(link.client, terminate);
        ::close(std::exchange(link.client, -1));
        link.relay.reset();
        ASSERT_EQ(read_to_end(link.server), terminate) << "round " << round;
    }
}

// A server that no longer reads (it is closing) still has what it sent read to its end.
TEST(PgSocketRelay, AServerThatStoppedReadingIsReadToItsEnd) {
    Probe probe;
    RelayedLink link;
    ASSERT_NO_FATAL_FAILURE(link.open(probe));
    ASSERT_EQ(::shutdown(link.server, SHUT_RD), 0);
    send_all(link.client, "Q");
    const std::string last(1 << 20, 'e');
    std::thread server([&] {
        send_all(link.server, last);
        ::close(std::exchange(link.server, -1));
    });
    const std::string got = read_to_end(link.client);
    server.join();
    EXPECT_EQ(got.size(), last.size());
}

// Sets an environment variable for a scope.
class SetEnv {
  public:
    SetEnv(const char* name, const std::string& value) : m_name(name) {
        if (const char* v = std::getenv(name)) m_saved = v;
        ::setenv(name, value.c_str(), 1);
    }
    ~SetEnv() {
        if (m_saved) ::setenv(m_name, m_saved->c_str(), 1);
        else ::unsetenv(m_name);
    }

  private:
    const char* m_name;
    std::optional<std::string> m_saved;
};

// A TMPDIR too long for a socket's name: the relay's folder goes to XDG_RUNTIME_DIR instead.
TEST(PgSocketRelay, ATemporaryFolderTooLongForASocketFallsBackToTheRuntimeFolder) {
    Probe probe;
    const test::TempDir tmp, run;
    const auto deep = tmp.path() / std::string(100, 'd');
    std::filesystem::create_directories(deep);
    const SetEnv t("TMPDIR", deep.string()), x("XDG_RUNTIME_DIR", run.path().string());
    auto relay = PgSocketRelay::start(probe.folder(), k_port);
    ASSERT_TRUE(relay) << relay.error().text();
    EXPECT_EQ(std::filesystem::path((*relay)->folder()).parent_path(), run.path());
    const int c = connect_to((*relay)->folder() + "/.s.PGSQL." + std::to_string(k_port));
    EXPECT_GE(c, 0);
    ::close(c);
}

enum class OwnerMark { Attribute, Text, None };

// A relay folder as a process now gone left it: its owner file marked by that process in the
// attribute, or as its text (a file system without user attributes), or not at all.
void make_left_folder(const std::filesystem::path& folder, OwnerMark mark) {
    std::filesystem::create_directory(folder);
    const std::string owner = (folder / "owner").string();
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(owner.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (mark == OwnerMark::Attribute) fs::mark_part_owner(fd);
        if (mark == OwnerMark::Text) {
            const std::string text = fs::this_process_mark() + "\n";
            if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(::open((folder / ".s.PGSQL.5432").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
}

// A folder whose process is gone is swept when the first relay of this process starts, whichever
// way its owner was marked; a running process's stays, and so does one without a mark. One holding a
// sub-folder stays with its owner file, so it still tells whose it is. Later relays list the folder
// no more.
TEST(PgSocketRelay, FoldersOfProcessesNoLongerRunningAreSweptOnce) {
    Probe probe;
    const test::TempDir tmp;
    const SetEnv t("TMPDIR", tmp.path().string());
    const struct {
        const char* name;
        OwnerMark mark;
        bool nested;
        bool swept;
    } cases[] = {
        {"velorn-pg-attribute", OwnerMark::Attribute, false, true},
        {"velorn-pg-text", OwnerMark::Text, false, true},
        {"velorn-pg-plain", OwnerMark::None, false, false},
        {"velorn-pg-nested", OwnerMark::Text, true, false},
    };
    for (const auto& c : cases) {
        make_left_folder(tmp / c.name, c.mark);
        if (c.nested) std::filesystem::create_directory(tmp / c.name / "inner");
    }
    const bool attributes = fs::part_writer_running(tmp / "velorn-pg-attribute" / "owner") == false;
    auto live = PgSocketRelay::start(probe.folder(), k_port);
    ASSERT_TRUE(live) << live.error().text();
    ::close(::accept4(probe.listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    for (const auto& c : cases) {
        if (c.mark == OwnerMark::Attribute && !attributes) continue;  // this file system keeps none
        EXPECT_EQ(std::filesystem::exists(tmp / c.name), !c.swept) << c.name;
        if (c.nested) {
            EXPECT_TRUE(std::filesystem::exists(tmp / c.name / "owner")) << c.name;
        }
    }
    make_left_folder(tmp / "velorn-pg-later", OwnerMark::Text);
    auto next = PgSocketRelay::start(probe.folder(), k_port);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_TRUE(std::filesystem::exists((*live)->folder())) << "a running process's folder was swept";
    EXPECT_TRUE(std::filesystem::exists(tmp / "velorn-pg-later")) << "the folder was listed again";
    next->reset();
    const std::string ended = (*live)->folder();
    live->reset();
    EXPECT_FALSE(std::filesystem::exists(ended)) << "a relay's folder outlived it";
}

// On a file system without user attributes (ramfs) the relay's owner file carries its mark as text,
// so a crash of this process leaves a folder the next process can tell is no one's.
TEST(PgSocketRelay, WithoutUserAttributesTheOwnerIsTheOwnerFilesText) {
    Probe probe;
    const test::TempDir tmp;
    if (::geteuid() != 0 || ::mount("none", tmp.path().c_str(), "ramfs", 0, nullptr) != 0)
        GTEST_SKIP() << "needs root to mount a ramfs";
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{tmp.path().string()};
    const SetEnv t("TMPDIR", tmp.path().string());
    auto relay = PgSocketRelay::start(probe.folder(), k_port);
    ASSERT_TRUE(relay) << relay.error().text();
    std::ifstream owner(std::filesystem::path((*relay)->folder()) / "owner");
    std::string text;
    std::getline(owner, text);
    EXPECT_EQ(text, fs::this_process_mark());
    const std::string ended = (*relay)->folder();
    relay->reset();
    EXPECT_FALSE(std::filesystem::exists(ended));
}

}  // namespace pg_socket_relay_test
}  // namespace velorn::core::db
