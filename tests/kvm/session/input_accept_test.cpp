// The input channel a peer opens over its link session: the key the session authenticated decides
// (whatever fingerprint text the peer sends), the name comes from the cached device list, and the
// emergency watcher must start. A test double stands in for the input side's watcher only.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>

#include "core/src/grants/store.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/kvm/session/audit_log.hpp"
#include "core/src/kvm/session/input_accept.hpp"
#include "core/src/sync/block_hash.hpp"
#include "tests/support/grant_record.hpp"
#include "tests/support/temp_home.hpp"

namespace kvm_input_accept_test {
namespace {

using namespace velorn::core;
using grants::GrantFeature;
using nlohmann::json;

ctx::Key32 key_of(std::uint8_t b) {
    ctx::Key32 k{};
    k.fill(b);
    return k;
}

struct Watch final : kvm::session::EmergencyWatch {
    void stop() override {}
};

grants::Grant grant_for(std::int64_t id, const ctx::Key32& key, grants::FeatureSet features) {
    return velorn::test::grant_record(id, key, features, 1);
}

TEST(KvmInputAccept, TheSessionKeyDecides) {
    velorn::test::TempDir dir;
    const ctx::Key32 pinned = key_of(5);
    grants::GrantsStore store{dir.path(),
                              grants::GrantsFile{{grant_for(5, pinned, {GrantFeature::Input}),
                                                  grant_for(6, key_of(6), {GrantFeature::Screen})},
                                                 {}},
                              {}};
    const std::vector<json> cache = {
        {{"deviceId", 5}, {"name", ""}, {"platform", "linux"}},
        {{"deviceId", 6}, {"name", 66}},
        "not an entry",
    };
    const std::string pinned_code = grants::kvm_key_fingerprint(pinned);
    const std::string other_code = grants::kvm_key_fingerprint(key_of(9));
    const struct {
        const char* name;
        std::int64_t device;
        ctx::Key32 session_key;
        std::string fingerprint;  // what the peer sent
        std::string watch_error;  // what the watch start answers; "" : it starts
        bool capture_running;
        std::string code;  // "" : accepted
        std::string name_seen;
        std::string platform_seen;
        std::optional<std::string> held = {};  // the controller's admission answer
    } cases[] = {
        {"Granted", 5, pinned, pinned_code, "", false, "", "", "linux"},
        {"GrantedWhateverTheText", 5, pinned, "garbage", "", false, "", "", "linux"},
        {"GrantedEmptyText", 5, pinned, "", "", true, "", "", "linux"},
        {"TextOfThePinnedKeyButAnotherSessionKey", 5, key_of(9), pinned_code, "", false, "key_changed", "", "linux"},
        {"HexOfThePinnedKeyButAnotherSessionKey", 5, key_of(9), sync::sha256_hex(pinned), "", false, "key_changed", "", "linux"},
        {"AnotherKeyItsOwnText", 5, key_of(9), other_code, "", false, "key_changed", "", "linux"},
        {"NoInputFeature", 6, key_of(6), "", "", false, "not_granted", "Peer", "p"},
        {"NoGrantNotCached", 7, key_of(7), "", "", false, "not_granted", "Peer", "p"},
        {"WatcherFails", 5, pinned, "", "hook_dead", false, "no_emergency", "", "linux"},
        {"CaptureHeldByAnotherDevice", 5, pinned, "", "busy", false, "busy", "", "linux"},
        {"ControllerBusy", 5, pinned, "", "", false, "busy", "", "linux", "busy"},
        {"StoppedMomentsAgo", 5, pinned, "", "", false, "stopped", "", "linux", "stopped"},
        {"NoGrantWhileTheControllerWouldAdmit", 7, key_of(7), "", "", false, "not_granted", "Peer", "p", "busy"},
        {"AnotherKeyWhileTheControllerWouldAdmit", 5, key_of(9), "", "", false, "key_changed", "", "linux", "busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path() / "kvm_audit.jsonl");
        std::vector<std::pair<std::string, json>> events;
        auto watch = std::make_shared<Watch>();
        kvm::session::ControlRequestEnv env;
        env.grant_check = [&](std::int64_t id, const ctx::Key32& key) {
            return grants::grant_allows(&store, id, key, GrantFeature::Input);
        };
        int admissions = 0;
        env.busy_check = [&](std::int64_t) {
            ++admissions;
            return c.held;
        };
        env.emergency_watch_start = [&]() -> std::expected<std::shared_ptr<kvm::session::EmergencyWatch>, std::string> {
            if (!c.watch_error.empty()) return std::unexpected(c.watch_error);
            if (c.capture_running) return nullptr;
            return watch;
        };
        env.audit_dir = dir.path();
        env.emit = [&](std::string_view name, const nlohmann::ordered_json& payload) {
            events.emplace_back(std::string(name), json::parse(payload.dump()));
        };
        auto got = kvm::session::kvm_accept_input(env, kvm::session::InputRequest{"Peer", "p", c.fingerprint, c.device}, c.session_key, cache);
        const auto rows = kvm::session::kvm_audit_latest(dir.path(), std::nullopt);
        // Only a peer whose grant holds reaches the admission, which makes the running session give way.
        const bool granted =
            c.code.empty() || (c.held && c.code == *c.held) || c.code == "no_emergency" || c.watch_error == "busy";
        EXPECT_EQ(admissions, granted ? 1 : 0);
        if (c.code.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->device_id, c.device);
            EXPECT_EQ(got->name, c.name_seen);
            EXPECT_EQ(got->platform, c.platform_seen);
            EXPECT_EQ(got->key, pinned);
            EXPECT_EQ(got->watcher != nullptr, !c.capture_running);
            EXPECT_TRUE(rows.empty());
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.code);
        if (c.held && c.code == *c.held) {
            // The controller's answer: neither row nor notice here.
            EXPECT_TRUE(rows.empty());
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].event, "reject");
        EXPECT_EQ(rows[0].reason, c.code);
        EXPECT_EQ(rows[0].name, c.name_seen);
        ASSERT_EQ(events.size(), 1u);
        if (c.code == "no_emergency") {
            EXPECT_EQ(events[0].first, "kvm:error");
            EXPECT_EQ(events[0].second, (json{{"code", "no_emergency"}, {"message", c.name_seen}}));
        } else {
            EXPECT_EQ(events[0].first, "kvm:notice");
            EXPECT_EQ(events[0].second, (json{{"code", "incoming_refused"}, {"deviceId", c.device},
                                              {"name", c.name_seen}, {"reason", c.code}}));
        }
    }
}

}  // namespace
}  // namespace kvm_input_accept_test
