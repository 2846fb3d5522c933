#include "core/src/ssh/known_hosts.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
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

TEST(SshKnownHosts, DamagedContentKeepsEveryMemberThatReads) {
    test::TempDir dir;
    const auto path = dir / "known_hosts.json";
    const auto missing = ssh_known_hosts_read(path);
    EXPECT_TRUE(missing.hosts.empty());
    EXPECT_FALSE(missing.damaged());

    const struct {
        std::string content;
        KnownHosts hosts;
        std::set<std::string> unreadable_members;
        bool unreadable;
    } cases[] = {
        {" \n{\"a:22\": \"one\", \"a:22\": \"two\", \"b:2222\": \"x\"}\n", {{"a:22", "two"}, {"b:2222", "x"}}, {}, false},
        {R"({"a:22": "x", "b:22": 5, "c:22": null})", {{"a:22", "x"}}, {"b:22", "c:22"}, false},
        // The store's own layout, damaged in one line: invalid UTF-8, then a cut-off end.
        {"{\n  \"a:22\": \"x\",\n  \"b:22\": \"\xff\",\n  \"c:22\": \"z\"\n}", {{"a:22", "x"}, {"c:22", "z"}}, {}, true},
        {"{\n  \"a:22\": \"x\",\n  \"b:22\": \"y", {{"a:22", "x"}}, {}, true},
        {"{\n  \"a:22\": \"x\",\n  \"b:22\": [1],\n  \"c:22\"", {{"a:22", "x"}}, {"b:22"}, true},
        {"", {}, {}, true},
        {"not json", {}, {}, true},
        {"[]", {}, {}, true},
        {R"("text")", {}, {}, true},
        {R"({"a:22": "x"} trailing)", {}, {}, true},
    };
    for (const auto& c : cases) {
        write_file(path, c.content);
        const auto read = ssh_known_hosts_read(path);
        EXPECT_EQ(read.hosts, c.hosts) << c.content;
        EXPECT_EQ(read.unreadable_members, c.unreadable_members) << c.content;
        EXPECT_EQ(read.unreadable, c.unreadable) << c.content;
        EXPECT_EQ(ssh_known_hosts_load(path), c.hosts) << c.content;
    }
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
    const PresentedKey key{"ssh-ed25519", "SHA256:" + k_bare};

    Asked first;
    EXPECT_TRUE(ssh_check_host_key("Host", 22, path, first.asker(), key));
    ASSERT_EQ(first.questions.size(), 1u);
    EXPECT_EQ(first.questions[0].to_json().dump(),
              R"({"host":"Host","port":22,"keyType":"ssh-ed25519","fingerprint":"SHA256:)" + k_bare +
                  R"(","previous":null})");
    EXPECT_EQ(read_file(path), "{\n  \"Host:22\": \"" + k_bare + "\"\n}");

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

std::vector<std::filesystem::path> kept_copies(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with("known_hosts.json.corrupt-")) out.push_back(e.path());
    }
    return out;
}

TEST(SshHostKeyCheck, AChangedKeyBesideADamagedMemberIsAskedAsChanged) {
    test::TempDir dir;
    const auto path = dir / "known_hosts.json";
    const std::string damaged = "{\n  \"other:22\": 17,\n  \"Host:22\": \"" + k_bare + "\",\n  \"third:22\": \"" +
                                std::string(43, 'C') + "\"\n}";
    write_file(path, damaged);
    const PresentedKey changed{"ssh-ed25519", "SHA256:" + std::string(43, 'B')};

    Asked deny;
    deny.answer = false;
    EXPECT_FALSE(ssh_check_host_key("Host", 22, path, deny.asker(), changed));
    ASSERT_EQ(deny.questions.size(), 1u);
    EXPECT_EQ(deny.questions[0].previous, "SHA256:" + k_bare);
    EXPECT_EQ(read_file(path), damaged);  // denied: nothing written, nothing kept aside
    EXPECT_TRUE(kept_copies(dir.path()).empty());

    Asked accept;
    EXPECT_TRUE(ssh_check_host_key("Host", 22, path, accept.asker(), changed));
    EXPECT_EQ(ssh_known_hosts_load(path),
              (KnownHosts{{"Host:22", std::string(43, 'B')}, {"third:22", std::string(43, 'C')}}));
    // The damaged file is kept, byte for byte, before the store is written.
    ASSERT_EQ(kept_copies(dir.path()), std::vector{dir / "known_hosts.json.corrupt-1"});
    EXPECT_EQ(read_file(dir / "known_hosts.json.corrupt-1"), damaged);

    // The member that could not be read is still not a new server after the store was rewritten.
    Asked other;
    other.answer = false;
    EXPECT_FALSE(ssh_check_host_key("other", 22, path, other.asker(), changed));
    ASSERT_EQ(other.questions.size(), 1u);
    EXPECT_EQ(other.questions[0].previous, unreadable_previous("known_hosts.json.corrupt-1"));
    // A server the store could read in full stays new.
    Asked fresh;
    EXPECT_TRUE(ssh_check_host_key("fresh", 22, path, fresh.asker(), changed));
    ASSERT_EQ(fresh.questions.size(), 1u);
    EXPECT_FALSE(fresh.questions[0].previous);
    EXPECT_EQ(kept_copies(dir.path()).size(), 1u);
}

TEST(SshHostKeyCheck, AnUnreadableStoreNeverMakesAServerNew) {
    test::TempDir dir;
    const auto path = dir / "known_hosts.json";
    // Cut off in the middle of the second member: the first still reads.
    const std::string cut = "{\n  \"kept:22\": \"" + k_bare + "\",\n  \"Host:22\": \"Zm9v";
    write_file(path, cut);
    const PresentedKey key{"ssh-ed25519", "SHA256:" + k_bare};

    Asked silent;
    EXPECT_TRUE(ssh_check_host_key("kept", 22, path, silent.asker(), key));
    EXPECT_TRUE(silent.questions.empty());

    Asked asked;
    EXPECT_TRUE(ssh_check_host_key("Host", 22, path, asked.asker(), key));
    ASSERT_EQ(asked.questions.size(), 1u);
    EXPECT_EQ(asked.questions[0].previous, unreadable_previous("known_hosts.json"));
    EXPECT_EQ(read_file(dir / "known_hosts.json.corrupt-1"), cut);
    EXPECT_EQ(ssh_known_hosts_load(path), (KnownHosts{{"Host:22", k_bare}, {"kept:22", k_bare}}));

    // The kept copy may hold any server's key: every server not in the store is asked as changed, until
    // the copy is removed; accepting stores the key once more without keeping anything aside again.
    Asked next;
    EXPECT_TRUE(ssh_check_host_key("next", 2222, path, next.asker(), key));
    ASSERT_EQ(next.questions.size(), 1u);
    EXPECT_EQ(next.questions[0].previous, unreadable_previous("known_hosts.json.corrupt-1"));
    EXPECT_EQ(kept_copies(dir.path()).size(), 1u);
    EXPECT_EQ(ssh_known_hosts_load(path).size(), 3u);

    std::filesystem::remove(dir / "known_hosts.json.corrupt-1");
    Asked after;
    EXPECT_TRUE(ssh_check_host_key("after", 22, path, after.asker(), key));
    ASSERT_EQ(after.questions.size(), 1u);
    EXPECT_FALSE(after.questions[0].previous);
}

}  // namespace
}  // namespace known_hosts_test
