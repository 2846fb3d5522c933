// The grants message over link sessions: the control listener, the once-per-session send and the
// on-demand sender. The control listener works on the process-wide store (one process per case).

#include "core/src/grants/link.hpp"
#include "core/src/grants/hooks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "core/src/ctx/runtime.hpp"
#include "core/src/grants/msg.hpp"
#include "core/src/grants/store.hpp"
#include "core/src/grants/key_forms.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/fake_link.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace velorn;
using namespace velorn::core::grants;
using core::link::session::LinkRecord;
using core::link::session::LinkState;
using LinkPeer = core::link::session::PeerRecord;
using core::link::session::SessionState;
using core::link::session::SessionStatus;
using nlohmann::json;

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

SessionStatus status(std::int64_t device, std::string session, SessionState state) {
    return {std::move(session), {}, device, static_cast<std::uint8_t>(state), 255, std::nullopt};
}

std::shared_ptr<GrantsStore> store_with_grant_to(std::int64_t device, const std::filesystem::path& folder) {
    GrantsFile g;
    Grant grant;
    grant.grantee = device;
    grant.grantee_pk = key_text(Key32{});
    grant.grantee_fp16 = key_fp16(Key32{});
    grant.features = {GrantFeature::Screen};
    grant.version = 4;
    g.mine.push_back(grant);
    return std::make_shared<GrantsStore>(folder, g, UsageMap{});
}

// The grants messages the link got, as JSON.
std::vector<json> grants_sent(const test::FakeLink& link) {
    std::vector<json> out;
    for (const auto& batch : link.sent)
        for (const auto& r : batch)
            if (r.kind == k_record_grants) out.push_back(json::parse(r.payload));
    return out;
}

// A pacing gap no test outlasts, for the case's time.
struct LongGap {
    LongGap() { grants_peer_gap_set(std::chrono::hours(1)); }
    ~LongGap() { grants_peer_gap_set(std::chrono::seconds(1)); }
};

TEST(GrantsLink, PeerMessagesAreAppliedOthersDropped) {
    test::TempDir dir;
    ASSERT_TRUE(grants_store_set(std::make_shared<GrantsStore>(dir.path(), GrantsFile{}, UsageMap{})));
    const std::string msg = R"({"k":"grants","version":3,"features":["screen"],"fp":"00","ports":[]})";
    grants_control_listener(5, LinkRecord{0x86, bytes(msg)});             // another record kind
    grants_control_listener(5, LinkRecord{k_record_grants, bytes("{")});  // not a grants message
    EXPECT_TRUE(grants_store()->grants_copy().to_me.empty());
    grants_control_listener(5, LinkRecord{k_record_grants, bytes(msg)});
    auto to_me = grants_store()->grants_copy().to_me;
    ASSERT_EQ(to_me.size(), 1u);
    EXPECT_EQ(to_me[0].granter, 5);
    EXPECT_TRUE(to_me[0].features.has(GrantFeature::Screen));
}

// A peer flipping its grants to this device again and again: the first message applies at once, the
// ones that follow within the gap wait and only the latest of them applies, so the flood costs a
// change (a file write, a "grants:changed") a gap rather than one a message.
TEST(GrantsLink, APeerFloodOfGrantsMessagesAppliesOnlyTheLatestEachGap) {
    test::TempDir dir;
    ASSERT_TRUE(grants_store_set(std::make_shared<GrantsStore>(dir.path(), GrantsFile{}, UsageMap{})));
    std::atomic<int> changes{0};
    auto listening = add_grants_change_listener(
        std::make_shared<const GrantsChangeListener>([&](std::int64_t device) { if (device == 5) ++changes; }));
    const std::string screen = R"({"k":"grants","version":3,"features":["screen"],"fp":"00","ports":[]})";
    const std::string clip = R"({"k":"grants","version":3,"features":["clipboard"],"fp":"00","ports":[]})";
    grants_control_listener(5, LinkRecord{k_record_grants, bytes(screen)});
    EXPECT_EQ(changes.load(), 1) << "the first applies at once";
    constexpr int k_flips = 400;
    for (int i = 0; i < k_flips; ++i) grants_control_listener(5, LinkRecord{k_record_grants, bytes(i % 2 ? clip : screen)});
    EXPECT_LT(changes.load(), 10);
    // The last message (clipboard) is what stands once the gap is over.
    ASSERT_TRUE(test::core_task::eventually([&] {
        auto to_me = grants_store()->grants_copy().to_me;
        return changes.load() >= 2 && to_me.size() == 1 && to_me[0].features.has(GrantFeature::Clipboard) &&
               !to_me[0].features.has(GrantFeature::Screen);
    }));
    EXPECT_LT(changes.load(), 10);
}

// A message held back for the gap belongs to its session: when the session ends it is not applied.
TEST(GrantsLink, AHeldMessageEndsWithItsSession) {
    test::TempDir dir;
    ASSERT_TRUE(grants_store_set(std::make_shared<GrantsStore>(dir.path(), GrantsFile{}, UsageMap{})));
    LongGap gap;  // the second message is held however long the first took
    GrantsSessionListener listener(std::make_shared<LinkState>());
    const std::string screen = R"({"k":"grants","version":3,"features":["screen"],"fp":"00","ports":[]})";
    const std::string clip = R"({"k":"grants","version":3,"features":["clipboard"],"fp":"00","ports":[]})";
    grants_control_listener(11, LinkRecord{k_record_grants, bytes(screen)});
    grants_control_listener(11, LinkRecord{k_record_grants, bytes(clip)});
    ASSERT_TRUE(grants_peer_message_held(11));
    listener(status(11, "s1", SessionState::Closed));
    EXPECT_FALSE(grants_peer_message_held(11));
}

// The old session's end, coming after its successor began, keeps a message held from the new one
// (the peer sends its grants once a session); the new session's end drops it.
TEST(GrantsLink, AHeldMessageOutlivesTheSessionItsSessionReplaced) {
    test::TempDir dir;
    ASSERT_TRUE(grants_store_set(std::make_shared<GrantsStore>(dir.path(), GrantsFile{}, UsageMap{})));
    LongGap gap;
    auto registry = std::make_shared<LinkState>();
    GrantsSessionListener listener(registry);
    const std::string screen = R"({"k":"grants","version":3,"features":["screen"],"fp":"00","ports":[]})";
    const std::string clip = R"({"k":"grants","version":3,"features":["clipboard"],"fp":"00","ports":[]})";
    listener(status(13, "s1", SessionState::Ready));
    grants_control_listener(13, LinkRecord{k_record_grants, bytes(screen)});
    registry->insert_live(13, std::make_shared<test::FakeLink>(LinkPeer{"p", "linux", "", 13}));
    listener(status(13, "s2", SessionState::Ready));
    grants_control_listener(13, LinkRecord{k_record_grants, bytes(clip)});
    ASSERT_TRUE(grants_peer_message_held(13));
    listener(status(13, "s1", SessionState::Closed));
    EXPECT_TRUE(grants_peer_message_held(13));
    listener(status(13, "s2", SessionState::Closed));
    EXPECT_FALSE(grants_peer_message_held(13));
}

// A held message whose delayed apply cannot start (its runtime stopped) is let go, so the device's
// later messages are still applied.
TEST(GrantsLink, AMessageHeldOnAStoppedRuntimeDoesNotHoldUpTheNext) {
    test::TempDir dir;
    ASSERT_TRUE(grants_store_set(std::make_shared<GrantsStore>(dir.path(), GrantsFile{}, UsageMap{})));
    const std::string screen = R"({"k":"grants","version":3,"features":["screen"],"fp":"00","ports":[]})";
    const std::string clip = R"({"k":"grants","version":3,"features":["clipboard"],"fp":"00","ports":[]})";
    std::string error;
    auto stopped = core::ctx::Runtime::start({.thread_name = "grants-stopped", .workers = 1}, &error);
    ASSERT_TRUE(stopped) << error;
    const auto handle = stopped->handle();
    stopped.reset();
    {
        auto entered = handle.enter();
        grants_control_listener(12, LinkRecord{k_record_grants, bytes(screen)});
        grants_control_listener(12, LinkRecord{k_record_grants, bytes(screen)});
    }
    grants_control_listener(12, LinkRecord{k_record_grants, bytes(clip)});
    EXPECT_TRUE(test::core_task::eventually([&] {
        auto to_me = grants_store()->grants_copy().to_me;
        return to_me.size() == 1 && to_me[0].features.has(GrantFeature::Clipboard);
    }));
}

TEST(GrantsLink, SendsOncePerSession) {
    test::TempDir dir;
    ASSERT_TRUE(grants_store_set(store_with_grant_to(6, dir.path())));
    auto registry = std::make_shared<LinkState>();
    GrantsSessionListener listener(registry);
    auto link = std::make_shared<test::FakeLink>(LinkPeer{"p", "linux", "", 6});

    listener(status(6, "s1", SessionState::Ready));  // no live link yet: recorded, nothing sent
    registry->insert_live(6, link);
    listener(status(6, "s1", SessionState::Ready));
    EXPECT_TRUE(link->sent.empty());

    listener(status(6, "s2", SessionState::Dtls));
    listener(status(6, "s2", SessionState::Ready));
    listener(status(6, "s2", SessionState::WsFallback));  // relay fall-back of the same session
    listener(status(6, "s2", SessionState::Ready));
    auto sent = grants_sent(*link);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["version"], 4);
    EXPECT_EQ(sent[0]["features"], json::array({"screen"}));

    listener(status(6, "s2", SessionState::Closed));  // a recurring id after a close sends again
    listener(status(6, "s2", SessionState::WsFallback));
    EXPECT_EQ(grants_sent(*link).size(), 2u);

    // A peer without a grant is told it holds nothing.
    auto other = std::make_shared<test::FakeLink>(LinkPeer{"q", "linux", "", 9});
    registry->insert_live(9, other);
    listener(status(9, "s3", SessionState::Ready));
    EXPECT_EQ(grants_sent(*other).at(0)["version"], 0);
}

TEST(GrantsLink, SenderNeedsAUsableSession) {
    LinkState registry;
    const auto msg = bytes("m");
    EXPECT_FALSE(grants_link_sender(registry, 6, msg));  // no link
    auto link = std::make_shared<test::FakeLink>(LinkPeer{"p", "linux", "", 6}, SessionState::NoiseCtl);
    registry.insert_live(6, link);
    EXPECT_FALSE(grants_link_sender(registry, 6, msg));
    EXPECT_TRUE(link->sent.empty());
    link->set_state(SessionState::WsFallback);
    EXPECT_TRUE(grants_link_sender(registry, 6, msg));
    ASSERT_EQ(link->sent.size(), 1u);
    EXPECT_EQ(link->sent[0][0].kind, k_record_grants);
    EXPECT_EQ(link->sent[0][0].payload, msg);
    link->fail_sends = true;
    EXPECT_FALSE(grants_link_sender(registry, 6, msg));
}

}  // namespace
