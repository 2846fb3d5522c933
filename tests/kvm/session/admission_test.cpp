// Who may take this device's keyboard and mouse: the grant check against the key the link session
// authenticated, the fingerprint spellings of the service's control request, and the busy check.

#include <gtest/gtest.h>

#include "core/src/grants/key_forms.hpp"
#include "core/src/kvm/session/admission.hpp"
#include "core/src/sync/block_hash.hpp"
#include "tests/support/grant_record.hpp"
#include "tests/support/temp_home.hpp"

namespace kvm_admission_test {
namespace {

using namespace velorn::core;
using grants::GrantCheck;
using grants::GrantFeature;

ctx::Key32 key_with(std::uint8_t b) {
    ctx::Key32 k{};
    k.fill(b);
    return k;
}

grants::Grant grant_of(std::int64_t id, const ctx::Key32& key, grants::FeatureSet features) {
    return velorn::test::grant_record(id, key, features, 3);
}

class KvmAdmission : public ::testing::Test {
protected:
    velorn::test::TempDir dir;
    ctx::Key32 key = key_with(3);
    grants::Grant unreadable = [this] {
        auto g = grant_of(4, key, {GrantFeature::Input});
        g.grantee_pk = "not a key";
        return g;
    }();
    grants::GrantsStore store{dir.path(),
                              grants::GrantsFile{{grant_of(2, key, {GrantFeature::Input}),
                                                  grant_of(3, key, {GrantFeature::Screen}), unreadable},
                                                 {}},
                              {}};
};

// The key the session authenticated decides; a text the peer could send plays no part.
TEST_F(KvmAdmission, SessionKeyDecides) {
    const struct {
        std::int64_t device;
        ctx::Key32 session_key;
        GrantCheck expected;
    } cases[] = {
        {2, key, GrantCheck::Allowed},
        {2, key_with(9), GrantCheck::KeyChanged},
        {3, key, GrantCheck::NotGranted},  // no input feature
        {4, key, GrantCheck::NotGranted},  // no readable pinned key
        {5, key, GrantCheck::NotGranted},  // no grant
    };
    for (const auto& c : cases) {
        const auto r = kvm::session::kvm_input_grant_check(&store, c.device, c.session_key);
        EXPECT_EQ(r.check, c.expected) << c.device;
        // The pinned key comes back whenever the key matched and the grant's features decided.
        EXPECT_EQ(r.key.has_value(), c.device == 2 && c.session_key == key ? true : c.device == 3) << c.device;
    }
    EXPECT_EQ(kvm::session::kvm_input_grant_check(nullptr, 2, key).check, GrantCheck::NotGranted);
    EXPECT_EQ(grants::grant_refusal_word(GrantCheck::NotGranted), "not_granted");
    EXPECT_EQ(grants::grant_refusal_word(GrantCheck::KeyChanged), "key_changed");
}

TEST_F(KvmAdmission, FingerprintSpellings) {
    const std::string code = grants::kvm_key_fingerprint(key);  // "dddd dddd dddd"
    std::string dashed = code;
    for (char& c : dashed)
        if (c == ' ') c = '-';
    const std::string hex = sync::sha256_hex(key);
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string joined = code;
    std::erase(joined, ' ');
    const struct {
        std::string presented;
        GrantCheck expected;
    } cases[] = {
        {code, GrantCheck::Allowed},
        {dashed, GrantCheck::Allowed},
        {joined, GrantCheck::Allowed},
        {" " + code + "\n", GrantCheck::Allowed},
        {hex, GrantCheck::Allowed},
        {upper, GrantCheck::Allowed},
        {"  " + upper + "\t", GrantCheck::Allowed},
        {"- - -", GrantCheck::KeyChanged},
        {"", GrantCheck::KeyChanged},
        {code.substr(0, 9), GrantCheck::KeyChanged},
        {hex.substr(0, 63), GrantCheck::KeyChanged},
        {hex.substr(0, 32) + "-" + hex.substr(32), GrantCheck::KeyChanged},
        {grants::kvm_key_fingerprint(key_with(4)), GrantCheck::KeyChanged},
        {grants::key_fp16(key), GrantCheck::KeyChanged},
    };
    for (const auto& c : cases) EXPECT_EQ(kvm::session::kvm_input_grant_check_text(&store, 2, c.presented).check, c.expected) << c.presented;
    // No grant: not granted whatever is presented.
    EXPECT_EQ(kvm::session::kvm_input_grant_check_text(&store, 5, code).check, GrantCheck::NotGranted);
    EXPECT_EQ(kvm::session::kvm_input_grant_check_text(&store, 4, "- -").check, GrantCheck::NotGranted);
    EXPECT_EQ(kvm::session::kvm_fingerprint_normalize("Ab-1 2_ç"), "Ab12");
}

// Clipboard text with a KVM session's peer: the grant this device gave, by the key the session proved,
// when the peer drives here; the peer's grant to this device and the user's clipboard switch for that
// peer when this device drives there.
TEST(KvmClipboardPermission, TheGrantOfTheDirectionAndTheUsersSwitchDecide) {
    velorn::test::TempDir dir;
    const ctx::Key32 key = key_with(3);
    auto to_me = [](std::int64_t granter, grants::FeatureSet features) {
        return grants::ToMe{granter, "peer", features, {}, 3, "", "peer", {}};
    };
    grants::UsageMap usage;
    usage[grants::usage_key(7)].clipboard = false;
    grants::GrantsStore store{dir.path(),
                              grants::GrantsFile{{grant_of(2, key, {GrantFeature::Clipboard}),
                                                  grant_of(3, key, {GrantFeature::Input}),
                                                  grant_of(7, key, {GrantFeature::Clipboard})},
                                                 {to_me(6, {GrantFeature::Clipboard}), to_me(7, {GrantFeature::Clipboard}),
                                                  to_me(8, {GrantFeature::Input})}},
                              usage};
    grants::DeviceDirectory directory;
    const struct {
        const char* name;
        std::int64_t device;
        std::optional<ctx::Key32> session_key;
        bool controlled;
        bool expected;
    } cases[] = {
        {"driven here, granted", 2, key, true, true},
        {"driven here, another key", 2, key_with(9), true, false},
        {"driven here, no key proved", 2, std::nullopt, true, false},
        {"driven here, input only", 3, key, true, false},
        {"driven here, only the peer's grant to this device", 6, key, true, false},
        {"driving there, granted", 6, std::nullopt, false, true},
        {"driving there, switch off", 7, std::nullopt, false, false},
        {"driving there, input only", 8, std::nullopt, false, false},
        {"driving there, only this device's grant", 2, key, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kvm::session::kvm_clipboard_permitted(&store, directory, c.device, c.session_key, c.controlled),
                  c.expected)
            << c.name;
    EXPECT_FALSE(kvm::session::kvm_clipboard_permitted(nullptr, directory, 6, std::nullopt, false));
}

TEST(KvmBusyCheck, StopsAndPeerStates) {
    using namespace std::chrono_literals;
    const auto now = std::chrono::steady_clock::time_point(1000s);
    const struct {
        std::optional<kvm::session::StopEntry> stop;
        std::int64_t self, peer;
        int state;
        std::optional<std::string> expected;
    } cases[] = {
        {kvm::session::StopEntry{now - 3900ms}, 0, 5, 0, "stopped"},
        {kvm::session::StopEntry{now - 4s}, 0, 5, 0, std::nullopt},
        {kvm::session::StopEntry{now + 1s}, 0, 5, 0, "stopped"},
        {kvm::session::StopEntry{now - 1s, true}, 0, 5, 0, std::nullopt},
        {std::nullopt, 5, 5, 1, std::nullopt},
        {std::nullopt, 4, 5, 1, "busy"},
        {std::nullopt, 0, 5, 1, "busy"},
        {std::nullopt, 9, 5, 2, "busy"},
        {std::nullopt, -9, -5, 0, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kvm::session::kvm_input_busy_check(c.stop, now, c.self, c.peer, c.state), c.expected)
            << c.self << " " << c.peer << " " << c.state;
}

}  // namespace
}  // namespace kvm_admission_test
