#include "shell/include/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "platform/thread_stack/signal_stack.hpp"

namespace velorn::shell {
namespace {

constexpr std::uint32_t k_max_message = 1 << 20;
constexpr int k_connect_attempts = 30;  // 100 ms apart: the running instance may still be starting
constexpr int k_io_timeout_ms = 3000;

std::string os_text(const std::string& what) { return what + ": " + std::strerror(errno); }

bool fill_address(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

void set_timeouts(int fd) {
    timeval tv{k_io_timeout_ms / 1000, (k_io_timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// [u32 length][cwd \0 arg0 \0 arg1 \0 ...]
std::string encode(const Launch& launch) {
    std::string payload = launch.cwd;
    payload.push_back('\0');
    for (const auto& a : launch.args) {
        payload += a;
        payload.push_back('\0');
    }
    const auto len = static_cast<std::uint32_t>(payload.size());
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((len >> (8 * i)) & 0xff);
    return out + payload;
}

std::optional<Launch> decode(const std::string& payload) {
    if (payload.empty() || payload.back() != '\0') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < payload.size(); ++i) {
        if (payload[i] == '\0') {
            parts.emplace_back(payload.substr(start, i - start));
            start = i + 1;
        }
    }
    Launch launch;
    launch.cwd = parts.front();
    launch.args.assign(parts.begin() + 1, parts.end());
    return launch;
}

ShellResult<> hand_over(const std::string& socket_path, const Launch& launch) {
    sockaddr_un addr;
    if (!fill_address(socket_path, addr)) return std::unexpected("socket path too long: " + socket_path);
    const std::string message = encode(launch);
    std::string last_error;
    for (int attempt = 0; attempt < k_connect_attempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(os_text("socket"));
        set_timeouts(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            last_error = os_text("connect " + socket_path);
            ::close(fd);
            continue;
        }
        char ack = 0;
        const bool ok = write_all(fd, message.data(), message.size()) && read_all(fd, &ack, 1) && ack == 1;
        ::close(fd);
        if (ok) return {};
        last_error = "the running instance did not take the launch";
    }
    return std::unexpected(last_error);
}

}  // namespace

ShellResult<SingleInstance::Claim> SingleInstance::claim(const std::string& dir, const Launch& launch) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected("cannot make " + dir + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
    const std::string lock_path = dir + "/instance.lock";
    const std::string socket_path = dir + "/instance.sock";
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return std::unexpected(os_text("open " + lock_path));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(lock_fd);
        if (err != EWOULDBLOCK) {
            errno = err;
            return std::unexpected(os_text("lock " + lock_path));
        }
        auto sent = hand_over(socket_path, launch);
        if (!sent) return std::unexpected(sent.error());
        return Claim{nullptr, true};
    }
    // The lock is ours: a socket file left behind belongs to an instance that is gone.
    ::unlink(socket_path.c_str());
    sockaddr_un addr;
    if (!fill_address(socket_path, addr)) {
        ::close(lock_fd);
        return std::unexpected("socket path too long: " + socket_path);
    }
    const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd, 8) != 0) {
        const std::string text = os_text("listen " + socket_path);
        if (listen_fd >= 0) ::close(listen_fd);
        ::close(lock_fd);
        return std::unexpected(text);
    }
    ::chmod(socket_path.c_str(), 0600);
    return Claim{std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, listen_fd, socket_path)), false};
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::string socket_path)
    : m_lock_fd(lock_fd),
      m_listen_fd(listen_fd),
      m_wake_fd(::eventfd(0, EFD_CLOEXEC)),
      m_socket_path(std::move(socket_path)) {}

SingleInstance::~SingleInstance() {
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(m_wake_fd, &one, sizeof one);
        m_thread.join();
    }
    ::unlink(m_socket_path.c_str());
    ::close(m_listen_fd);
    ::close(m_wake_fd);
    ::close(m_lock_fd);  // releases the lock
}

void SingleInstance::start(std::function<void(Launch)> on_launch) {
    if (m_thread.joinable()) return;
    m_on_launch = std::move(on_launch);
    m_thread = std::thread(platform::with_signal_stack([this] {
        pthread_setname_np(pthread_self(), "velorn-instance");
        serve();
    }));
}

void SingleInstance::serve() {
    while (true) {
        pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        set_timeouts(fd);
        ucred peer{};
        socklen_t len = sizeof peer;
        // Only this user's own launches are taken.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
            ::close(fd);
            continue;
        }
        unsigned char head[4];
        std::optional<Launch> launch;
        if (read_all(fd, reinterpret_cast<char*>(head), 4)) {
            const std::uint32_t size =
                head[0] | (head[1] << 8) | (head[2] << 16) | (std::uint32_t(head[3]) << 24);
            if (size <= k_max_message) {
                std::string payload(size, '\0');
                if (read_all(fd, payload.data(), size)) launch = decode(payload);
            }
        }
        // The launch is taken before the second process hears so: it ends only after that.
        if (launch) {
            if (m_on_launch) m_on_launch(std::move(*launch));
            const char ack = 1;
            write_all(fd, &ack, 1);
        }
        ::close(fd);
    }
}

}  // namespace velorn::shell
