#include "app/src/auth_token/session_token.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velorn::app::auth_token {
namespace {

using core::secret_store::MemorySecretEntries;
using core::secret_store::SecretEntries;
using core::secret_store::SecretText;

// A secret file that cannot be read or written.
class BrokenEntries final : public SecretEntries {
public:
    Result<std::optional<SecretText>> get(std::string_view) override { return fail("io", "damaged"); }
    Result<> set(std::string_view, const SecretText&) override { return fail("io", "read-only"); }
    Result<> remove(std::string_view) override { return fail("io", "read-only"); }
};

std::string json_of(const AuthTokenState& s) {
    const auto text = auth_token_state_to_json(s).dump();
    return std::string(text.data(), text.size());
}

TEST(SessionToken, AStoredTokenReadsBackAndClears) {
    SessionTokenStore store(std::make_shared<MemorySecretEntries>());
    EXPECT_EQ(json_of(store.read()), R"({"available":true,"token":null,"pending":false})");
    EXPECT_EQ(store.store(SecretText("tok-1")), "stored");
    EXPECT_EQ(json_of(store.read()), R"({"available":true,"token":"tok-1","pending":false})");
    EXPECT_TRUE(store.remove());
    EXPECT_TRUE(store.remove());  // already gone
    EXPECT_EQ(json_of(store.read()), R"({"available":true,"token":null,"pending":false})");
}

TEST(SessionToken, AnEmptyEntryCountsAsNoToken) {
    auto entries = std::make_shared<MemorySecretEntries>();
    ASSERT_TRUE(entries->set(k_token_entry, SecretText("")));
    EXPECT_EQ(json_of(SessionTokenStore(entries).read()), R"({"available":true,"token":null,"pending":false})");
}

TEST(SessionToken, AnUnusableStoreIsReportedAsSuch) {
    for (auto entries : {std::shared_ptr<SecretEntries>(std::make_shared<BrokenEntries>()), std::shared_ptr<SecretEntries>()}) {
        SessionTokenStore store(entries);
        EXPECT_EQ(json_of(store.read()), R"({"available":false,"token":null,"pending":false})");
        EXPECT_EQ(store.store(SecretText("tok")), "unavailable");
        EXPECT_FALSE(store.remove());
    }
}

TEST(SecretTextWiping, MovedFromTextIsEmpty) {
    SecretText a("secret");
    SecretText b(std::move(a));
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the wipe is what is tested
    EXPECT_EQ(b.view(), "secret");
    std::string s = "abc";
    core::secret_store::wipe_string(s);
    EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace velorn::app::auth_token
