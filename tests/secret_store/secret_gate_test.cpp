#include "core/src/secret_store/gate.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/fake/fixed_user_key_store.hpp"
#include "platform/fake/scripted_legacy_key_store.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::core::secret_store {
namespace {

using namespace std::chrono_literals;
using platform::LegacyError;
using platform::LegacyProbeState;
using S = MigrationStatus;

class Gate : public ::testing::Test {
  protected:
    test::TempDir temp;
    std::filesystem::path data = temp.path() / "data";
    std::filesystem::path file = data / "secrets.json";
    test::TestClock clock;
    std::shared_ptr<SecretFileStore> store =
        std::make_shared<SecretFileStore>(std::make_shared<platform::FixedKeySecretProtect>());
    std::shared_ptr<platform::ScriptedLegacyKeyStore> legacy =
        std::make_shared<platform::ScriptedLegacyKeyStore>();
    std::shared_ptr<SecretGate> gate = SecretGate::start({.store = store, .legacy = legacy, .clock = &clock});
    SecretLocator token = session_token_locator();
    SecretLocator device = secure_device_key_locator(data, 42);

    std::optional<MigrationState> flag(const SecretLocator& l) {
        return store->migration_state(file, l.key).value();
    }
    std::optional<std::string> entry(const SecretLocator& l) {
        auto e = store->get(file, l.key).value();
        return e ? std::optional<std::string>(std::string(e->view())) : std::nullopt;
    }
    // Waits for the worker to record `want` for the key (a bounded poll: the job runs on its own thread).
    void wait_flag(const SecretLocator& l, std::optional<MigrationState> want) {
        for (int i = 0; i < 500 && flag(l) != want; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(flag(l), want);
    }
    // Waits (bounded) until the worker has removed the legacy file.
    bool legacy_file_gone() {
        for (int i = 0; i < 500 && std::filesystem::exists(*device.legacy_file); ++i)
            std::this_thread::sleep_for(10ms);
        return !std::filesystem::exists(*device.legacy_file);
    }
    void write_legacy_file(const std::string& text) {
        std::filesystem::create_directories(device.legacy_file->parent_path());
        std::ofstream(*device.legacy_file) << text;
    }
};

TEST_F(Gate, LocatorsNameTheirEntries) {
    EXPECT_EQ(token.key, "auth");
    EXPECT_EQ(token.service, "com.velorn.omnidesk.auth");
    EXPECT_EQ(token.user, "session-token");
    EXPECT_FALSE(token.legacy_file);
    auto d = secure_device_key_locator("/d", -7);
    EXPECT_EQ(d.key, "secure/device--7");
    EXPECT_EQ(d.service, "com.velorn.omnidesk.secure");
    EXPECT_EQ(d.user, "device--7");
    EXPECT_EQ(*d.legacy_file, std::filesystem::path("/d/secure/device--7.key"));
}

TEST_F(Gate, ADoneKeyIsReadyWithoutAJob) {
    ASSERT_TRUE(store->mark_migrated(file, "auth", MigrationState::Done));
    EXPECT_EQ(gate->secret_read(data, token, 8s), S::Ready);
    EXPECT_EQ(legacy->calls().probe, 0);
}

TEST_F(Gate, AnEmptyLegacyStoreSettlesTheKey) {
    EXPECT_EQ(gate->secret_read(data, token, 8s), S::Ready);
    EXPECT_EQ(flag(token), MigrationState::Done);
    for (const auto& e : std::filesystem::directory_iterator(data))
        EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
}

TEST_F(Gate, AReadThatStopsWaitingIsRefusedAndASecondReadIsLocked) {
    legacy->hold(true);
    EXPECT_EQ(gate->secret_read(data, token, 0s), S::Refused);
    EXPECT_EQ(gate->secret_read(data, token, 8s), S::Locked);  // still in flight: no wait
    legacy->hold(false);
    wait_flag(token, MigrationState::Done);
    EXPECT_EQ(gate->secret_read(data, token, 8s), S::Ready);
}

TEST_F(Gate, AKeyWithAnEntryIsReadyAtOnceAndItsLegacyCopyIsDeleted) {
    ASSERT_TRUE(store->import(file, "auth", SecretText("tok")).value());
    legacy->put(token.service, token.user, "old");
    legacy->hold(true);
    EXPECT_EQ(gate->secret_read(data, token, 8s), S::Ready);
    EXPECT_EQ(gate->secret_read(data, token, 8s), S::Ready);  // in flight, but settled
    legacy->hold(false);
    wait_flag(token, MigrationState::Done);
    EXPECT_FALSE(legacy->holds(token.service, token.user));
    EXPECT_EQ(entry(token), "tok");
}

TEST_F(Gate, ALegacyValueIsMovedTrimmedAndDeleted) {
    legacy->put(token.service, token.user, " \ttok-1\u00a0\n");
    EXPECT_EQ(gate->secret_read(data, token, 8s), S::Ready);
    EXPECT_EQ(entry(token), "tok-1");
    EXPECT_EQ(flag(token), MigrationState::Done);
    EXPECT_FALSE(legacy->holds(token.service, token.user));
}

TEST_F(Gate, ACopyThatCannotBeDeletedKeepsPurgeForALaterRun) {
    legacy->put(token.service, token.user, "tok");
    legacy->fail_remove(LegacyError{LegacyError::Kind::Failed, "busy"});
    EXPECT_EQ(gate->secret_read(data, token, 8s), S::Ready);
    EXPECT_EQ(entry(token), "tok");
    EXPECT_EQ(flag(token), MigrationState::Purge);

    // The next run deletes the copy.
    gate->stop();
    legacy->fail_remove(std::nullopt);
    auto next = SecretGate::start({.store = store, .legacy = legacy, .clock = &clock});
    EXPECT_EQ(next->secret_read(data, token, 8s), S::Ready);  // settled: answers at once
    wait_flag(token, MigrationState::Done);
    EXPECT_FALSE(legacy->holds(token.service, token.user));
}

TEST_F(Gate, ALegacyFileOfWhiteSpaceIsDeletedAndNothingStored) {
    legacy->set_probe({LegacyProbeState::Unavailable, {}});
    write_legacy_file(" \n\t ");
    EXPECT_EQ(gate->secret_read(data, device, 8s), S::Unavailable);
    EXPECT_FALSE(std::filesystem::exists(*device.legacy_file));
    EXPECT_FALSE(entry(device));
    EXPECT_FALSE(flag(device));
}

// The file held the key in the clear: its bytes are overwritten before its name goes (a second link to
// it shows what is left on the disk).
TEST_F(Gate, ALegacyFileIsImportedThenWipedAndDeleted) {
    legacy->set_probe({LegacyProbeState::Unavailable, {}});
    write_legacy_file("c2VjcmV0.bWtpZA==\n");
    const auto kept = temp.path() / "kept";
    ASSERT_EQ(::link(device.legacy_file->c_str(), kept.c_str()), 0);
    EXPECT_EQ(gate->secret_read(data, device, 8s), S::Ready);
    EXPECT_EQ(entry(device), "c2VjcmV0.bWtpZA==");
    EXPECT_EQ(flag(device), MigrationState::Purge);  // the legacy store could not be cleaned yet
    EXPECT_FALSE(std::filesystem::exists(*device.legacy_file));
    std::ifstream in(kept, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(18, '\0'));
}

TEST_F(Gate, ALegacyFileNeverOverwritesAnEntry) {
    legacy->set_probe({LegacyProbeState::Unavailable, {}});
    ASSERT_TRUE(store->import(file, device.key, SecretText("current")).value());
    write_legacy_file("older");
    EXPECT_EQ(gate->secret_read(data, device, 8s), S::Ready);
    wait_flag(device, MigrationState::Purge);
    EXPECT_EQ(entry(device), "current");
    EXPECT_TRUE(legacy_file_gone());
}

// Only a regular file of a key's size is read: a pipe (whose open would wait for a writer for ever),
// a link or an oversized file is left where it is and nothing is stored from it.
TEST_F(Gate, ALegacyNameThatIsNoSmallRegularFileIsLeftAlone) {
    legacy->set_probe({LegacyProbeState::Unavailable, {}});
    const auto target = temp.path() / "elsewhere.key";
    std::ofstream(target) << "c2VjcmV0";
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
    };
    const Case cases[] = {
        {"pipe", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"link", [&](const std::filesystem::path& p) { std::filesystem::create_symlink(target, p); }},
        {"oversized", [](const std::filesystem::path& p) { std::ofstream(p) << std::string(5000, 'k'); }},
    };
    std::int64_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto l = secure_device_key_locator(data, ++id);
        std::filesystem::create_directories(l.legacy_file->parent_path());
        c.make(*l.legacy_file);
        EXPECT_EQ(gate->secret_read(data, l, 8s), S::Unavailable);
        EXPECT_FALSE(entry(l));
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(*l.legacy_file)));
        // A reader stuck on the pipe is let go, so the test ends either way.
        if (const int w = ::open(l.legacy_file->c_str(), O_WRONLY | O_NONBLOCK); w >= 0) ::close(w);
    }
}

TEST_F(Gate, ALegacyFileOfADoneKeyIsNeverLookedAt) {
    ASSERT_TRUE(store->mark_migrated(file, device.key, MigrationState::Done));
    write_legacy_file("older");
    EXPECT_EQ(gate->secret_read(data, device, 8s), S::Ready);
    EXPECT_TRUE(std::filesystem::exists(*device.legacy_file));
}

TEST_F(Gate, AnUnavailableStoreIsGivenUpAfterTheGraceTime) {
    legacy->set_probe({LegacyProbeState::Unavailable, {}});
    EXPECT_EQ(gate->secret_read(data, token, 8s), S::Unavailable);
    clock.advance(5s);
    EXPECT_EQ(gate->secret_read(data, token, 8s), S::Unavailable);  // the record holds for 10 s
    EXPECT_EQ(legacy->calls().probe, 1);
    clock.advance(116s);
    EXPECT_EQ(gate->secret_read(data, token, 8s), S::Ready);
    EXPECT_EQ(flag(token), MigrationState::Done);
}

TEST_F(Gate, AFailedProbeCountsAsUnavailable) {
    legacy->set_probe({LegacyProbeState::Failed, "no bus"});
    EXPECT_EQ(gate->secret_read(data, token, 8s), S::Unavailable);
}

TEST_F(Gate, ALockedStorePromptsOncePerProcess) {
    legacy->set_probe({LegacyProbeState::Locked, {}});
    legacy->set_unlock_answer(false);
    EXPECT_EQ(gate->secret_read(data, token, 8s), S::Locked);
    EXPECT_EQ(gate->secret_read(data, device, 8s), S::Locked);
    EXPECT_EQ(legacy->calls().unlock, 1);
    EXPECT_FALSE(gate->take_unlock_prompt());
}

// Nobody answers the unlock prompt: the read gives up after its wait, and stopping the gate (the exit)
// ends the prompt instead of waiting for it.
TEST_F(Gate, AnUnansweredUnlockPromptDoesNotHoldTheStop) {
    legacy->set_probe({LegacyProbeState::Locked, {}});
    legacy->leave_unlock_unanswered();
    EXPECT_EQ(gate->secret_read(data, token, 0s), S::Refused);
    while (legacy->calls().unlock == 0) std::this_thread::sleep_for(1ms);
    auto stopped = std::async(std::launch::async, [&] { gate->stop(); });
    const bool ended = stopped.wait_for(10s) == std::future_status::ready;
    if (!ended) legacy->cancel();  // let the worker go, so the test itself ends
    EXPECT_TRUE(ended);
}

// The application stops the gate at exit and may then drop its clock while a load it left running still
// holds the gate: later reads answer without the clock.
TEST_F(Gate, AStoppedGateAnswersWithoutItsClock) {
    struct WatchedClock final : Clock {
        std::atomic<bool> gone{false};
        std::chrono::steady_clock::time_point now() const override {
            EXPECT_FALSE(gone.load()) << "clock read after the gate stopped";
            return std::chrono::steady_clock::time_point{};
        }
        std::chrono::system_clock::time_point wall() const override { return {}; }
    } watched;
    auto own = SecretGate::start({.store = store, .legacy = legacy, .clock = &watched});
    legacy->set_probe({LegacyProbeState::Unavailable, {}});
    EXPECT_EQ(own->secret_read(data, token, 8s), S::Unavailable);  // remembered until a time
    own->stop();
    watched.gone = true;
    EXPECT_EQ(own->secret_read(data, token, 8s), S::Locked);
    EXPECT_EQ(own->secret_read(data, device, 8s), S::Locked);
}

TEST_F(Gate, AnUnlockedStoreGivesItsValue) {
    legacy->set_probe({LegacyProbeState::Locked, {}});
    legacy->set_unlock_answer(true);
    legacy->put(token.service, token.user, "tok");
    EXPECT_EQ(gate->secret_read(data, token, 8s), S::Ready);
    EXPECT_EQ(entry(token), "tok");
}

TEST_F(Gate, ARefusedReadHoldsForTheProcess) {
    legacy->fail_get(LegacyError{LegacyError::Kind::Locked, {}});
    EXPECT_EQ(gate->secret_read(data, token, 8s), S::Refused);
    clock.advance(1h);
    EXPECT_EQ(gate->secret_read(data, token, 8s), S::Refused);
    EXPECT_EQ(legacy->calls().get, 1);
    EXPECT_FALSE(flag(token));
}

TEST_F(Gate, WithoutAWorkerReadsAnswerAtOnce) {
    gate->stop();
    EXPECT_EQ(gate->secret_read(data, token, 8s), S::Locked);
    EXPECT_EQ(gate->secret_read(data, token, 8s), S::Locked);
    ASSERT_TRUE(store->set(file, "auth", SecretText("tok")));
    EXPECT_EQ(gate->secret_read(data, token, 8s), S::Ready);
}

TEST_F(Gate, AnUnreadableFileIsIo) {
    std::filesystem::create_directories(file);
    EXPECT_EQ(gate->secret_read(data, token, 8s), S::Io);
    EXPECT_EQ(legacy->calls().probe, 0);
}

}  // namespace
}  // namespace velorn::core::secret_store
