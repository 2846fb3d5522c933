#include "tests/support/standin_fork.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

extern char** environ;

namespace velorn::test {
namespace {

// The server answers as soon as it has forked.
constexpr int k_answer_wait_ms = 10'000;

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

std::unexpected<Error> fork_error(std::string detail) { return fail("standin_fork", std::move(detail)); }

std::string errno_text(int err) { return Error::from_errno(err).text(); }

// What the stand-in is asked to run with: this process's folder and environment, less the variables
// that make a test executable run one shard.
nlohmann::json request_for(const std::vector<std::string>& args) {
    nlohmann::json env = nlohmann::json::array();
    for (char** e = environ; *e; ++e) {
        const std::string_view var(*e);
        if (!var.starts_with("GTEST_TOTAL_SHARDS=") && !var.starts_with("GTEST_SHARD_INDEX=")) env.push_back(var);
    }
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    return {{"args", args}, {"cwd", ec ? std::string("/") : cwd.string()}, {"env", std::move(env)}};
}

// A forked stand-in lives where the server does: it serves this caller only when both share their
// user, network, mounts and the rest (a thread of a test may have entered namespaces of its own).
Result<void> check_same_place(int sock) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        return fork_error(fmt::format("asking who serves: {}", errno_text(errno)));
    }
    const auto elsewhere = [](std::string why) { return fail(std::string(k_standin_fork_elsewhere), std::move(why)); };
    if (peer.pid <= 0) return elsewhere("the server is in another process namespace");
    if (peer.uid != ::geteuid()) return elsewhere(fmt::format("the server runs as user {}", peer.uid));
    for (const char* ns : {"user", "mnt", "net", "pid", "ipc", "uts"}) {
        struct stat own{};
        struct stat theirs{};
        if (::stat(fmt::format("/proc/thread-self/ns/{}", ns).c_str(), &own) != 0 ||
            ::stat(fmt::format("/proc/{}/ns/{}", peer.pid, ns).c_str(), &theirs) != 0) {
            return elsewhere(fmt::format("its {} namespace cannot be compared: {}", ns, errno_text(errno)));
        }
        if (own.st_dev != theirs.st_dev || own.st_ino != theirs.st_ino) {
            return elsewhere(fmt::format("the server is in another {} namespace", ns));
        }
    }
    return {};
}

// One packet's header: its bytes in `iov`, descriptors in `control`.
template <std::size_t N>
msghdr packet(iovec& iov, char (&control)[N]) {
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = N;
    return msg;
}

Result<void> send_request(int sock, const std::string& body, const std::array<int, 3>& fds) {
    iovec iov{const_cast<char*>(body.data()), body.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)] = {};
    msghdr msg = packet(iov, control);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * 3);
    std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * 3);
    ssize_t n;
    do {
        n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fork_error(fmt::format("sending the request: {}", errno_text(errno)));
    return {};
}

struct Answer {
    nlohmann::json body;
    Fd pidfd;
};

Result<void> receive_answer(int sock, Answer& answer) {
    pollfd pfd{sock, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&pfd, 1, k_answer_wait_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return fork_error(fmt::format("waiting for its answer: {}", errno_text(errno)));
    if (ready == 0) return fork_error(fmt::format("no answer within {} ms", k_answer_wait_ms));

    char buf[4096];
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr msg = packet(iov, control);
    ssize_t n;
    do {
        n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fork_error(fmt::format("reading its answer: {}", errno_text(errno)));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (answer.pidfd.get() < 0) {
                answer.pidfd.reset(fd);
            } else {
                ::close(fd);
            }
        }
    }
    if (n == 0) return fork_error("it closed the connection without an answer");
    if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return fork_error("its answer was cut short");
    answer.body = nlohmann::json::parse(std::string_view(buf, static_cast<std::size_t>(n)), nullptr, false);
    return {};
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> fork_standin(const std::string& socket_path,
                                                   const std::vector<std::string>& args) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) {
        return fork_error(fmt::format("not a usable socket path: {:?}", socket_path));
    }
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());

    Fd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return fork_error(errno_text(errno));
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return fork_error(fmt::format("connecting to {}: {}", socket_path, errno_text(errno)));
    }
    VL_TRY(check_same_place(sock.get()));

    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return fork_error(errno_text(errno));
    Fd in_read(in[0]);
    Fd in_write(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return fork_error(errno_text(errno));
    Fd out_read(out[0]);
    Fd out_write(out[1]);

    VL_TRY(send_request(sock.get(), request_for(args).dump(), {in_read.get(), out_write.get(), STDERR_FILENO}));
    // Only the child holds these ends now: its output ends when it does.
    in_read.reset();
    out_write.reset();

    Answer answer;
    VL_TRY(receive_answer(sock.get(), answer));
    const nlohmann::json& body = answer.body;
    if (!body.is_object()) return fork_error("its answer is not a JSON object");
    if (const auto error = body.find("error"); error != body.end()) {
        const auto detail = body.find("detail");
        return fork_error(fmt::format("it refused: {}: {}", error->dump(),
                                      detail != body.end() && detail->is_string() ? detail->get<std::string>()
                                                                                  : std::string()));
    }
    const auto pid = body.find("pid");
    if (pid == body.end() || !pid->is_number_integer() || pid->get<long long>() <= 0 || answer.pidfd.get() < 0) {
        return fork_error(fmt::format("its answer names no process: {}", body.dump()));
    }
    return ChildProcess::adopt(static_cast<pid_t>(pid->get<long long>()), answer.pidfd.release(), in_write.release(),
                               out_read.release(), sock.release());
}

}  // namespace velorn::test
