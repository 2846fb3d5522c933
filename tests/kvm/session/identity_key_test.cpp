// This device's KVM identity key in the secret store: made once, read back, a corrupt entry kept aside
// before it is replaced, the key store's refusals reported with the key-store codes and nothing made.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "core/src/kvm/session/identity_key.hpp"
#include "core/src/secret_store/base64.hpp"
#include "core/src/secret_store/bytes.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "tests/support/masked_secret.hpp"
#include "tests/support/temp_home.hpp"

namespace kvm_identity_key_test {
namespace {

using namespace velorn;
using core::kvm::session::KvmIdentityStore;
using core::secret_store::MemorySecretEntries;
using core::secret_store::MigrationStatus;
using core::secret_store::SecretText;

// Memory entries whose reads or writes fail with a given code.
class FailingEntries final : public core::secret_store::SecretEntries {
public:
    std::optional<std::string> get_fails, set_fails;
    MemorySecretEntries inner;
    Result<std::optional<SecretText>> get(std::string_view e) override {
        if (get_fails) return fail(*get_fails, "test");
        return inner.get(e);
    }
    Result<> set(std::string_view e, const SecretText& v) override {
        if (set_fails) return fail(*set_fails, "test");
        return inner.set(e, v);
    }
    Result<> remove(std::string_view e) override { return inner.remove(e); }
};

struct Fixture {
    test::TempDir dir;
    std::shared_ptr<FailingEntries> entries = std::make_shared<FailingEntries>();
    MigrationStatus status = MigrationStatus::Ready;
    KvmIdentityStore store() {
        return {dir.path(), entries, [this](const auto&, std::chrono::seconds) { return status; }};
    }
    std::optional<std::string> value(const std::string& entry) {
        auto v = entries->inner.get(entry);
        return v && *v ? std::optional<std::string>(std::string((*v)->view())) : std::nullopt;
    }
};

std::string b64(std::size_t n, std::uint8_t fill) {
    return core::secret_store::b64_encode(std::vector<std::uint8_t>(n, fill));
}

TEST(KvmIdentityKey, MadeOnceThenReadBackWithItsPublicKey) {
    Fixture f;
    auto made = core::kvm::session::kvm_identity_key(f.store(), 7);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->origin, "new");
    EXPECT_FALSE(made->kept_corrupt);
    const auto stored = f.value("kvm/device-7");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 44u);
    EXPECT_EQ(core::secure::area::x25519_public(made->secret).array(), made->public_key);

    auto again = core::kvm::session::kvm_identity_key(f.store(), 7);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->origin, "file");
    EXPECT_EQ(again->public_key, made->public_key);
    // Another device id of the same store is another key.
    auto other = core::kvm::session::kvm_identity_key(f.store(), -3);
    ASSERT_TRUE(other);
    EXPECT_NE(other->public_key, made->public_key);
    EXPECT_TRUE(f.value("kvm/device--3"));
}

TEST(KvmIdentityKey, StoredTextWithWhiteSpaceIsRead) {
    Fixture f;
    ASSERT_TRUE(f.entries->inner.set("kvm/device-7", SecretText(" " + b64(32, 5) + "\n")));
    auto read = core::kvm::session::kvm_identity_key(f.store(), 7);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->origin, "file");
    EXPECT_EQ(read->secret.array(), (std::array<std::uint8_t, 32>{5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
                                                                  5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}));
}

TEST(KvmIdentityKey, ACorruptEntryIsKeptAsideBeforeANewKeyReplacesIt) {
    const std::vector<std::string> corrupt = {b64(31, 1), b64(33, 1), "not base64!", b64(32, 1).substr(0, 43), ""};
    for (const auto& bad : corrupt) {
        SCOPED_TRACE(bad);
        Fixture f;
        ASSERT_TRUE(f.entries->inner.set("kvm/device-7", SecretText(bad)));
        auto made = core::kvm::session::kvm_identity_key(f.store(), 7);
        ASSERT_TRUE(made) << made.error().text();
        EXPECT_EQ(made->origin, "new");
        EXPECT_EQ(made->kept_corrupt, "kvm/device-7.corrupt-1");
        EXPECT_EQ(f.value("kvm/device-7.corrupt-1"), bad);
        EXPECT_NE(f.value("kvm/device-7"), bad);
    }
    // A second corrupt value takes the next slot; the first copy stays.
    Fixture f;
    ASSERT_TRUE(f.entries->inner.set("kvm/device-7.corrupt-1", SecretText("first")));
    ASSERT_TRUE(f.entries->inner.set("kvm/device-7", SecretText("second")));
    auto made = core::kvm::session::kvm_identity_key(f.store(), 7);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->kept_corrupt, "kvm/device-7.corrupt-2");
    EXPECT_EQ(f.value("kvm/device-7.corrupt-1"), "first");
    EXPECT_EQ(f.value("kvm/device-7.corrupt-2"), "second");
}

TEST(KvmIdentityKey, ACorruptEntryThatCannotBeKeptAsideIsLeftAlone) {
    Fixture f;
    ASSERT_TRUE(f.entries->inner.set("kvm/device-7", SecretText("broken")));
    f.entries->set_fails = "keyring_locked";
    auto made = core::kvm::session::kvm_identity_key(f.store(), 7);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, "keystore_locked");
    EXPECT_EQ(f.value("kvm/device-7"), "broken");
}

TEST(KvmIdentityKey, AnUnsettledEntryFailsWithTheKeyStoreCodeAndMakesNothing) {
    const std::vector<std::pair<MigrationStatus, std::string>> cases = {
        {MigrationStatus::Unavailable, "keystore_unavailable"},
        {MigrationStatus::Locked, "keystore_locked"},
        {MigrationStatus::Refused, "keystore_locked"},
        {MigrationStatus::Io, "keystore_locked"},
    };
    for (const auto& [status, code] : cases) {
        SCOPED_TRACE(code);
        Fixture f;
        f.status = status;
        auto made = core::kvm::session::kvm_identity_key(f.store(), 7);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().code, code);
        EXPECT_FALSE(f.value("kvm/device-7"));
    }
}

TEST(KvmIdentityKey, SecretStoreFailuresAreMapped) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"keyring_locked", "keystore_locked"},
        {"unavailable", "keystore_unavailable"},
        {"keyring_refused", "keystore_unavailable"},
        {"keyring_key_invalid", "keystore_unavailable"},
        {"io", "io"},
    };
    for (const auto& [given, expected] : cases) {
        SCOPED_TRACE(given);
        Fixture f;
        f.entries->set_fails = given;
        auto on_write = core::kvm::session::kvm_identity_key(f.store(), 7);
        ASSERT_FALSE(on_write);
        EXPECT_EQ(on_write.error().code, expected);
        f.entries->set_fails.reset();
        f.entries->get_fails = given;
        auto on_read = core::kvm::session::kvm_identity_key(f.store(), 7);
        ASSERT_FALSE(on_read);
        EXPECT_EQ(on_read.error().code, expected);
    }
}

void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

TEST(KvmIdentityKey, TheLegacyKeyFileGoesOnceTheStoreHoldsAValidKey) {
    for (bool same : {true, false}) {
        SCOPED_TRACE(same);
        Fixture f;
        const auto file = f.dir.path() / "kvm" / "device-7.key";
        ASSERT_TRUE(f.entries->inner.set("kvm/device-7", SecretText(b64(32, 9))));
        write_file(file, same ? b64(32, 9) + "\n" : b64(32, 8));
        // A second name of the file shows what its blocks hold once it is gone.
        const auto peek = f.dir.path() / "peek";
        std::filesystem::create_hard_link(file, peek);
        auto read = core::kvm::session::kvm_identity_key(f.store(), 7);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->origin, "file");
        EXPECT_FALSE(std::filesystem::exists(file));
        std::ifstream in(peek, std::ios::binary);
        const std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(left.find_first_not_of('\0'), std::string::npos) << "the key stays readable";
        std::filesystem::remove(peek);
    }
    // Without a valid entry (it cannot be written) the file stays.
    Fixture f;
    const auto file = f.dir.path() / "kvm" / "device-7.key";
    write_file(file, b64(32, 8));
    f.entries->set_fails = "io";
    EXPECT_FALSE(core::kvm::session::kvm_identity_key(f.store(), 7));
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(KvmIdentityKey, APipeUnderTheLegacyFileNameIsNotRead) {
    Fixture f;
    const auto file = f.dir.path() / "kvm" / "device-7.key";
    std::filesystem::create_directories(file.parent_path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    ASSERT_TRUE(f.entries->inner.set("kvm/device-7", SecretText(b64(32, 9))));
    auto reading = std::async(std::launch::async, [&] { return core::kvm::session::kvm_identity_key(f.store(), 7); });
    if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the read hangs";
        ::close(::open(file.c_str(), O_RDWR | O_NONBLOCK));  // a writer come and gone ends it
    }
    auto read = reading.get();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->origin, "file");
}

TEST(KvmIdentityKey, NoCopyOfTheLegacyFileTextStaysInMemory) {
    // Read whole, and past the file size's bound (a read that fails part way).
    for (const std::size_t padding : {0, 5000}) {
        SCOPED_TRACE(padding);
        const test::MaskedSecret secret(600);
        {
            Fixture f;
            const auto file = f.dir.path() / "kvm" / "device-7.key";
            std::filesystem::create_directories(file.parent_path());
            ASSERT_TRUE(f.entries->inner.set("kvm/device-7", SecretText(b64(32, 9))));
            std::string text = secret.around("", std::string(padding, ' '));
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            ::close(fd);
            core::secret_store::wipe_string(text);
            ASSERT_TRUE(core::kvm::session::kvm_identity_key(f.store(), 7));
        }
        EXPECT_EQ(secret.freed_copies_in_memory(), 0u);
    }
}

TEST(KvmIdentityKey, SimultaneousFirstCallsAgreeOnOneKey) {
    Fixture f;
    const auto store = f.store();
    std::vector<std::optional<core::ctx::Key32>> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] {
            if (auto id = core::kvm::session::kvm_identity_key(store, 11)) got[i] = id->public_key;
        });
    for (auto& t : threads) t.join();
    std::set<core::ctx::Key32> keys;
    for (const auto& k : got) {
        ASSERT_TRUE(k);
        keys.insert(*k);
    }
    EXPECT_EQ(keys.size(), 1u);
}

}  // namespace
}  // namespace kvm_identity_key_test
