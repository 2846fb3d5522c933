#include "tests/link/rtc/turn_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/src/base/random_id.hpp"

namespace velorn::test::rtc {
namespace {

constexpr const char* k_turnserver = "/usr/bin/turnserver";
constexpr int k_relay_ports = 40;

// Binds `type` on 127.0.0.1:`port` (0: any) and returns the port bound, or 0.
std::uint16_t bind_probe(int type, std::uint16_t port) {
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t bound = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        bound = ntohs(addr.sin_port);
    }
    ::close(fd);
    return bound;
}

// A port free for both UDP and TCP on loopback.
std::uint16_t free_port() {
    for (int i = 0; i < 50; ++i) {
        std::uint16_t port = bind_probe(SOCK_DGRAM, 0);
        if (port != 0 && bind_probe(SOCK_STREAM, port) == port) return port;
    }
    return 0;
}

// The first of `count` consecutive UDP ports free on loopback.
std::uint16_t free_range(int count) {
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> base(20000, 60000 - count);
    for (int attempt = 0; attempt < 50; ++attempt) {
        int first = base(rng);
        bool all = true;
        for (int p = first; p < first + count && all; ++p)
            all = bind_probe(SOCK_DGRAM, static_cast<std::uint16_t>(p)) != 0;
        if (all) return static_cast<std::uint16_t>(first);
    }
    return 0;
}

// The inodes of the sockets process `pid` holds.
std::set<std::string> socket_inodes(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
        if (target.starts_with("socket:[") && target.ends_with("]")) inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

struct PortUse {
    bool ours = false;    // `pid` listens on it (TCP) or has it bound (UDP)
    bool others = false;  // a socket of another process has it as its local port
};

// Who has loopback `port` in /proc/<pid>/net/<table> ("tcp" or "udp").
PortUse port_use(pid_t pid, const std::string& table, std::uint16_t port) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const auto mine = socket_inodes(pid);  // after the table: a socket made meanwhile is not taken for another's
    PortUse use;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::istringstream fields(lines[i]);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto colon = local.find(':');
        if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        if (!mine.contains(inode)) {
            use.others = use.others || inode != "0";
        } else if (table == "udp" || state == "0A") {
            use.ours = true;
        }
    }
    return use;
}

}  // namespace

// coturn cannot be told to take a free port itself, and it keeps retrying a bind that failed: a port
// picked here may be taken by another process before coturn binds it, which shows as another socket
// holding it; then the start is tried again on other ports.
std::unique_ptr<TurnServer> TurnServer::start(std::string* why) {
    if (::access(k_turnserver, X_OK) != 0) {
        *why = "coturn is not installed (scripts/deps/rtc.list)";
        return nullptr;
    }
    std::unique_ptr<TurnServer> server(new TurnServer);
    server->m_password = random_hex_id();
    char dir_template[] = "/tmp/velorn-turn-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) {
        *why = "cannot make a temporary folder";
        return nullptr;
    }
    server->m_dir = dir_template;
    for (int attempt = 0; attempt < 5; ++attempt) {
        switch (server->start_once(why)) {
        case Start::listening: return server;
        case Start::failed: return nullptr;  // the destructor stops it
        case Start::port_taken: server->stop(); break;
        }
    }
    *why = "coturn lost its chosen port to another process 5 times";
    return nullptr;
}

TurnServer::Start TurnServer::start_once(std::string* why) {
    m_port = free_port();
    std::uint16_t relay_first = free_range(k_relay_ports);
    if (m_port == 0 || relay_first == 0) {
        *why = "no free loopback ports for coturn";
        return Start::failed;
    }
    const auto config = m_dir / "turnserver.conf";
    {
        std::ofstream out(config);
        out << "listening-ip=127.0.0.1\n"
            << "relay-ip=127.0.0.1\n"
            << "listening-port=" << m_port << "\n"
            << "min-port=" << relay_first << "\n"
            << "max-port=" << relay_first + k_relay_ports - 1 << "\n"
            << "lt-cred-mech\n"
            << "realm=velorn.test\n"
            << "user=" << m_user << ":" << m_password
            << "\n"
            // both peers' relays sit on 127.0.0.1, which coturn refuses as a peer by default
            << "allow-loopback-peers\n"
            << "no-tls\nno-dtls\nno-cli\nno-multicast-peers\n"
            << "userdb=" << (m_dir / "turndb").string() << "\n"
            << "pidfile=" << (m_dir / "turnserver.pid").string() << "\n"
            << "log-file=" << (m_dir / "turn.log").string() << "\n"
            << "simple-log\n";
    }

    const std::string config_arg = config.string();
    const std::string log_path = (m_dir / "stdout.log").string();
    pid_t pid = ::fork();
    if (pid < 0) {
        *why = "fork failed";
        return Start::failed;
    }
    if (pid == 0) {
        int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execl(k_turnserver, k_turnserver, "-c", config_arg.c_str(), "--listening-ip", "127.0.0.1",
                "--relay-ip", "127.0.0.1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    m_pid = pid;

    for (int i = 0; i < 600; ++i) {
        const PortUse tcp = port_use(pid, "tcp", m_port), udp = port_use(pid, "udp", m_port);
        if (tcp.ours && udp.ours) return Start::listening;
        if ((!tcp.ours && tcp.others) || (!udp.ours && udp.others)) return Start::port_taken;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            m_pid = -1;
            *why = "coturn exited at start; see " + log_path;
            return Start::failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *why = "coturn did not start listening; see " + log_path;
    return Start::failed;
}

bool TurnServer::pause() {
    if (m_pid <= 0 || ::kill(m_pid, SIGSTOP) != 0) return false;
    int status = 0;  // until it has stopped, not only been told to
    return ::waitpid(m_pid, &status, WUNTRACED) == m_pid && WIFSTOPPED(status);
}

bool TurnServer::resume() { return m_pid > 0 && ::kill(m_pid, SIGCONT) == 0; }

void TurnServer::stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGCONT);  // a paused server could not end
    ::kill(m_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

TurnServer::~TurnServer() {
    stop();
    if (!m_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

std::string TurnServer::url() const { return "turn:127.0.0.1:" + std::to_string(m_port) + "?transport=udp"; }

}  // namespace velorn::test::rtc
