// Values sealed under the key file while no keyring answered move onto the keyring's key, and the key
// file goes once nothing needs it, whatever step a failure or a kill interrupts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/src/secret_store/base64.hpp"
#include "core/src/secret_store/file.hpp"
#include "platform/fake/fixed_user_key_store.hpp"
#include "platform/linux/keys/fallback_user_key_store.hpp"
#include "platform/linux/keys/sealed_secret_protect.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::secret_store {
namespace key_move_test {

namespace stdfs = std::filesystem;
using platform::FallbackUserKeyStore;
using platform::FixedUserKeyStore;
using platform::SealedSecretProtect;
using platform::UserKey;

std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Error no_keyring() { return Error{"unavailable", "keyring: no Secret Service", {}, 0}; }

// The real sealing, with a hook called before each step ("reseal" with its count, "retire").
class Interrupted final : public platform::SecretProtect {
  public:
    Interrupted(platform::SecretProtect& inner, std::function<Result<>(const char*, int)> hook)
        : m_inner(inner), m_hook(std::move(hook)) {}
    Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) override {
        return m_inner.protect(plain);
    }
    Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> sealed) override {
        return m_inner.unprotect(sealed);
    }
    bool keeps_earlier_keys() override { return m_inner.keeps_earlier_keys(); }
    Result<std::optional<std::vector<std::uint8_t>>> reseal(std::span<const std::uint8_t> sealed) override {
        VL_TRY(m_hook("reseal", ++m_reseals));
        return m_inner.reseal(sealed);
    }
    Result<> retire_earlier_keys() override {
        VL_TRY(m_hook("retire", 0));
        return m_inner.retire_earlier_keys();
    }

  private:
    platform::SecretProtect& m_inner;
    std::function<Result<>(const char*, int)> m_hook;
    int m_reseals = 0;
};

class KeyMove : public ::testing::Test {
  protected:
    test::TempDir temp;
    stdfs::path key_file = temp.path() / "config" / "user.key";
    stdfs::path file = temp.path() / "data" / "secrets.json";
    FixedUserKeyStore keyring{*UserKey::generate()};

    // Stores the values in a run where no Secret Service answered (the key file is made).
    void store_without_keyring(std::initializer_list<std::pair<const char*, const char*>> values) {
        keyring.fail_with(no_keyring());
        FallbackUserKeyStore keys(keyring, key_file);
        SecretFileStore store(std::make_shared<SealedSecretProtect>(keys));
        for (const auto& [k, v] : values) ASSERT_TRUE(store.set(file, k, SecretText(v)));
        ASSERT_TRUE(stdfs::exists(key_file));
        keyring.fail_with(std::nullopt);
    }

    // Whether the value of `key` in the file opens under the keyring's key alone.
    bool under_keyring(const char* key) {
        auto text = slurp(file);
        auto at = text.find(std::string("\"") + key + "\": \"sealed:");
        if (at == std::string::npos) return false;
        auto start = text.find("sealed:", at) + k_sealed_prefix.size();
        auto raw = b64_decode(text.substr(start, text.find('"', start) - start));
        return raw && platform::open_with_key(*keyring.load_or_create(), *raw).has_value();
    }

    void expect_values(std::initializer_list<std::pair<const char*, const char*>> values) {
        FallbackUserKeyStore keys(keyring, key_file);
        SecretFileStore store(std::make_shared<SealedSecretProtect>(keys));
        for (const auto& [k, v] : values) {
            auto got = store.get(file, k);
            ASSERT_TRUE(got) << k << ": " << got.error().text();
            ASSERT_TRUE(got->has_value()) << k;
            EXPECT_EQ((*got)->view(), v) << k;
        }
    }

    // Runs one move in a child process that the hook may kill; true when the child finished.
    bool move_in_child(std::function<Result<>(const char*, int)> hook) {
        pid_t pid = ::fork();
        if (pid == 0) {
            FallbackUserKeyStore keys(keyring, key_file);
            SealedSecretProtect sealed(keys);
            SecretFileStore store(std::make_shared<Interrupted>(sealed, hook));
            ::_exit(store.move_to_current_key(file) ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

TEST_F(KeyMove, ValuesMoveToTheKeyringsKeyAndTheKeyFileGoes) {
    store_without_keyring({{"auth", "token-1"}, {"sync.deviceKey.u1", "device-key"}});
    EXPECT_FALSE(under_keyring("auth"));
    {
        FallbackUserKeyStore keys(keyring, key_file);
        SecretFileStore store(std::make_shared<SealedSecretProtect>(keys));
        auto moved = store.move_to_current_key(file);
        ASSERT_TRUE(moved) << moved.error().text();
    }
    EXPECT_FALSE(stdfs::exists(key_file));
    EXPECT_TRUE(under_keyring("auth"));
    EXPECT_TRUE(under_keyring("sync.deviceKey.u1"));
    expect_values({{"auth", "token-1"}, {"sync.deviceKey.u1", "device-key"}});
}

TEST_F(KeyMove, NothingMovesWhileTheKeyFileIsTheKeyInUse) {
    store_without_keyring({{"auth", "token-1"}});
    for (const char* cause : {"unavailable", "keyring_locked"}) {
        keyring.fail_with(Error{cause, "keyring: test", {}, 0});
        const std::string before = slurp(file);
        FallbackUserKeyStore keys(keyring, key_file);
        SecretFileStore store(std::make_shared<SealedSecretProtect>(keys));
        ASSERT_TRUE(store.move_to_current_key(file)) << cause;
        EXPECT_TRUE(stdfs::exists(key_file)) << cause;
        EXPECT_EQ(slurp(file), before) << cause;
        auto got = store.get(file, "auth");
        ASSERT_TRUE(got && got->has_value()) << cause;
    }
}

TEST_F(KeyMove, AValueNoKeyOpensDoesNotHoldTheKeyFile) {
    store_without_keyring({{"auth", "token-1"}});
    {
        // A value sealed under a key neither store holds (another machine's file copied in).
        SecretFileStore other(std::make_shared<platform::FixedKeySecretProtect>());
        ASSERT_TRUE(other.import(file, "stray", SecretText("x")));
    }
    FallbackUserKeyStore keys(keyring, key_file);
    SecretFileStore store(std::make_shared<SealedSecretProtect>(keys));
    ASSERT_TRUE(store.move_to_current_key(file));
    EXPECT_FALSE(stdfs::exists(key_file));
    EXPECT_TRUE(under_keyring("auth"));
}

TEST_F(KeyMove, AFailureOrAKillAtAnyStepLosesNothing) {
    struct Row {
        const char* what;
        const char* step;  // where it stops
        int count;         // which reseal
        bool kill;         // killed there, else the step fails
        bool rewritten;    // the file holds the moved values afterwards
    };
    const Row rows[] = {
        {"fails at the second value", "reseal", 2, false, false},
        {"killed at the second value", "reseal", 2, true, false},
        {"fails before the key file goes", "retire", 0, false, true},
        {"killed before the key file goes", "retire", 0, true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        stdfs::remove(file);
        stdfs::remove(key_file);
        store_without_keyring({{"a", "one"}, {"b", "two"}, {"c", "three"}});
        const std::string before = slurp(file);
        const bool finished = move_in_child([&](const char* step, int n) -> Result<> {
            if (std::string_view(step) != r.step || n != r.count) return {};
            if (r.kill) ::raise(SIGKILL);
            return fail("io", "injected failure");
        });
        EXPECT_FALSE(finished);
        EXPECT_TRUE(stdfs::exists(key_file));
        if (r.rewritten) {
            EXPECT_TRUE(under_keyring("a") && under_keyring("b") && under_keyring("c"));
        } else {
            EXPECT_EQ(slurp(file), before);
        }
        expect_values({{"a", "one"}, {"b", "two"}, {"c", "three"}});

        // The next start finishes the move.
        EXPECT_TRUE(move_in_child([](const char*, int) -> Result<> { return {}; }));
        EXPECT_FALSE(stdfs::exists(key_file));
        EXPECT_TRUE(under_keyring("a") && under_keyring("b") && under_keyring("c"));
        expect_values({{"a", "one"}, {"b", "two"}, {"c", "three"}});
    }
}

TEST_F(KeyMove, AKeyFileMadeSinceIsKept) {
    store_without_keyring({{"a", "one"}});
    FallbackUserKeyStore keys(keyring, key_file);
    SealedSecretProtect sealed(keys);
    ASSERT_TRUE(sealed.keeps_earlier_keys());
    // Another process replaces the key file after this one read it.
    stdfs::remove(key_file);
    {
        FixedUserKeyStore none;
        none.fail_with(no_keyring());
        ASSERT_TRUE(FallbackUserKeyStore(none, key_file).load_or_create());
    }
    auto retired = sealed.retire_earlier_keys();
    ASSERT_FALSE(retired);
    EXPECT_EQ(retired.error().code, "key_file_changed");
    EXPECT_TRUE(stdfs::exists(key_file));
}

// The real sealing; the first opening waits, once it has begun, until `release()`.
class HeldOpen final : public platform::SecretProtect {
  public:
    explicit HeldOpen(platform::SecretProtect& inner) : m_inner(inner) {}
    Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) override {
        return m_inner.protect(plain);
    }
    Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> sealed) override {
        {
            std::unique_lock lock(m_mutex);
            if (!m_held) {
                m_held = true;
                m_changed.notify_all();
                m_changed.wait(lock, [&] { return m_released; });
            }
        }
        return m_inner.unprotect(sealed);
    }
    bool keeps_earlier_keys() override { return m_inner.keeps_earlier_keys(); }
    Result<std::optional<std::vector<std::uint8_t>>> reseal(std::span<const std::uint8_t> sealed) override {
        return m_inner.reseal(sealed);
    }
    Result<> retire_earlier_keys() override { return m_inner.retire_earlier_keys(); }

    void wait_held() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_held; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

  private:
    platform::SecretProtect& m_inner;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;      // under m_mutex
    bool m_released = false;  // under m_mutex
};

// A read that took its value before a move finished opens the moved value, not the retired one.
TEST_F(KeyMove, AReadAcrossAMoveOpensTheMovedValue) {
    store_without_keyring({{"auth", "token-1"}});
    FallbackUserKeyStore keys(keyring, key_file);
    SealedSecretProtect sealed(keys);
    auto held = std::make_shared<HeldOpen>(sealed);
    SecretFileStore store(held);
    Result<std::optional<SecretText>> got = std::optional<SecretText>();
    std::thread reader([&] { got = store.get(file, "auth"); });
    held->wait_held();
    auto moved = store.move_to_current_key(file);
    held->release();
    reader.join();
    ASSERT_TRUE(moved) << moved.error().text();
    ASSERT_FALSE(stdfs::exists(key_file));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->view(), "token-1");
}

}  // namespace key_move_test
}  // namespace velorn::core::secret_store
