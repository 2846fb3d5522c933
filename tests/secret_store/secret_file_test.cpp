#include "core/src/secret_store/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/fake/fixed_user_key_store.hpp"
#include "platform/linux/keys/fallback_user_key_store.hpp"
#include "platform/linux/keys/sealed_secret_protect.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/memory_limit.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::secret_store {
namespace {

using platform::FixedKeySecretProtect;

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class SecretFile : public ::testing::Test {
  protected:
    test::TempDir temp;
    std::filesystem::path dir = temp.path() / "data";
    std::filesystem::path file = dir / "secrets.json";
    SecretFileStore store{std::make_shared<FixedKeySecretProtect>()};

    // A member no write keeps: while it is in the file, nothing was written.
    static constexpr std::string_view k_unwritten_marker = R"("untouched": true)";
};

TEST_F(SecretFile, MissingFileReadsEmptyAndIsNotCreated) {
    auto got = store.get(file, "auth");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(got->has_value());
    auto state = store.migration_state(file, "auth");
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->has_value());
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(SecretFile, SetCreatesThePrivateFileWithTheSealedValueAndPurge) {
    ASSERT_TRUE(store.set(file, "auth", SecretText("tok-123")));
    const std::string text = slurp(file);
    EXPECT_EQ(text.find("tok-123"), std::string::npos) << "the secret is in the clear";
    EXPECT_TRUE(std::regex_match(text, std::regex("\\{\n  \"v\": 1,\n  \"entries\": \\{\n    \"auth\": "
                                                  "\"sealed:[A-Za-z0-9+/]+=*\"\n  \\},\n  \"migrated\": "
                                                  "\\{\n    \"auth\": \"purge\"\n  \\}\n\\}")))
        << text;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"secrets.json"});

    auto got = store.get(file, "auth");
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->view(), "tok-123");
}

TEST_F(SecretFile, EmptyMapsAreWrittenAsBraces) {
    ASSERT_TRUE(store.mark_migrated(file, "k", MigrationState::Done));
    EXPECT_EQ(slurp(file),
              "{\n  \"v\": 1,\n  \"entries\": {},\n  \"migrated\": {\n    \"k\": \"done\"\n  }\n}");
}

TEST_F(SecretFile, UnreadableFilesAreMovedAsideAndTheStoreStartsEmpty) {
    const std::vector<std::string> cases = {
        "",
        " \n\t",
        "[]",
        R"({"entries": {"a": 1}})",
        R"({"entries": []})",
        R"({"migrated": {"a": "maybe"}})",
        R"({"migrated": {"a": 1}})",
        R"({"entries": {}, "entries": {}})",
        R"({"v": -1})",
        R"({"v": 4294967296})",
        R"({"v": 1} x)",
    };
    const auto unix_now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        std::filesystem::remove_all(dir);
        spit(file, text);
        const auto before = unix_now();
        auto got = store.get(file, "a");
        const auto after = unix_now();
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_FALSE(got->has_value());
        EXPECT_FALSE(std::filesystem::exists(file));
        // Kept aside under the Unix time of the move, in seconds.
        const auto names = names_in(dir);
        ASSERT_EQ(names.size(), 1u);
        std::smatch m;
        const std::regex dated(R"(secrets\.json\.corrupt-([0-9]+))");
        ASSERT_TRUE(std::regex_match(names[0], m, dated)) << names[0];
        EXPECT_GE(std::stoll(m[1]), before);
        EXPECT_LE(std::stoll(m[1]), after);
        EXPECT_EQ(slurp(dir / names[0]), text);
    }
}

// The log says what kind of fault made the file unreadable and where, never what was read there.
TEST_F(SecretFile, AnUnreadableFileIsLoggedByKindAndPlaceOnly) {
    test::capture_log();
    struct Case {
        std::string text;
        std::string said;
    };
    const std::vector<Case> cases = {
        {R"({"entries": {"bank-login)", "invalid_json: EOF while parsing a string at line 1 column 24"},
        {"{\"entries\": {\n\"bank-login\": \"sealed:QUJD\" bank-pin", "invalid_json: expected `,` or `}` at line 2 column 29"},
        {R"({"entries": {"bank-login": "a", "bank-login": "b"}})", "duplicate_key: duplicate key at line 1 column 44"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::filesystem::remove_all(dir);
        spit(file, c.text);
        const std::size_t before = test::logged_text().size();
        ASSERT_TRUE(store.get(file, "a"));
        const std::string logged = test::logged_text().substr(before);
        EXPECT_NE(logged.find("sır dosyası okunamadı (" + c.said + ")"), std::string::npos) << logged;
        EXPECT_EQ(logged.find("bank"), std::string::npos) << logged;
        EXPECT_EQ(logged.find("QUJD"), std::string::npos) << logged;
    }
}

// Only the file's own moved-aside copies go, and only regular files among them.
TEST_F(SecretFile, RemovingMovedAsideCopiesTakesOnlyTheFilesOwn) {
    std::filesystem::create_directories(dir);
    for (const char* name : {"secrets.json.corrupt-1", "secrets.json.corrupt-1700000000"}) spit(dir / name, "x");
    const std::vector<std::string> kept = {"other.json.corrupt-1", "secrets.json", "secrets.json.corrupt-",
                                           "secrets.json.corrupt-12x", "secrets.json.corrupt-9"};
    for (const auto& name : kept) {
        if (name == "secrets.json.corrupt-9")
            std::filesystem::create_directory(dir / name);
        else
            spit(dir / name, "x");
    }
    ASSERT_TRUE(store.remove_moved_aside(file));
    auto names = names_in(dir);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, kept);
}

TEST_F(SecretFile, OlderBooleanMigrationFlagsAreReadAndWrittenInTheNewForm) {
    spit(file, R"({"v": 1, "entries": {}, "migrated": {"p": true, "d": false}})");
    EXPECT_EQ(store.migration_state(file, "p").value(), MigrationState::Purge);
    EXPECT_EQ(store.migration_state(file, "d").value(), MigrationState::Done);
    ASSERT_TRUE(store.mark_migrated(file, "n", MigrationState::Purge));
    EXPECT_EQ(slurp(file),
              "{\n  \"v\": 1,\n  \"entries\": {},\n  \"migrated\": {\n    \"d\": \"done\",\n"
              "    \"n\": \"purge\",\n    \"p\": \"purge\"\n  }\n}");
}

TEST_F(SecretFile, FormatNumberIsKeptAndUnknownMembersAreDropped) {
    spit(file, R"({"entries": {}, "extra": [1, {"x": 2}]})");
    ASSERT_TRUE(store.mark_migrated(file, "k", MigrationState::Done));
    const std::string text = slurp(file);
    EXPECT_TRUE(text.starts_with("{\n  \"v\": 0,")) << text;
    EXPECT_EQ(text.find("extra"), std::string::npos);
}

TEST_F(SecretFile, StoringAgainReplacesTheValueAndKeepsTheState) {
    ASSERT_TRUE(store.mark_migrated(file, "auth", MigrationState::Done));
    ASSERT_TRUE(store.set(file, "auth", SecretText("one")));
    ASSERT_TRUE(store.set(file, "auth", SecretText("two")));
    EXPECT_EQ(store.get(file, "auth").value()->view(), "two");
    EXPECT_EQ(store.migration_state(file, "auth").value(), MigrationState::Done);
}

TEST_F(SecretFile, DeletingANeverStoredKeyRecordsPurgeSoAnImportIsRefused) {
    ASSERT_TRUE(store.remove(file, "gone"));
    EXPECT_EQ(store.migration_state(file, "gone").value(), MigrationState::Purge);
    EXPECT_EQ(store.import(file, "gone", SecretText("old")).value(), false);
    EXPECT_FALSE(store.get(file, "gone").value().has_value());
}

TEST_F(SecretFile, DeletingRemovesTheEntry) {
    ASSERT_TRUE(store.set(file, "auth", SecretText("tok")));
    ASSERT_TRUE(store.remove(file, "auth"));
    EXPECT_FALSE(store.get(file, "auth").value().has_value());
    EXPECT_EQ(store.migration_state(file, "auth").value(), MigrationState::Purge);
}

TEST_F(SecretFile, OperationsThatChangeNothingDoNotWrite) {
    ASSERT_TRUE(store.set(file, "have", SecretText("x")));
    ASSERT_TRUE(store.mark_migrated(file, "done", MigrationState::Done));
    ASSERT_TRUE(store.mark_migrated(file, "purge", MigrationState::Purge));
    std::string text = slurp(file);
    text.insert(2, ",");
    text.insert(2, k_unwritten_marker);
    spit(file, text);

    ASSERT_TRUE(store.remove(file, "done"));                                 // Done, no entry, file exists
    ASSERT_TRUE(store.mark_migrated(file, "purge", MigrationState::Purge));  // same state
    EXPECT_FALSE(store.import(file, "have", SecretText("y")).value());       // has an entry
    EXPECT_FALSE(store.import(file, "purge", SecretText("y")).value());      // has a state
    ASSERT_TRUE(store.get(file, "have"));
    ASSERT_TRUE(store.migration_state(file, "have"));
    EXPECT_NE(slurp(file).find(k_unwritten_marker), std::string::npos);
}

TEST_F(SecretFile, DeletingADoneKeyWithoutAFileWritesIt) {
    ASSERT_TRUE(store.mark_migrated(file, "k", MigrationState::Done));
    std::filesystem::remove(file);
    ASSERT_TRUE(store.remove(file, "k"));
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(SecretFile, ImportStoresANewKeyWithoutAState) {
    EXPECT_TRUE(store.import(file, "new", SecretText("v")).value());
    EXPECT_EQ(store.get(file, "new").value()->view(), "v");
    EXPECT_FALSE(store.migration_state(file, "new").value().has_value());
}

TEST_F(SecretFile, KeysDifferingInCaseAreTwoEntriesInByteOrder) {
    ASSERT_TRUE(store.set(file, "b", SecretText("lower")));
    ASSERT_TRUE(store.set(file, "B", SecretText("upper")));
    EXPECT_EQ(store.get(file, "b").value()->view(), "lower");
    EXPECT_EQ(store.get(file, "B").value()->view(), "upper");
    const std::string text = slurp(file);
    EXPECT_LT(text.find("\"B\""), text.find("\"b\""));
}

TEST_F(SecretFile, ValuesThatCannotBeOpenedAreRefusedWithTheirTexts) {
    spit(file,
         R"({"v": 1, "entries": {"plain": "hunter2", "b64": "sealed:not base64!", "short": "sealed:AAAA"}})");
    EXPECT_EQ(store.get(file, "plain").error().text(), k_err_not_sealed);
    EXPECT_EQ(store.get(file, "b64").error().text(), k_err_bad_base64);
    EXPECT_TRUE(store.get(file, "short").error().text().starts_with("sır açma: "));

    // Sealed for another user's key.
    ASSERT_TRUE(store.set(file, "auth", SecretText("tok")));
    platform::FixedUserKeyStore other_keys(platform::UserKey::generate().value());
    auto other = std::make_shared<platform::SealedSecretProtect>(other_keys);
    auto refused = SecretFileStore(other).get(file, "auth");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("sır açma: ")) << refused.error().text();
    EXPECT_EQ(refused.error().code, "sealed_rejected");
}

TEST_F(SecretFile, AWriteThatFailsLeavesNoTemporaryFile) {
    ASSERT_TRUE(store.set(file, "auth", SecretText("tok")));
    std::filesystem::permissions(dir,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (::access(dir.c_str(), W_OK) == 0) {
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        GTEST_SKIP() << "running as root: a read-only folder is still writable";
    }
    EXPECT_FALSE(store.set(file, "auth", SecretText("new")));
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"secrets.json"});
    EXPECT_EQ(store.get(file, "auth").value()->view(), "tok");
}

// A file of many gigabytes in the place of the store (a damaged disk, another program) is not taken into
// memory: it is put aside whole like any unreadable file, and the store starts empty. The read runs in a
// child whose memory may grow by 512 MiB at most; the file is sparse.
TEST_F(SecretFile, AHugeFileIsPutAsideUnread) {
    constexpr std::uintmax_t k_huge = std::uintmax_t{64} << 30;
    spit(file, R"({"v": 1, "entries": {)");
    std::filesystem::resize_file(file, k_huge);
    const int status = test::run_with_memory_limit(std::size_t{512} << 20, [&] {
        auto got = store.get(file, "auth");
        return got && !got->has_value() ? 0 : 3;
    });
    ASSERT_EQ(status, 0) << "3: the read failed; 125: it threw (std::bad_alloc); -1: the child ended abnormally";
    const auto names = names_in(dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("secrets.json.corrupt-")) << names[0];
    EXPECT_EQ(std::filesystem::file_size(dir / names[0]), k_huge);
}

// Nor is such a file ever written: a value that would make the store larger than it may be read is
// refused, and the values already stored stay readable.
TEST_F(SecretFile, AValueThatWouldMakeTheFileTooLargeIsRefused) {
    ASSERT_TRUE(store.set(file, "auth", SecretText("tok")));
    const std::string before = slurp(file);
    auto set = store.set(file, "big", SecretText(std::string(k_max_secrets_file_bytes, 'x')));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().code, "too_large");
    EXPECT_EQ(slurp(file), before);
    EXPECT_EQ(store.get(file, "auth").value()->view(), "tok");
}

TEST_F(SecretFile, AFileThatCannotBeReadIsAnErrorAndStaysInPlace) {
    std::filesystem::create_directories(file);  // a folder where the file should be
    auto got = store.get(file, "auth");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with(file.string() + ": ")) << got.error().text();
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

// The user's key in each state of the keyring: answering, absent (the 0600 key file stands in), broken.
TEST_F(SecretFile, KeyringStatesOfTheUserKey) {
    const auto key_file = temp.path() / "config" / "user.key";
    {
        platform::FixedUserKeyStore keyring;
        platform::FallbackUserKeyStore keys(keyring, key_file);
        SecretFileStore s(std::make_shared<platform::SealedSecretProtect>(keys));
        ASSERT_TRUE(s.set(file, "auth", SecretText("in-keyring")));
        EXPECT_EQ(s.get(file, "auth").value()->view(), "in-keyring");
        EXPECT_FALSE(std::filesystem::exists(key_file));
    }
    std::filesystem::remove(file);
    {
        platform::FixedUserKeyStore keyring;
        keyring.fail_with(fail("unavailable", "no keyring").error());
        platform::FallbackUserKeyStore keys(keyring, key_file);
        SecretFileStore s(std::make_shared<platform::SealedSecretProtect>(keys));
        ASSERT_TRUE(s.set(file, "auth", SecretText("in-key-file")));
        EXPECT_EQ(s.get(file, "auth").value()->view(), "in-key-file");
        struct stat st {};
        ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    std::filesystem::remove(file);
    std::filesystem::remove(key_file);
    {
        platform::FixedUserKeyStore keyring;
        keyring.fail_with(fail("keyring_key_invalid", "13 bytes").error());
        platform::FallbackUserKeyStore keys(keyring, key_file);
        SecretFileStore s(std::make_shared<platform::SealedSecretProtect>(keys));
        auto stored = s.set(file, "auth", SecretText("x"));
        ASSERT_FALSE(stored);
        EXPECT_TRUE(stored.error().text().starts_with("sır koruma: ")) << stored.error().text();
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

// The real sealing under the fixed key; once `hold()` is called the next use of the key waits until
// `release()`, as a first use waits on the keyring's prompt.
class HeldKeyProtect final : public platform::SecretProtect {
  public:
    Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) override {
        wait_if_held();
        return m_inner.protect(plain);
    }
    Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> sealed) override {
        wait_if_held();
        return m_inner.unprotect(sealed);
    }
    bool keeps_earlier_keys() override {
        wait_if_held();
        return m_inner.keeps_earlier_keys();
    }

    void hold() {
        std::lock_guard lock(m_mutex);
        m_armed = true;
    }
    // Whether a call waits on the hold, waiting at most `limit` for one to.
    bool wait_held(std::chrono::seconds limit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_waiting; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_armed = false;
        m_released = true;
        m_changed.notify_all();
    }

  private:
    void wait_if_held() {
        std::unique_lock lock(m_mutex);
        if (!m_armed) return;
        m_armed = false;
        m_waiting = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released; });
    }

    platform::FixedKeySecretProtect m_inner;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed = false;     // under m_mutex
    bool m_waiting = false;   // under m_mutex
    bool m_released = false;  // under m_mutex
};

// A call waiting on the user's key (a keyring prompt nobody answers yet) keeps no other call on the
// file waiting: the readers of the session token answer at a sign-out while another secret is sealed.
TEST(SecretFileLock, CallsAnswerWhileAnotherWaitsOnTheUserKey) {
    test::TempDir temp;
    const auto file = temp.path() / "data" / "secrets.json";
    using Op = std::function<bool(SecretFileStore&)>;
    const struct {
        const char* waiting;
        Op op;
    } waiters[] = {
        {"set", [&](SecretFileStore& s) { return s.set(file, "kvm/identity", SecretText("k")).has_value(); }},
        {"get", [&](SecretFileStore& s) { return s.get(file, "secure/device-1").has_value(); }},
        {"import", [&](SecretFileStore& s) { return s.import(file, "new", SecretText("n")).has_value(); }},
        {"move_to_current_key", [&](SecretFileStore& s) { return s.move_to_current_key(file).has_value(); }},
    };
    const struct {
        const char* name;
        Op op;
    } others[] = {
        {"migration_state", [&](SecretFileStore& s) { return s.migration_state(file, "auth").has_value(); }},
        {"holds", [&](SecretFileStore& s) { return s.holds(file, "auth").value_or(false); }},
        {"get", [&](SecretFileStore& s) { return s.get(file, "auth").value_or(std::nullopt).has_value(); }},
        {"set", [&](SecretFileStore& s) { return s.set(file, "other", SecretText("o")).has_value(); }},
        {"mark_migrated", [&](SecretFileStore& s) { return s.mark_migrated(file, "auth", MigrationState::Done).has_value(); }},
        {"remove", [&](SecretFileStore& s) { return s.remove(file, "auth").has_value(); }},
    };
    for (const auto& w : waiters) {
        SCOPED_TRACE(w.waiting);
        std::filesystem::remove_all(file.parent_path());
        auto protect = std::make_shared<HeldKeyProtect>();
        SecretFileStore store(protect);
        ASSERT_TRUE(store.set(file, "secure/device-1", SecretText("d")));
        ASSERT_TRUE(store.set(file, "auth", SecretText("tok")));
        protect->hold();
        std::thread waiter([&] { EXPECT_TRUE(w.op(store)); });
        ASSERT_TRUE(protect->wait_held(std::chrono::seconds(30)));
        for (const auto& o : others) {
            SCOPED_TRACE(o.name);
            auto answered = std::async(std::launch::async, [&] { return o.op(store); });
            // Before the hold ends: a wait here means the call queued behind the key.
            const bool in_time = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
            if (!in_time) protect->release();
            EXPECT_TRUE(in_time);
            EXPECT_TRUE(answered.get());
            if (!in_time) break;
        }
        protect->release();
        waiter.join();
        auto kept = store.get(file, "secure/device-1");
        ASSERT_TRUE(kept && kept->has_value());
        EXPECT_EQ((*kept)->view(), "d");
    }
}

}  // namespace
}  // namespace velorn::core::secret_store
