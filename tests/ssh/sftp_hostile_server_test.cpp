// The SFTP client against a server that sends what a hostile one may: an OpenSSH server of the test's
// own, with the account and keys of scripts/servers/sshd, whose "sftp" subsystem is
// hostile_sftp_server.py.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "core/src/ssh/sftp_client.hpp"
#include "tests/ssh/sshd_login.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_home.hpp"

namespace sftp_hostile_server_test {
namespace {

using namespace velorn;
using namespace velorn::core::ssh;
namespace fs = std::filesystem;

using test::sshd::env;

using velorn::test::HeldTcpPort;

class SftpHostileServer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (env("VELORN_SSHD_PORT").empty())
            GTEST_SKIP() << "no SSH server: run scripts/servers/sshd start DIR as root and export DIR/env";
        if (::geteuid() != 0) GTEST_SKIP() << "an SSH server of the test's own needs root";
        const fs::path state = fs::path(env("VELORN_SSHD_KEY")).parent_path();
        // Held until sshd listens on it: sshd binds with address reuse beside the holder.
        const HeldTcpPort held;
        port = held.port();
        ASSERT_NE(port, 0);
        std::ofstream(dir / "sshd_config") << fmt::format(
            "Port {}\nListenAddress 127.0.0.1\nHostKey {}\nPidFile none\nAuthorizedKeysFile {}\n"
            "StrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
            "AllowUsers {}\nSubsystem sftp /usr/bin/python3 {}/tests/ssh/hostile_sftp_server.py\n",
            port, (state / "host_ed25519").string(),
            // the account's own copy: the state folder may lie under one the account cannot enter
            (fs::path(env("VELORN_SSHD_HOME")) / ".ssh" / "authorized_keys").string(), env("VELORN_SSHD_USER"),
            VELORN_SOURCE_DIR);
        const std::string sshd = fs::exists("/usr/sbin/sshd") ? "/usr/sbin/sshd" : "/usr/bin/sshd";
        auto started = test::ChildProcess::spawn(
            {"/bin/sh", "-c", fmt::format("exec {} -D -e -f '{}' 2>&1", sshd, (dir / "sshd_config").string())});
        ASSERT_TRUE(started) << started.error().text();
        server = std::move(*started);
        for (;;) {
            auto line = server->read_line(std::chrono::seconds(20));
            ASSERT_TRUE(line) << line.error().text();
            if (line->starts_with("Server listening on")) break;
        }
    }

    // A new session; `socket` gets its connection's socket.
    std::unique_ptr<SftpClient> open(std::chrono::milliseconds request_limit = k_sftp_request_limit,
                                     int* socket = nullptr) {
        auto p = test::sshd::key_login(port, dir / "known_hosts.json");
        auto c = core_ssh_connect(std::move(p));
        EXPECT_TRUE(c) << c.error().text();
        if (!c) return nullptr;
        if (socket) *socket = (*c)->socket();
        auto s = SftpClient::open(std::move(*c), request_limit);
        EXPECT_TRUE(s) << s.error().text();
        return s ? std::move(*s) : nullptr;
    }

    test::TempDir dir;
    std::uint16_t port = 0;
    std::unique_ptr<test::ChildProcess> server;
};

TEST_F(SftpHostileServer, AListingHoldsOnlyNamesNeverPaths) {
    auto client = open();
    ASSERT_TRUE(client);
    auto listed = client->list("/anywhere");
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::string> names;
    for (const auto& e : *listed) names.push_back(e.name);
    // Control characters and odd names stay: they are names a folder may hold.
    EXPECT_EQ(names, (std::vector<std::string>{"plain", "ctl\x1b[2J\x07", "sp ace", "..."}));
    // What is left out counts against the listing's limits all the same.
    auto capped = client->list("/anywhere", {.entries = 8});
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().text(), "Listelenemedi: klasörde çok fazla girdi");
}

// The failure's text; none for a success.
template <class T>
std::optional<std::string> failure_of(const Result<T>& r) {
    if (r) return std::nullopt;
    return r.error().text();
}

TEST_F(SftpHostileServer, ARequestTheServerNeverAnswersTimesOut) {
    const fs::path local = dir / "never.bin";
    const struct {
        std::function<std::optional<std::string>(SftpClient&)> request;
        std::string text;
    } cases[] = {
        {[](SftpClient& c) { return failure_of(c.list("/never")); }, "Listelenemedi: Timeout"},
        {[](SftpClient& c) { return failure_of(c.realpath("/never")); }, "Yol çözülemedi: Timeout"},
        {[](SftpClient& c) { return failure_of(c.stat("/never")); }, "Bilgi alınamadı: Timeout"},
        {[&](SftpClient& c) { return failure_of(c.download("/never", local)); }, "Dosya açılamadı: Timeout"},
    };
    for (const auto& c : cases) {
        int socket = -1;
        auto client = open(std::chrono::seconds(1), &socket);
        ASSERT_TRUE(client) << c.text;
        auto asked = std::async(std::launch::async, [&] { return c.request(*client); });
        if (asked.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << c.text << ": the request still waits";
            ::shutdown(socket, SHUT_RDWR);  // ends the wait, so that the test itself ends
            return;
        }
        EXPECT_EQ(asked.get(), c.text);
    }
    EXPECT_FALSE(fs::exists(local));
}

// A listing the server trickles without end (each name well within the request limit) ends once the
// session is cancelled, as a transfer does: a close does not wait for the server to finish it.
TEST_F(SftpHostileServer, ACancelEndsAListingTheServerTrickles) {
    int socket = -1;
    auto client = open(k_sftp_request_limit, &socket);
    ASSERT_TRUE(client);
    auto listing = std::async(std::launch::async, [&] { return failure_of(client->list("/trickle")); });
    // Not a wait for an event: the listing is under way however long it has run.
    EXPECT_EQ(listing.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
    client->cancel();
    if (listing.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the listing goes on after the cancel";
        ::shutdown(socket, SHUT_RDWR);  // ends it, so that the test itself ends
        listing.wait();
        return;
    }
    const auto failed = listing.get();
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, "cancelled");
}

// An upload whose answer the client cannot take whole leaves the connection given up: what the
// server sent after the cut never passes for the answers to later requests.
TEST_F(SftpHostileServer, AnAnswerCutShortGivesTheConnectionUp) {
    const fs::path local = dir / "up.txt";
    std::ofstream(local) << "some bytes";
    auto client = open(std::chrono::seconds(5));
    ASSERT_TRUE(client);
    auto up = client->upload(local, "/oversized");
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().text(), "Yazma hatası: Bad message: answer of a wrong size");
    auto next = client->realpath("/elsewhere");
    EXPECT_FALSE(next) << "answered " << *next;
}

// A file whose server ends it before the size it tells is cut short: the download fails and leaves
// nothing under the target's name or beside it.
TEST_F(SftpHostileServer, AFileThatEndsBeforeItsToldSizeIsNoDownload) {
    auto client = open();
    ASSERT_TRUE(client);
    const fs::path local = dir / "got" / "early.bin";
    fs::create_directories(local.parent_path());
    auto got = client->download("/ends-early", local);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Okuma hatası: dosya 40000 baytta bitti, sunucuya göre 100000 bayt");
    EXPECT_TRUE(fs::is_empty(local.parent_path()));
}

// The server's last word on a written file is its close: a refused close fails the write.
TEST_F(SftpHostileServer, AWriteWhoseCloseIsRefusedFails) {
    const fs::path local = dir / "up.txt";
    std::ofstream(local) << "some bytes";
    auto client = open();
    ASSERT_TRUE(client);
    const std::string want = "Yazma hatası: Failure: No space left on device";
    EXPECT_EQ(failure_of(client->upload(local, "/close-fails")), want);
    EXPECT_EQ(failure_of(client->write_bytes("/close-fails", "some bytes")), want);
}

}  // namespace
}  // namespace sftp_hostile_server_test
