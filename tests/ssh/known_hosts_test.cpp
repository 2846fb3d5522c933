#include "core/src/ssh/known_hosts.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "core/src/ssh/fingerprint.hpp"
#include "core/src/ssh/host_key_check.hpp"
#include "tests/support/temp_home.hpp"

namespace known_hosts_test {
namespace {

using namespace velorn;
using namespace velorn::core::ssh;

const std::string k_bare = "nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8";  // 43 characters

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

TEST(SshFingerprint, NormalisesPrefixAndPadding) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"SHA256:" + k_bare, k_bare},
        {k_bare + "=", k_bare},
        {"SHA256:" + k_bare + "==", k_bare},
        {k_bare, k_bare},
        {"SHA256:", ""},
        {"SHA25", "SHA25"},
        {"sha256:" + k_bare, "sha256:" + k_bare},  // the prefix is case-sensitive
    };
    for (const auto& c : cases) EXPECT_EQ(ssh_fingerprint_normalize(c.in), c.out) << c.in;
}

TEST(SshFingerprint, DisplayFormIsUnpaddedBase64OfTheDigest) {
    std::array<unsigned char, 32> zeros{};
    EXPECT_EQ(ssh_fingerprint_of_digest(zeros), "SHA256:" + std::string(43, 'A'));
}

TEST(SshKnownHosts, InvalidContentReadsAsEmpty) {
    test::TempDir dir;
    const auto path = dir / "known_hosts.json";
    EXPECT_TRUE(ssh_known_hosts_load(path).empty());  // missing
    const std::string cases[] = {
        "", "not json", "[]", R"({"a:22": 5})", R"({"a:22": "x"} trailing)", "{\"a:22\": \"\xff\"}",
        R"("text")",
    };
    for (const auto& c : cases) {
        write_file(path, c);
        EXPECT_TRUE(ssh_known_hosts_load(path).empty()) << c;
    }
    write_file(path, " \n{\"a:22\": \"one\", \"a:22\": \"two\", \"b:2222\": \"x\"}\n");
    const auto hosts = ssh_known_hosts_load(path);
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts.at("a:22"), "two");  // the later member wins
}

TEST(SshKnownHosts, SavedPrettyWithoutTrailingLineBreak) {
    test::TempDir dir;
    const auto path = dir / "sub" / "known_hosts.json";  // the folder is created
    ssh_known_hosts_save(path, {{"example.org:22", k_bare}});
    EXPECT_EQ(read_file(path), "{\n  \"example.org:22\": \"" + k_bare + "\"\n}");
}

TEST(SshKnownHosts, ConcurrentAcceptancesAllStay) {
    test::TempDir dir;
    const auto path = dir / "known_hosts.json";
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] { ssh_known_hosts_set(path, ssh_server_key("h", 1000 + i), k_bare); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ssh_known_hosts_load(path).size(), 16u);
}

struct Asked {
    std::vector<HostKeyQuestion> questions;
    bool answer = true;
    HostKeyAsker asker() {
        return [this](const HostKeyQuestion& q) {
            questions.push_back(q);
            return answer;
        };
    }
};

TEST(SshHostKeyCheck, StoredFormsMatchWithoutAskingOrWriting) {
    test::TempDir dir;
    const auto path = dir / "known_hosts.json";
    const PresentedKey key{"ssh-ed25519", "SHA256:" + k_bare};
    for (const std::string& stored : std::vector<std::string>{k_bare, "SHA256:" + k_bare, k_bare + "="}) {
        write_file(path, nlohmann::json{{"host:22", stored}}.dump());
        const auto before = read_file(path);
        const auto mtime = std::filesystem::last_write_time(path);
        Asked asked;
        EXPECT_TRUE(ssh_check_host_key("host", 22, path, asked.asker(), key)) << stored;
        EXPECT_TRUE(asked.questions.empty());
        EXPECT_EQ(read_file(path), before);
        EXPECT_EQ(std::filesystem::last_write_time(path), mtime);
    }
}

TEST(SshHostKeyCheck, NewAndChangedKeysAreAskedAndStoredOnlyWhenAccepted) {
    test::TempDir dir;
    const auto path = dir / "known_hosts.json";
    write_file(path, "{broken");
    const PresentedKey key{"ssh-ed25519", "SHA256:" + k_bare};

    Asked first;
    EXPECT_TRUE(ssh_check_host_key("Host", 22, path, first.asker(), key));
    ASSERT_EQ(first.questions.size(), 1u);
    EXPECT_EQ(first.questions[0].to_json().dump(),
              R"({"host":"Host","port":22,"keyType":"ssh-ed25519","fingerprint":"SHA256:)" + k_bare +
                  R"(","previous":null})");
    EXPECT_EQ(read_file(path), "{\n  \"Host:22\": \"" + k_bare + "\"\n}");  // the broken file is replaced

    // Same host in other spellings and on another port: separate members, asked again.
    for (const auto& [host, port] : std::vector<std::pair<std::string, std::uint16_t>>{{"host", 22}, {"Host", 2222}}) {
        Asked again;
        EXPECT_TRUE(ssh_check_host_key(host, port, path, again.asker(), key));
        EXPECT_EQ(again.questions.size(), 1u) << host << ":" << port;
    }

    const PresentedKey changed{"ssh-rsa", "SHA256:" + std::string(43, 'B')};
    Asked deny;
    deny.answer = false;
    const auto before = read_file(path);
    EXPECT_FALSE(ssh_check_host_key("Host", 22, path, deny.asker(), changed));
    ASSERT_EQ(deny.questions.size(), 1u);
    EXPECT_EQ(deny.questions[0].previous, "SHA256:" + k_bare);
    EXPECT_EQ(read_file(path), before);

    Asked accept;
    EXPECT_TRUE(ssh_check_host_key("Host", 22, path, accept.asker(), changed));
    EXPECT_EQ(ssh_known_hosts_load(path).at("Host:22"), std::string(43, 'B'));
    EXPECT_EQ(ssh_known_hosts_load(path).size(), 3u);
}

}  // namespace
}  // namespace known_hosts_test
