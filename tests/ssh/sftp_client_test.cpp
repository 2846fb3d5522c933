// The SFTP client against the OpenSSH server of scripts/servers/sshd, below the commands: what the
// path guard cannot see (a local file appearing during a download) and local read failures.
#include "core/src/ssh/sftp_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/src/base/random_id.hpp"
#include "tests/ssh/sshd_login.hpp"
#include "tests/support/temp_home.hpp"

namespace sftp_client_test {
namespace {

using namespace velorn;
using namespace velorn::core::ssh;
namespace fs = std::filesystem;

using test::sshd::env;
using test::sshd::read_text;

class SftpClientRaw : public ::testing::Test {
  protected:
    void SetUp() override {
        if (env("VELORN_SSHD_PORT").empty())
            GTEST_SKIP() << "no SSH server: run scripts/servers/sshd start DIR as root and export DIR/env";
        auto p = test::sshd::key_login(static_cast<std::uint16_t>(std::stoi(env("VELORN_SSHD_PORT"))),
                                       dir / "known_hosts.json");
        auto c = core_ssh_connect(std::move(p));
        ASSERT_TRUE(c) << c.error().text();
        auto s = SftpClient::open(std::move(*c));
        ASSERT_TRUE(s) << s.error().text();
        client = std::move(*s);
        remote = fmt::format("{}/c-{:016x}", env("VELORN_SSHD_HOME"), random_u64());
        ASSERT_TRUE(client->mkdir(remote));
    }
    void TearDown() override {
        client.reset();
        if (!remote.empty()) fs::remove_all(remote);
    }

    test::TempDir dir;
    std::unique_ptr<SftpClient> client;
    std::string remote;
};

TEST_F(SftpClientRaw, DownloadNeverReplacesAFileThatAppeared) {
    // Sizes around the piece size: empty, one short piece, exactly whole pieces, and a tail.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{128 * 1024}, std::size_t{200 * 1000 + 3}}) {
        const std::string content(size, static_cast<char>('a' + size % 26));
        std::ofstream(remote + "/f", std::ios::binary) << content;
        const auto target = dir / fmt::format("got-{}", size);
        auto r = client->download(remote + "/f", target);
        ASSERT_TRUE(r) << size << ": " << r.error().text();
        EXPECT_EQ(read_text(target), content) << size;
    }
    const auto taken = dir / "taken";
    std::ofstream(taken) << "mine";
    auto again = client->download(remote + "/f", taken);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "exists");
    EXPECT_EQ(read_text(taken), "mine");
    for (const auto& e : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
    }
}

TEST_F(SftpClientRaw, DownloadToTheLongestLocalNames) {
    std::ofstream(remote + "/f", std::ios::binary) << "long";
    std::string two_byte;
    for (int i = 0; i < 127; ++i) two_byte += "\xC3\xBC";
    for (const std::string& name : {std::string(255, 'n'), two_byte + "x", "x" + two_byte}) {
        const auto target = dir / name;
        auto r = client->download(remote + "/f", target);
        ASSERT_TRUE(r) << name.size() << ": " << r.error().text();
        EXPECT_EQ(read_text(target), "long");
    }
    for (const auto& e : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
    }
}

TEST_F(SftpClientRaw, UploadOfAFolderOrMissingFileTouchesNothingRemote) {
    for (const auto& local : {dir.path(), dir / "missing"}) {
        auto r = client->upload(local, remote + "/u");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text().starts_with("Yerel dosya okunamadı: ")) << r.error().text();
        EXPECT_FALSE(fs::exists(remote + "/u"));
    }
    auto bad = client->upload(dir / "known_hosts.json", remote + "/no/such/folder/u");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("Dosya oluşturulamadı: No such file: ")) << bad.error().text();
}

TEST_F(SftpClientRaw, UploadKeepsSeveralWritesInFlightAndTheSessionInStep) {
    // More pieces than the window holds, with a tail; then an existing remote file is emptied first.
    std::string content(40 * 64 * 1024 + 12'345, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
    std::ofstream(dir / "big", std::ios::binary) << content;
    std::ofstream(dir / "longer", std::ios::binary) << std::string(5'000'000, 'z');
    ASSERT_TRUE(client->upload(dir / "longer", remote + "/up"));
    auto r = client->upload(dir / "big", remote + "/up");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(read_text(remote + "/up") == content);

    // A server that refuses the writes: every request sent is still answered, so the session goes on.
    if (fs::exists("/dev/full")) {
        auto full = client->upload(dir / "big", "/dev/full");
        ASSERT_FALSE(full);
        EXPECT_TRUE(full.error().text().starts_with("Yazma hatası: Failure: ")) << full.error().text();
    }
    auto listed = client->list(remote);
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "up");
    EXPECT_EQ((*listed)[0].size, content.size());
}

TEST_F(SftpClientRaw, AListingPastItsLimitsIsRefusedNotHeld) {
    for (int i = 0; i < 12; ++i) std::ofstream(fmt::format("{}/f{:02}", remote, i)) << i;
    struct Case {
        SftpListLimits limits;
        bool lists;
    };
    const Case cases[] = {
        {{12, 64}, true},
        {{11, 64}, false},  // one entry too many
        {{12, 35}, false},  // twelve names of three bytes are 36
    };
    for (const auto& c : cases) {
        auto listed = client->list(remote, c.limits);
        ASSERT_EQ(listed.has_value(), c.lists) << c.limits.entries << " " << c.limits.name_bytes;
        if (!c.lists) {
            EXPECT_EQ(listed.error().text(), "Listelenemedi: klasörde çok fazla girdi");
        }
        // The session goes on after a refusal.
        ASSERT_TRUE(client->list(remote));
    }
}

}  // namespace
}  // namespace sftp_client_test
