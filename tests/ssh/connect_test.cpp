// Connections to the OpenSSH server of scripts/servers/sshd.
#include "core/src/ssh/connection.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/src/ssh/connection_impl.hpp"
#include "core/src/ssh/exec.hpp"
#include "core/src/ssh/known_hosts.hpp"
#include "core/src/ssh/terminal.hpp"
#include "tests/support/holding_proxy.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/support/temp_home.hpp"

namespace connect_test {
namespace {

using namespace velorn;
using namespace velorn::core::ssh;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A loopback TCP listener that takes connections into its backlog and never says a word.
struct SilentListener {
    int fd = -1;
    std::uint16_t port = 0;
    SilentListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd); }
};

// A loopback proxy to the SSH server for one connection that stops passing the client's bytes on at a
// chosen point of the handshake, as a server that stalls there would. The server's bytes keep flowing.
class StallingProxy {
  public:
    enum class StallAt { AfterIdentification, AfterKeyExchange };

    StallingProxy(std::uint16_t server_port, StallAt at) : m_at(at), m_server_port(server_port) {
        ::pipe2(m_stop, O_CLOEXEC);
        m_thread = std::thread([this] { run(); });
    }
    ~StallingProxy() {
        [[maybe_unused]] auto n = ::write(m_stop[1], "x", 1);
        m_thread.join();
        ::close(m_stop[0]);
        ::close(m_stop[1]);
    }
    std::uint16_t port() const { return m_listener.port; }
    // True once the client's bytes have been held back.
    bool stalled() const { return m_stalled.load(); }

  private:
    static int connect_to(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // How many of the client's buffered bytes may pass: up to the end of its identification line, or of
    // its NEWKEYS packet (the last one before the transport is encrypted).
    std::size_t passable() const {
        const auto line_end = m_client.find("\r\n");
        if (line_end == std::string::npos) return m_client.size();
        std::size_t at = line_end + 2;
        if (m_at == StallAt::AfterIdentification) return at;
        while (at + 6 <= m_client.size()) {
            const auto* b = reinterpret_cast<const unsigned char*>(m_client.data() + at);
            const std::size_t packet = 4 + ((std::size_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
            if (at + packet > m_client.size()) return m_client.size();
            at += packet;
            if (b[5] == 21) return at;  // SSH_MSG_NEWKEYS
        }
        return m_client.size();
    }

    void run() {
        pollfd first[2] = {{m_listener.fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (::poll(first, 2, -1) <= 0 || !(first[0].revents & POLLIN)) return;
        const int client = ::accept4(m_listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = connect_to(m_server_port);
        std::size_t passed = 0;
        char buf[16384];
        for (;;) {
            pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (::poll(fds, 3, -1) <= 0 || fds[2].revents) break;
            if (fds[1].revents) {
                const auto n = ::read(server, buf, sizeof buf);
                if (n <= 0 || ::write(client, buf, static_cast<std::size_t>(n)) != n) break;
            }
            if (fds[0].revents) {
                const auto n = ::read(client, buf, sizeof buf);
                if (n <= 0) break;
                m_client.append(buf, static_cast<std::size_t>(n));
                const std::size_t allowed = passable();
                if (allowed > passed) {
                    if (::write(server, m_client.data() + passed, allowed - passed) < 0) break;
                    passed = allowed;
                }
                if (m_client.size() > passed) m_stalled = true;
            }
        }
        ::close(client);
        ::close(server);
    }

    StallAt m_at;
    std::uint16_t m_server_port;
    SilentListener m_listener;
    std::string m_client;  // every byte the client sent
    std::atomic<bool> m_stalled{false};
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
};

class SshConnect : public ::testing::Test {
  protected:
    void SetUp() override {
        if (env("VELORN_SSHD_PORT").empty())
            GTEST_SKIP() << "no SSH server: run scripts/servers/sshd start DIR as root and export DIR/env";
        port = static_cast<std::uint16_t>(std::stoi(env("VELORN_SSHD_PORT")));
    }

    ConnectParams params(bool accept = true) {
        ConnectParams p;
        p.host = "127.0.0.1";
        p.port = port;
        p.username = env("VELORN_SSHD_USER");
        p.store_path = dir / "known_hosts.json";
        p.asker = [this, accept](const HostKeyQuestion& q) {
            asked.push_back(q);
            return accept;
        };
        return p;
    }

    test::TempDir dir;
    std::uint16_t port = 0;
    std::vector<HostKeyQuestion> asked;
};

TEST_F(SshConnect, FirstConnectionAsksAndStoresTheFingerprint) {
    auto p = params();
    p.password = env("VELORN_SSHD_PASSWORD");
    auto c = core_ssh_connect(std::move(p));
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].fingerprint, env("VELORN_SSHD_FINGERPRINT"));
    EXPECT_EQ(asked[0].key_type, "ssh-ed25519");
    EXPECT_FALSE(asked[0].previous);
    EXPECT_EQ(ssh_known_hosts_load(dir / "known_hosts.json").at(ssh_server_key("127.0.0.1", port)),
              env("VELORN_SSHD_FINGERPRINT").substr(7));

    // The second time nothing is asked; a key login works as well.
    auto again = params();
    again.private_key = read_file(env("VELORN_SSHD_KEY"));
    auto c2 = core_ssh_connect(std::move(again));
    ASSERT_TRUE(c2) << c2.error().text();
    EXPECT_EQ(asked.size(), 1u);
}

TEST_F(SshConnect, ChangedKeyRefusedBeforeAuthenticationLeavesTheStore) {
    const std::string stored = "{\n  \"127.0.0.1:" + std::to_string(port) + "\": \"" + std::string(43, 'Q') + "\"\n}";
    std::ofstream(dir / "known_hosts.json", std::ios::binary) << stored;
    auto p = params(false);
    p.password = "wrong password";  // authenticating would end in the refusal of the credentials
    auto c = core_ssh_connect(std::move(p));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), k_host_key_refused);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].previous, "SHA256:" + std::string(43, 'Q'));
    EXPECT_EQ(read_file((dir / "known_hosts.json").string()), stored);
}

TEST_F(SshConnect, FailuresGiveTheirTexts) {
    // The server key is trusted once, so that each case below reaches its own step.
    ssh_known_hosts_set(dir / "known_hosts.json", ssh_server_key("127.0.0.1", port),
                        env("VELORN_SSHD_FINGERPRINT").substr(7));
    const std::string encrypted = read_file(env("VELORN_SSHD_KEY_ENCRYPTED"));
    struct Case {
        const char* what;
        std::optional<std::string> password;
        std::optional<std::string> key;
        std::string text;  // exact, or a prefix when it ends in ": "
    } cases[] = {
        {"wrong password", "wrong", std::nullopt, std::string(k_auth_refused)},
        {"no credentials", std::nullopt, std::nullopt, std::string(k_auth_refused)},
        {"blank key means password", "wrong", " \n\t\n", std::string(k_auth_refused)},
        {"encrypted key without passphrase", std::nullopt, encrypted, "Özel anahtar çözülemedi: "},
        {"encrypted key with a wrong passphrase", "nope", encrypted, "Özel anahtar çözülemedi: "},
        {"damaged key", std::nullopt, "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n",
         "Özel anahtar çözülemedi: "},
        // A key the server does not know is refused, and the right password is not tried after it.
        {"unknown key with the right password", env("VELORN_SSHD_PASSWORD"), read_file(env("VELORN_SSHD_KEY_UNKNOWN")),
         std::string(k_auth_refused)},
    };
    for (auto& c : cases) {
        auto p = params(false);
        p.password = c.password;
        p.private_key = c.key;
        auto r = core_ssh_connect(std::move(p));
        ASSERT_FALSE(r) << c.what;
        if (c.text.ends_with(": ")) {
            EXPECT_TRUE(r.error().text().starts_with(c.text)) << c.what << ": " << r.error().text();
            EXPECT_GT(r.error().text().size(), c.text.size()) << c.what;
        } else {
            EXPECT_EQ(r.error().text(), c.text) << c.what;
        }
    }
    EXPECT_TRUE(asked.empty());

    auto with_passphrase = params(false);
    with_passphrase.password = env("VELORN_SSHD_KEY_PASSPHRASE");
    with_passphrase.private_key = encrypted;
    auto ok = core_ssh_connect(std::move(with_passphrase));
    EXPECT_TRUE(ok) << ok.error().text();

    auto rsa = params(false);
    rsa.private_key = read_file(env("VELORN_SSHD_KEY_RSA"));
    auto rsa_ok = core_ssh_connect(std::move(rsa));
    EXPECT_TRUE(rsa_ok) << rsa_ok.error().text();
}

TEST_F(SshConnect, ClosedPortAndSilentServerEndInConnectionErrors) {
    std::uint16_t closed = 0;
    {
        SilentListener gone;
        closed = gone.port;
    }
    auto p = params();
    p.port = closed;
    auto r = core_ssh_connect(std::move(p));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("Bağlantı hatası: ")) << r.error().text();

    SilentListener silent;
    ASSERT_NE(silent.port, 0);
    auto s = params();
    s.port = silent.port;
    s.limit = std::chrono::seconds(1);
    auto stalled = core_ssh_connect(std::move(s));
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().text().starts_with("Bağlantı hatası: ")) << stalled.error().text();
    EXPECT_EQ(stalled.error().code, "timeout");
    EXPECT_TRUE(asked.empty());
}

TEST_F(SshConnect, AServerThatStallsTimesOutAsATimeOut) {
    // The server key is trusted, so the only wait is the server's.
    ssh_known_hosts_set(dir / "known_hosts.json", ssh_server_key("127.0.0.1", port),
                        env("VELORN_SSHD_FINGERPRINT").substr(7));
    const struct {
        StallingProxy::StallAt at;
        std::string text;
    } cases[] = {
        {StallingProxy::StallAt::AfterIdentification, "Bağlantı hatası: Timeout connecting to 127.0.0.1"},
        // The key exchange is over; the request for authentication goes unanswered.
        {StallingProxy::StallAt::AfterKeyExchange, std::string(k_auth_timed_out)},
    };
    for (const auto& c : cases) {
        StallingProxy proxy(port, c.at);
        auto p = params(false);
        p.port = proxy.port();
        p.password = env("VELORN_SSHD_PASSWORD");
        p.limit = std::chrono::seconds(2);
        // The proxy's port is another server key: trust the same key there.
        ssh_known_hosts_set(dir / "known_hosts.json", ssh_server_key("127.0.0.1", proxy.port()),
                            env("VELORN_SSHD_FINGERPRINT").substr(7));
        auto r = core_ssh_connect(std::move(p));
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(proxy.stalled()) << c.text;
        EXPECT_EQ(r.error().code, "timeout") << c.text;
        EXPECT_EQ(r.error().text(), c.text);
    }
    EXPECT_TRUE(asked.empty());
}

// Waits after the log-in have a limit of their own, not what the log-in left of the connect limit: a
// server that takes longer to open a channel than the whole connect limit is still waited for.
TEST_F(SshConnect, WaitsAfterTheLogInHaveTheirOwnLimit) {
    test::HoldingProxy proxy(port);
    ssh_known_hosts_set(dir / "known_hosts.json", ssh_server_key("127.0.0.1", proxy.port()),
                        env("VELORN_SSHD_FINGERPRINT").substr(7));
    auto p = params();
    p.port = proxy.port();
    p.password = env("VELORN_SSHD_PASSWORD");
    p.limit = std::chrono::seconds(4);
    auto connection = core_ssh_connect(std::move(p));
    ASSERT_TRUE(connection) << connection.error().text();
    EXPECT_TRUE(asked.empty());

    // The server hears nothing of the command for longer than the whole connect limit.
    proxy.hold(true);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        proxy.hold(false);
    });
    auto out = ssh_exec_capture(**connection, "echo ok", 1024);
    release.join();
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->out, "ok\n");
    EXPECT_EQ(out->exit_status, 0u);
}

// A command that writes far past the capture bound, on either stream or on both at once: each keeps
// its bound, what came after is read and dropped as it comes (never gathered first), and the command
// runs to its end.
TEST_F(SshConnect, OutputPastTheCaptureBoundIsDroppedAsItComes) {
    const struct {
        const char* what;
        const char* command;
        bool out, err;
    } cases[] = {
        {"output", "head -c 268435456 /dev/zero", true, false},
        {"error output", "head -c 268435456 /dev/zero >&2", false, true},
        {"both", "head -c 134217728 /dev/zero >&2 & head -c 134217728 /dev/zero; wait", true, true},
    };
    constexpr std::size_t k_limit = 512 * 1024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = params();
        p.password = env("VELORN_SSHD_PASSWORD");
        auto connection = core_ssh_connect(std::move(p));
        ASSERT_TRUE(connection) << connection.error().text();
        const test::PeakMemory peak;
        auto out = ssh_exec_capture(**connection, c.command, k_limit);
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(out->exit_status, 0u);
        for (const auto& [stream, flooded] : {std::pair{&out->out, c.out}, std::pair{&out->err, c.err}}) {
            if (!flooded) {
                EXPECT_TRUE(stream->empty());
                continue;
            }
            EXPECT_GE(stream->size(), k_limit);
            EXPECT_LE(stream->size(), k_limit + 64 * 1024);
            EXPECT_EQ(stream->find_first_not_of('\0'), std::string::npos);
        }
        if (peak.usable()) {
            EXPECT_LT(peak.growth(), 48u << 20);
        }
    }
}

// A channel the server leaves unopened past the library's wait fails as a time-out, with a reason.
TEST_F(SshConnect, AChannelThatDoesNotOpenInTimeSaysTimeout) {
    // The error of a command or a terminal, none when it opened.
    const std::function<std::optional<Error>(std::unique_ptr<Connection>)> opens[] = {
        [](std::unique_ptr<Connection> c) -> std::optional<Error> {
            auto r = ssh_exec_capture(*c, "true", 16);
            return r ? std::nullopt : std::optional(r.error());
        },
        [](std::unique_ptr<Connection> c) -> std::optional<Error> {
            auto r = Terminal::open(std::move(c), 80, 24);
            return r ? std::nullopt : std::optional(r.error());
        },
    };
    for (const auto& open : opens) {
        test::HoldingProxy proxy(port);
        ssh_known_hosts_set(dir / "known_hosts.json", ssh_server_key("127.0.0.1", proxy.port()),
                            env("VELORN_SSHD_FINGERPRINT").substr(7));
        auto p = params();
        p.port = proxy.port();
        p.password = env("VELORN_SSHD_PASSWORD");
        auto connection = core_ssh_connect(std::move(p));
        ASSERT_TRUE(connection) << connection.error().text();
        const long wait_secs = 1;
        ssh_options_set((*connection)->impl().session, SSH_OPTIONS_TIMEOUT, &wait_secs);
        proxy.hold(true);  // the open request never reaches the server
        const auto error = open(std::move(*connection));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->text(), "Kanal açılamadı: Timeout");
        EXPECT_EQ(error->code, "timeout");
    }
}

TEST_F(SshConnect, ANameThatNeverResolvesHitsTheConnectLimit) {
    // The lookup answers only when the test lets it, after the connection gave up; a connection that
    // waited for it would never return.
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    auto p = params();
    p.host = "stalls.velorn.test";
    p.limit = std::chrono::seconds(1);
    p.resolve = [gate](const std::string&, std::uint16_t) -> Result<std::string> {
        std::unique_lock lock(gate->mutex);
        gate->opened.wait(lock, [&] { return gate->open; });
        return std::string("127.0.0.1");
    };
    auto r = core_ssh_connect(std::move(p));
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->opened.notify_all();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Bağlantı hatası: Timeout resolving stalls.velorn.test");
    EXPECT_EQ(r.error().code, "timeout");
    EXPECT_TRUE(asked.empty());

    // A name that resolves goes on to the server. The user takes longer over the server-key question
    // than the whole limit: the question has its own limit, so authentication still has its time.
    auto named = params();
    named.host = "localhost";
    named.password = env("VELORN_SSHD_PASSWORD");
    named.limit = std::chrono::seconds(1);
    named.resolve = [](const std::string&, std::uint16_t) -> Result<std::string> { return std::string("127.0.0.1"); };
    named.asker = [this](const HostKeyQuestion& q) {
        asked.push_back(q);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a slow reader, not a wait for an event
        return true;
    };
    auto ok = core_ssh_connect(std::move(named));
    ASSERT_TRUE(ok) << ok.error().text();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].host, "localhost");
}

}  // namespace
}  // namespace connect_test
