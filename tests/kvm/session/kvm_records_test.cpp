// The KVM record files: pinned peer keys, the audit log (reading, shortening past its limit) and the
// live-session list.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "core/src/fs/state_file.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/kvm/session/audit_log.hpp"
#include "core/src/kvm/session/live_sessions.hpp"
#include "core/src/kvm/session/peer_keys.hpp"
#include "tests/support/temp_home.hpp"

namespace kvm_records_test {
namespace {

using namespace velorn::core::kvm::session;
using velorn::core::ctx::Key32;

void put_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

Key32 key_of(std::uint8_t b) {
    Key32 k{};
    k.fill(b);
    return k;
}

TEST(KvmPeerKeys, PinsRepinsAndRefuses) {
    PeerKeys keys;
    EXPECT_EQ(keys.repin(42, key_of(1), 3), std::pair(KeyState::Unknown, true));
    EXPECT_EQ(keys.keys.at("42").grant_version, 3u);
    EXPECT_EQ(keys.repin(42, key_of(1), 2), std::pair(KeyState::Same, false));
    EXPECT_EQ(keys.repin(42, key_of(1), 5), std::pair(KeyState::Same, true));
    EXPECT_EQ(keys.keys.at("42").grant_version, 5u);
    EXPECT_EQ(keys.repin(42, key_of(2), 5), std::pair(KeyState::Different, false));
    EXPECT_EQ(keys.check(42, key_of(1)), KeyState::Same);
    EXPECT_EQ(keys.repin(42, key_of(2), 6), std::pair(KeyState::Same, true));
    EXPECT_EQ(keys.check(42, key_of(2)), KeyState::Same);
    // pin keeps the version of an existing entry; a new one gets 0.
    keys.pin(42, key_of(3));
    EXPECT_EQ(keys.keys.at("42").grant_version, 6u);
    keys.pin(7, key_of(3));
    EXPECT_EQ(keys.keys.at("7").grant_version, 0u);
    // Versions compare unsigned.
    EXPECT_EQ(keys.repin(7, key_of(4), UINT64_MAX), std::pair(KeyState::Same, true));
}

TEST(KvmPeerKeys, AStoredKeyOfTheWrongFormNeverMatches) {
    PeerKeys keys;
    const std::string short_key = velorn::core::grants::key_text(key_of(9)).substr(0, 40) + "AA==";  // 31 bytes
    for (const std::string& pk : {short_key, std::string("not base64"), std::string("")}) {
        keys.keys["5"] = PeerKey{pk, 1};
        EXPECT_EQ(keys.check(5, key_of(9)), KeyState::Different) << pk;
        EXPECT_FALSE(keys.may_repin(5, key_of(9), 1)) << pk;
        EXPECT_TRUE(keys.may_repin(5, key_of(9), 2)) << pk;
    }
}

TEST(KvmPeerKeys, FileRoundTripAndHostileFiles) {
    velorn::test::TempDir dir;
    EXPECT_TRUE(kvm_peer_keys_read(dir.path()).keys.empty());
    PeerKeys keys;
    keys.repin(42, key_of(1), 3);
    keys.repin(-5, key_of(2), 0);
    ASSERT_TRUE(kvm_peer_keys_save(dir.path(), keys));
    EXPECT_EQ(kvm_peer_keys_read(dir.path()).keys, keys.keys);

    const char* hostile[] = {
        R"({"keys": {"1": {"pk": "x"}, "1": {"pk": "y"}}})",
        R"({"keys": {"1": {"pk": 5}}})",
        R"({"keys": {"1": {"pk": "x", "grantVersion": -1}}})",
        R"({"keys": {"1": {"pk": "x", "grantVersion": 1.5}}})",
        R"({"keys": {"1": null}})",
        R"({"keys": []})",
        R"([])",
        R"({"keys": {}} trailing)",
    };
    for (const char* text : hostile) {
        put_text(dir / "kvm_peer_keys.json", text);
        EXPECT_TRUE(kvm_peer_keys_read(dir.path()).keys.empty()) << text;
    }
}

TEST(KvmAuditLog, RowFormAndOrder) {
    const AuditRow row = kvm_audit_row("start", "controller", 42, "desk", "grant", 0);
    EXPECT_EQ(row.mode, "relay");
    EXPECT_GT(row.at, 0);
    const AuditRow early = kvm_audit_row("x", "", 0, "", "", 0,
                                         std::chrono::system_clock::time_point(std::chrono::seconds(-10)));
    EXPECT_EQ(early.at, 0);
    const std::string line = kvm_audit_line(AuditRow{5, "end", "target", 7, "n", "r", 9, "lan"});
    EXPECT_EQ(line, R"({"at":5,"event":"end","role":"target","deviceId":7,"name":"n","reason":"r","secs":9,"mode":"lan"})");
}

TEST(KvmAuditLog, ReadingSkipsDamagedLinesOnly) {
    const std::string text =
        "{\"at\":1,\"event\":\"start\"}\r\n"
        "{\"event\":\"no_at\"}\n"
        "[]\n"
        "\n"
        "   \n"
        "{\"at\":2,\"event\":\"x\"} tail\n"
        "{\"at\":3,\"event\":\"x\",\"deviceId\":\"7\"}\n"
        "{\"at\":4,\"event\":\"x\",\"at\":5}\n"
        "{\"at\":6,\"event\":\"x\",\"secs\":-1}\n"
        "\xff\xfe\n"
        "  {\"at\":7,\"event\":\"end\",\"secs\":3,\"extra\":[1]}  \n"
        "{\"at\":8,\"event\":\"trunc";
    const auto rows = kvm_audit_rows_read(text);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (AuditRow{1, "start", "", 0, "", "", 0, ""}));
    EXPECT_EQ(rows[1], (AuditRow{7, "end", "", 0, "", "", 3, ""}));
}

TEST(KvmAuditLog, ARowAfterALineCutOffStaysReadable) {
    velorn::test::TempDir dir;
    put_text(dir / "kvm_audit.jsonl", "{\"at\":1,\"event\":\"start\"}\n{\"at\":2,\"event\":\"tr");
    ASSERT_TRUE(kvm_audit_append(dir.path(), AuditRow{3, "reject", "target", 5, "", "denied", 0, "relay"}));
    const auto rows = kvm_audit_latest(dir.path(), std::nullopt);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].event, "reject");
    EXPECT_EQ(rows[1].event, "start");
}

TEST(KvmAuditLog, PastItsLimitKeepsTheNewerHalfCutAtALineBreak) {
    velorn::test::TempDir dir;
    // Lines holding bytes that are not UTF-8 must not stop the shortening.
    std::string text;
    int lines = 0;
    while (text.size() <= k_audit_max_bytes) {
        text += "{\"at\":" + std::to_string(++lines) + ",\"event\":\"e\",\"name\":\"\xff\xc3(" + std::string(200, 'x') + "\"}\n";
    }
    put_text(dir / "kvm_audit.jsonl", text);
    ASSERT_TRUE(kvm_audit_append(dir.path(), AuditRow{999999, "last", "", 0, "", "", 0, "relay"}));
    auto after = velorn::core::fs::read_file(dir / "kvm_audit.jsonl");
    ASSERT_TRUE(after);
    EXPECT_LT(after->size(), text.size() / 2 + 1024);
    // Starts at a line of its own, holds the newer half and then the new row.
    EXPECT_TRUE(after->starts_with("{\"at\":" + std::to_string(lines - lines / 2 + 1) + ",")) << after->substr(0, 40);
    EXPECT_TRUE(after->ends_with("\"mode\":\"relay\"}\n"));
    const auto rows = kvm_audit_latest(dir.path(), 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].event, "last");
    EXPECT_EQ(kvm_audit_latest(dir.path(), 5000).size(), 1u);  // the other rows hold bad UTF-8 and are skipped
}

TEST(KvmAuditLog, APipeUnderItsNameIsNeitherReadNorWritten) {
    velorn::test::TempDir dir;
    const auto path = dir / "kvm_audit.jsonl";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto calls = std::async(std::launch::async, [&] {
        return std::pair{kvm_audit_latest(dir.path(), std::nullopt),
                         kvm_audit_append(dir.path(), AuditRow{1, "e", "", 0, "", "", 0, "relay"})};
    });
    if (calls.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the log hangs";
        // Writers and readers come and gone end each open and read.
        while (calls.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            ::close(::open(path.c_str(), O_RDWR | O_NONBLOCK));
    }
    auto [rows, appended] = calls.get();
    EXPECT_TRUE(rows.empty());
    EXPECT_FALSE(appended);
}

TEST(KvmAuditLog, AFileGrownFarPastItsLimitIsReadFromItsEnd) {
    velorn::test::TempDir dir;
    std::string text;
    for (int i = 1; text.size() <= 8 * k_audit_max_bytes; ++i)
        text += "{\"at\":" + std::to_string(i) + ",\"event\":\"e\",\"name\":\"" + std::string(300, 'x') + "\"}\n";
    put_text(dir / "kvm_audit.jsonl", text);
    const auto rows = kvm_audit_latest(dir.path(), 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(kvm_audit_rows_read(text).back(), rows[0]);
    ASSERT_TRUE(kvm_audit_append(dir.path(), AuditRow{0, "last", "", 0, "", "", 0, "relay"}));
    EXPECT_LE(std::filesystem::file_size(dir / "kvm_audit.jsonl"), 2 * k_audit_max_bytes);
    EXPECT_EQ(kvm_audit_latest(dir.path(), 1).at(0).event, "last");
}

TEST(KvmAuditLog, ALogThatGrowsWhileReadIsReadToItsEnd) {
    // A pipe's size reads as nothing: the log grows after its size is taken.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string text;
    for (int i = 1; text.size() <= 3 * k_audit_max_bytes; ++i)
        text += "{\"at\":" + std::to_string(i) + ",\"event\":\"e\",\"name\":\"" + std::string(300, 'x') + "\"}\n";
    auto writer = std::async(std::launch::async, [&] {
        std::string_view left = text;
        while (!left.empty()) {
            const auto n = ::write(fds[1], left.data(), left.size());
            if (n <= 0) break;
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fds[1]);
    });
    const auto tail = kvm_audit_tail(fds[0]);
    char rest[4096];
    for (ssize_t n = 1; n != 0;) {
        n = ::read(fds[0], rest, sizeof rest);
        if (n < 0 && errno != EINTR) break;
    }
    ::close(fds[0]);
    writer.get();
    ASSERT_TRUE(tail) << tail.error().code;
    EXPECT_LE(tail->size(), k_audit_read_max);
    EXPECT_TRUE(text.ends_with(*tail));
    EXPECT_EQ(text[text.size() - tail->size() - 1], '\n');  // starts on a whole line
    EXPECT_EQ(kvm_audit_rows_read(*tail).back(), kvm_audit_rows_read(text).back());
}

TEST(KvmAuditLog, LatestIsNewestFirstWithinItsLimit) {
    velorn::test::TempDir dir;
    for (int i = 1; i <= 1005; ++i)
        ASSERT_TRUE(kvm_audit_append(dir.path(), AuditRow{i, "e", "", 0, "", "", 0, "relay"}));
    EXPECT_EQ(kvm_audit_latest(dir.path(), std::nullopt).size(), 100u);
    EXPECT_EQ(kvm_audit_latest(dir.path(), 5000).size(), 1000u);
    EXPECT_EQ(kvm_audit_latest(dir.path(), 2).front().at, 1005);
}

TEST(KvmLiveSessions, ReadsOnlyAnArrayOfStrings) {
    velorn::test::TempDir dir;
    EXPECT_TRUE(kvm_live_read(dir.path()).empty());
    const struct {
        const char* text;
        std::vector<std::string> ids;
    } cases[] = {
        {R"(["a-1", "b-2"])", {"a-1", "b-2"}},
        {R"({"a": 1})", {}},
        {R"(["a", 1])", {}},
        {R"(["a"] x)", {}},
        {R"(["a")", {}},
    };
    for (const auto& c : cases) {
        put_text(dir / "kvm_live.json", c.text);
        EXPECT_EQ(kvm_live_read(dir.path()), c.ids) << c.text;
    }
}

TEST(KvmLiveSessions, SaveAndClearRewriteTheFile) {
    velorn::test::TempDir dir;
    LiveSessions live(dir.path(), {"old", "old"});
    ASSERT_TRUE(live.save("s1"));
    ASSERT_TRUE(live.save("s1"));
    EXPECT_EQ(kvm_live_read(dir.path()), (std::vector<std::string>{"old", "old", "s1"}));
    ASSERT_TRUE(live.clear("old"));
    EXPECT_EQ(kvm_live_read(dir.path()), (std::vector<std::string>{"s1"}));
    EXPECT_TRUE(live.contains("s1"));
}

}  // namespace
}  // namespace kvm_records_test
