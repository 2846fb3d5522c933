#include <gtest/gtest.h>

#include "core/src/sync/block_hash.hpp"
#include "tests/support/ctl_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace velorn::core::kvm::ctl {
namespace dispatch_test {

using namespace std::chrono_literals;
using testing::CtlFixture;
namespace in = kvm::input;

TEST(KvmDispatch, EndDropsTheRestOfTheBatchAndMapsItsCode) {
    struct Case {
        std::uint8_t code;
        bool established;
        const char* reason;  // in the "ended" notice, none when no notice
        bool server_end;
        bool user_stopped;
    } cases[] = {
        {0, true, "user", true, true},    {1, true, "emergency", true, true},
        {2, true, "idle", true, false},   {5, true, "revoked", true, false},
        {6, true, nullptr, false, false}, {6, false, "busy", true, false},
        {9, true, "user", true, false},
    };
    for (const auto& c : cases) {
        CtlFixture f;
        f.open("a", 2, false);
        f.ctl->handle(ev::SessionOpened{[&] {
            KvmSession s = f.ctl->sessions().at("a");
            s.established = c.established;
            return s;
        }()});
        f.msgs("a", {in::End{c.code}, in::ClipResult{1, true}});
        const std::string label = std::to_string(c.code) + (c.established ? "e" : "");
        EXPECT_TRUE(f.ctl->sessions().empty()) << label;
        EXPECT_TRUE(f.events_named("kvm:clipboard").empty()) << label;
        const auto ended = f.events_named("kvm:notice");
        if (c.reason) {
            ASSERT_EQ(ended.size(), 1U) << label;
            EXPECT_EQ(ended[0].payload["reason"], c.reason) << label;
        } else {
            EXPECT_TRUE(ended.empty()) << label;
        }
        EXPECT_EQ(!f.server_ends.empty(), c.server_end) << label;
        std::lock_guard lock(f.shared->user_stops.mutex);
        EXPECT_EQ(f.shared->user_stops.table.contains(2), c.user_stopped) << label;
        if (c.user_stopped) {
            EXPECT_TRUE(f.shared->user_stops.table.at(2).peer_initiated);
        }
    }
}

TEST(KvmDispatch, PeerStatusRecordsAndSendsThePointerHomeOnlyForTheTarget) {
    CtlFixture f;
    f.place_beside({2, 4});
    f.open("a", 2, false);
    f.open("c", 4, false);
    f.ctl->handle(ev::HotkeySwitch{2});
    f.msgs("c", {in::InputState{1, 0}});
    EXPECT_TRUE(f.ctl->target());
    EXPECT_EQ(f.ctl->sessions().at("c").remote_status, 1);
    f.msgs("a", {in::InputState{0, 0}});
    EXPECT_TRUE(f.ctl->target());
    f.msgs("a", {in::InputState{4, 0}});
    EXPECT_FALSE(f.ctl->target());
    EXPECT_EQ(f.sent("a").back(), in::InputMsg(in::ReleaseAll{3}));
    EXPECT_EQ(f.events_named("kvm:notice").back().payload,
              (nlohmann::json{{"code", "remote_secure"}, {"name", "peer2"}, {"status", 4}}));
}

// A peer repeating its status in every message, thousands to a frame, and its set-up failures: the
// first few get their lines, the rest are counted and the count said once the interval has passed.
TEST(KvmDispatch, APeersRepeatedStatusesWriteAFewLines) {
    velorn::test::capture_log();
    CtlFixture f;
    f.open("flood", 2, false);
    const std::size_t before = velorn::test::logged_text().size();
    f.msgs("flood", std::vector<in::InputMsg>(2000, in::InputState{1, 0}));
    f.msgs("flood", std::vector<in::InputMsg>(500, in::InputState{7, 9}));
    EXPECT_EQ(f.ctl->sessions().at("flood").remote_status, 1);
    EXPECT_EQ(f.ctl->sessions().at("flood").end_reason, "inject_failed");
    f.clock.advance(10s);
    f.msgs("flood", {in::InputState{0, 0}});
    EXPECT_EQ(f.ctl->sessions().at("flood").remote_status, 0);
    const std::string text = velorn::test::logged_text().substr(before);
    EXPECT_EQ(velorn::test::count_in(text, "kvm: hedef durumu 1 (oturum flood)"), 5U);
    EXPECT_EQ(velorn::test::count_in(text, "kvm: hedef oturumu kuramadı"), 0U);
    EXPECT_EQ(velorn::test::count_in(text, "kvm: hedeflerin 2495 durum satırı daha yazılmadı"), 1U);
    EXPECT_EQ(velorn::test::count_in(text, "kvm: hedef durumu 0 (oturum flood)"), 1U);
}

TEST(KvmDispatch, AnEntryRefusalBlocksTheDeviceForSixtySeconds) {
    CtlFixture f;
    f.place_beside({2});
    f.open("a", 2, false);
    f.ctl->handle(ev::HotkeySwitch{2});
    f.msgs("a", {in::InputState{7, 7}});
    EXPECT_FALSE(f.ctl->target());
    EXPECT_EQ(f.sent("a").back(), in::InputMsg(in::ReleaseAll{0}));
    ASSERT_TRUE(f.ctl->permission_gate().contains(2));
    EXPECT_EQ(f.ctl->permission_gate().at(2).reason, "mac_accessibility_denied");
    EXPECT_EQ(f.ctl->enter_remote(2, in::k_side_none, 0, std::nullopt), "target_blocked");
    f.ctl->handle(ev::HotkeySwitch{2});
    EXPECT_TRUE(f.events_named("kvm:error").empty());  // never shown
    // The same refusal again while it blocks is told no more, however often the peer repeats it.
    f.msgs("a", std::vector<in::InputMsg>(500, in::InputState{7, 7}));
    EXPECT_EQ(f.events_named("kvm:notice").size(), 1U);
    f.clock.advance(60s);
    f.ctl->tick_second();
    EXPECT_FALSE(f.ctl->permission_gate().contains(2));
    EXPECT_FALSE(f.ctl->enter_remote(2, in::k_side_none, 0, std::nullopt));
}

TEST(KvmDispatch, SetUpFailuresOnlyRecordTheReason) {
    CtlFixture f;
    f.open("a", 2, false);
    for (const auto& [code, text] : std::vector<std::pair<std::uint16_t, std::string>>{
             {1, "wayland_remote_failed"}, {4, "no_emergency"}, {9, "inject_failed"}}) {
        f.msgs("a", {in::InputState{7, code}});
        EXPECT_EQ(f.ctl->sessions().at("a").end_reason, text);
    }
    EXPECT_TRUE(f.ctl->permission_gate().empty());
}

TEST(KvmDispatch, MessagesOfTheWrongRoleOrUnknownKindDoNothing) {
    CtlFixture f;
    f.open("b", 3, true);
    f.msgs("b", {in::InputState{7, 7}, in::Leave{0, 0, std::nullopt}, in::Unknown{99}, in::Key{7, 4, 1},
                 in::Rel{1, 1}});
    f.msgs("missing",
           {in::Enter{}, in::ClipOffer{1, 1, 1, {}}, in::ClipChunk{1, 0, {1}}, in::InputState{7, 7}});
    EXPECT_TRUE(f.ctl->permission_gate().empty());
    EXPECT_TRUE(f.sent("b").empty());
    EXPECT_TRUE(f.emitted.empty());
}

// ---- clipboard ----

std::array<std::uint8_t, 8> digest8(const std::string& text) {
    const auto d =
        sync::sha256_digest(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    std::array<std::uint8_t, 8> out{};
    std::copy_n(d.begin(), 8, out.begin());
    return out;
}

in::ClipChunk chunk(std::uint32_t id, std::uint32_t offset, const std::string& data) {
    return in::ClipChunk{id, offset, std::vector<std::uint8_t>(data.begin(), data.end())};
}

TEST(KvmDispatchClipboard, OffersAreWelcomeOnlyRightAfterACrossingAndWithinTheLimit) {
    struct Case {
        const char* name;
        bool crossing;
        std::uint32_t size;
        bool clipboard;
        bool permitted;
        bool accepted;
        const char* reason;  // of a kvm:clipboard event
    } cases[] = {
        {"at the limit", true, 1024, true, true, true, nullptr},
        {"one byte more", true, 1025, true, true, false, "too_large"},
        {"no crossing", false, 10, true, true, false, nullptr},
        {"clipboard off", true, 10, false, true, false, nullptr},
        {"not permitted", true, 10, true, false, false, nullptr},
    };
    for (const auto& c : cases) {
        CtlFixture f;
        f.shared->settings.clip_max_kib = 1;
        f.shared->settings.clipboard = c.clipboard;
        f.permitted = c.permitted;
        f.open("b", 3, true);
        if (c.crossing) f.msgs("b", {in::Enter{}});
        f.msgs("b", {in::ClipOffer{5, c.size, 1, {}}});
        EXPECT_EQ(f.ctl->sessions().at("b").clip_in.has_value(), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_TRUE(f.sent("b").empty()) << c.name;
        } else {
            EXPECT_EQ(f.sent("b"), (std::vector<in::InputMsg>{in::ClipResult{5, false}})) << c.name;
        }
        const auto events = f.events_named("kvm:clipboard");
        EXPECT_EQ(events.size(), c.reason ? 1U : 0U) << c.name;
        if (c.reason && !events.empty()) {
            EXPECT_EQ(events[0].payload["reason"], c.reason);
        }
    }
}

// A second offer after one crossing is refused and leaves the first one's transfer going, in both
// roles: the pointer came back from the driven peer, or the driving peer's pointer entered here.
TEST(KvmDispatchClipboard, OneCrossingWelcomesOneOfferAndAStrayOneLeavesItsTransferAlone) {
    const std::string text = "ev metni ü";
    const auto size = static_cast<std::uint32_t>(text.size());
    for (const bool driven_here : {false, true}) {
        SCOPED_TRACE(driven_here);
        CtlFixture f;
        if (driven_here) {
            f.open("b", 3, true);
            f.msgs("b", {in::Enter{}});
        } else {
            f.drive("b", 3);
            f.msgs("b", {in::Leave{0, 32768, in::Point{0, 540}}});  // the pointer comes home
            ASSERT_FALSE(f.ctl->target());
        }
        f.planes["b"].clear();
        f.msgs("b", {in::ClipOffer{1, size, 1, digest8(text)}, in::ClipOffer{2, size, 1, digest8(text)}});
        f.msgs("b", {chunk(1, 0, text)});
        EXPECT_EQ(f.sent("b"), (std::vector<in::InputMsg>{in::ClipResult{2, false}, in::ClipResult{1, true}}));
        EXPECT_EQ(f.clip_applied, (std::vector<std::string>{text}));
    }
}

// The clipboard's change count as the pointer crossed goes with the text to the clipboard, in both
// roles, not the count when the text has arrived: a copy made here in between keeps the text off.
TEST(KvmDispatchClipboard, TheTextGoesToTheClipboardWithTheCountOfItsCrossing) {
    const std::string text = "geçişin metni";
    const auto size = static_cast<std::uint32_t>(text.size());
    for (const bool driven_here : {false, true}) {
        for (const auto at_crossing : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{7}}) {
            SCOPED_TRACE(::testing::Message() << driven_here << " " << at_crossing.value_or(0));
            CtlFixture f;
            // The count as the session began is not the crossing's.
            f.clipboard_changes = 3;
            if (driven_here) {
                f.open("b", 3, true);
                f.clipboard_changes = at_crossing;
                f.msgs("b", {in::Enter{}});
            } else {
                f.drive("b", 3);
                f.clipboard_changes = at_crossing;
                f.msgs("b", {in::Leave{0, 32768, in::Point{0, 540}}});
                ASSERT_FALSE(f.ctl->target());
            }
            f.clipboard_changes = at_crossing ? std::optional<std::uint64_t>(*at_crossing + 2) : std::nullopt;
            f.msgs("b", {in::ClipOffer{1, size, 1, digest8(text)}, chunk(1, 0, text)});
            EXPECT_EQ(f.clip_applied, (std::vector<std::string>{text}));
            EXPECT_EQ(f.clip_applied_since, (std::vector<std::optional<std::uint64_t>>{at_crossing}));
        }
    }
}

TEST(KvmDispatchClipboard, BrokenStreamsAreCorruptAndNeverReachTheClipboard) {
    const std::string text = "grüße";
    struct Case {
        const char* name;
        std::vector<in::InputMsg> chunks;
        std::optional<bool> result;  // the ClipResult sent, none while waiting
    } cases[] = {
        {"whole", {chunk(1, 0, text)}, true},
        {"two parts", {chunk(1, 0, text.substr(0, 3)), chunk(1, 3, text.substr(3))}, true},
        {"other id ignored", {chunk(2, 0, "xx"), chunk(1, 0, text)}, true},
        {"offset skips ahead", {chunk(1, 1, text.substr(1))}, false},
        {"overflow", {chunk(1, 0, text + "!")}, false},
        {"digest differs", {chunk(1, 0, "grüßE")}, false},
        {"cut inside a character", {chunk(1, 0, text.substr(0, 3))}, std::nullopt},
    };
    for (const auto& c : cases) {
        CtlFixture f;
        f.open("b", 3, true);
        f.msgs("b",
               {in::Enter{}, in::ClipOffer{1, static_cast<std::uint32_t>(text.size()), 1, digest8(text)}});
        f.msgs("b", c.chunks);
        if (!c.result) {
            EXPECT_TRUE(f.sent("b").empty()) << c.name;
            continue;
        }
        EXPECT_EQ(f.sent("b"), (std::vector<in::InputMsg>{in::ClipResult{1, *c.result}})) << c.name;
        EXPECT_FALSE(f.ctl->sessions().at("b").clip_in) << c.name;
        if (*c.result) {
            EXPECT_EQ(f.clip_applied, (std::vector<std::string>{text})) << c.name;
            EXPECT_TRUE(f.ctl->sessions().at("b").clip_in_digest) << c.name;
        } else {
            EXPECT_TRUE(f.clip_applied.empty()) << c.name;
            EXPECT_EQ(f.events_named("kvm:clipboard").back().payload,
                      (nlohmann::json{{"direction", "in"}, {"ok", false}, {"reason", "corrupt"}}))
                << c.name;
        }
    }
}

// A grant taken back or the switch turned off while a text arrives ends its transfer at the next chunk:
// the peer hears a refusal, nothing reaches the clipboard, and the rest of the text is dropped.
TEST(KvmDispatchClipboard, AGrantTakenBackMidTransferKeepsTheTextOffTheClipboard) {
    const std::string text = "ilk yarı, ikinci yarı";
    const auto size = static_cast<std::uint32_t>(text.size());
    struct Case {
        const char* name;
        bool permitted;  // after the first half
        bool clipboard;
    } cases[] = {
        {"grant taken back", false, true},
        {"switch turned off", true, false},
    };
    for (const auto& c : cases) {
        CtlFixture f;
        f.open("b", 3, true);
        f.msgs("b", {in::Enter{}, in::ClipOffer{1, size, 1, digest8(text)}, chunk(1, 0, text.substr(0, 8))});
        ASSERT_TRUE(f.sent("b").empty()) << c.name;
        f.permitted = c.permitted;
        f.shared->settings.clipboard = c.clipboard;
        f.msgs("b", {chunk(1, 8, text.substr(8))});
        EXPECT_EQ(f.sent("b"), (std::vector<in::InputMsg>{in::ClipResult{1, false}})) << c.name;
        EXPECT_TRUE(f.clip_applied.empty()) << c.name;
        EXPECT_FALSE(f.ctl->sessions().at("b").clip_in) << c.name;
        EXPECT_FALSE(f.ctl->sessions().at("b").clip_in_digest) << c.name;
        // A chunk that comes after the refusal belongs to no transfer.
        f.msgs("b", {chunk(1, 0, text)});
        EXPECT_EQ(f.sent("b"), (std::vector<in::InputMsg>{in::ClipResult{1, false}})) << c.name;
        EXPECT_TRUE(f.clip_applied.empty()) << c.name;
    }
}

TEST(KvmDispatchClipboard, InvalidUtf8WithAMatchingDigestIsCorrupt) {
    CtlFixture f;
    f.open("b", 3, true);
    const std::string bad = "a\xC3";
    f.msgs("b", {in::Enter{}, in::ClipOffer{1, 2, 1, digest8(bad)}, chunk(1, 0, bad)});
    EXPECT_EQ(f.sent("b"), (std::vector<in::InputMsg>{in::ClipResult{1, false}}));
    EXPECT_TRUE(f.clip_applied.empty());
}

// Copied files go to a peer over the link at every hand-over (the file channel holds their grant);
// text only once the switch, permission and Secure Area checks pass.
TEST(KvmDispatchClipboard, HandOverOffersFilesOverTheLinkAndTextOnlyWhenEveryCheckPasses) {
    struct Case {
        const char* name;
        bool clipboard, permitted, secure, link;
        bool sent;
        bool files;
        const char* reason;
    } cases[] = {
        {"all pass over link", true, true, false, true, true, true, nullptr},
        {"relay: text only", true, true, false, false, true, false, nullptr},
        {"clipboard off", false, true, false, true, false, true, nullptr},
        {"not permitted", true, false, false, true, false, true, nullptr},
        {"secure area open", true, true, true, true, false, true, "secure_session"},
        {"relay, clipboard off: nothing", false, true, false, false, false, false, nullptr},
    };
    for (const auto& c : cases) {
        CtlFixture f;
        f.shared->settings.clipboard = c.clipboard;
        f.permitted = c.permitted;
        f.secure_unlocked = c.secure;
        f.open("b", 3, true);
        f.ctl->handle(ev::SessionOpened{[&] {
            KvmSession s = f.ctl->sessions().at("b");
            s.link = c.link;
            return s;
        }()});
        f.msgs("b", {in::ReleaseAll{1}});  // the emergency reason hands nothing over
        EXPECT_TRUE(f.clip_sends.empty()) << c.name;
        EXPECT_TRUE(f.files_offered.empty()) << c.name;
        f.msgs("b", {in::ReleaseAll{0}});
        EXPECT_EQ(f.clip_sends.size(), c.sent ? 1U : 0U) << c.name;
        EXPECT_EQ(f.files_offered.size(), c.files ? 1U : 0U) << c.name;
        if (c.reason) {
            EXPECT_EQ(f.events_named("kvm:clipboard").back().payload["reason"], c.reason) << c.name;
        }
    }
}

// The page hears of the peer's answer to this side's last offer, once; results for other ids, or
// repeated, are the peer's noise.
TEST(KvmDispatchClipboard, OnlyTheAnswerToTheLastOfferReachesThePageAndOnce) {
    CtlFixture f;
    f.shared->settings.clipboard = true;
    f.permitted = true;
    f.open("b", 3, true);
    f.msgs("b", {in::ClipResult{0, true}, in::ClipResult{1, true}});
    EXPECT_TRUE(f.events_named("kvm:clipboard").empty());
    f.msgs("b", {in::ReleaseAll{0}});  // the hand-over offers id 1
    ASSERT_EQ(f.clip_sends.size(), 1U);
    ASSERT_EQ(f.clip_sends[0].offer_id, 1U);
    f.msgs("b", {in::ClipResult{2, true}, in::ClipResult{1, false}, in::ClipResult{1, true}});
    f.msgs("b", std::vector<in::InputMsg>(500, in::ClipResult{1, true}));
    const auto results = f.events_named("kvm:clipboard");
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0].payload, (nlohmann::json{{"direction", "out"}, {"ok", false}}));
}

TEST(KvmDispatchClipboard, TheSentTextsDigestComesBackAsASignal) {
    CtlFixture f;
    f.open("b", 3, true);
    const std::string sha(64, 'a');
    f.ctl->handle(ev::ServerSignal{"__clip_sent", {{"sid", "b"}, {"sha", sha}}});
    ASSERT_TRUE(f.ctl->sessions().at("b").clip_in_digest);
    EXPECT_EQ((*f.ctl->sessions().at("b").clip_in_digest)[31], 0xAA);
    f.ctl->handle(ev::ServerSignal{"__clip_sent", {{"sid", "b"}, {"sha", std::string(63, 'b') + "z"}}});
    EXPECT_EQ((*f.ctl->sessions().at("b").clip_in_digest)[31], 0xAA);
}

TEST(KvmDispatch, ConnectFailureNoticesKeyChangeOnce) {
    CtlFixture f;
    f.ctl->handle(ev::ConnectFailed{"pc", "key_changed", 5});
    f.ctl->handle(ev::ConnectFailed{"pc", "key_changed", 5});
    EXPECT_EQ(f.events_named("kvm:rejected").size(), 2U);
    EXPECT_EQ(f.events_named("kvm:notice").size(), 1U);
    EXPECT_EQ(f.audits.size(), 2U);
}

TEST(KvmDispatch, ShutdownEndsEverySessionAndStopsTheCapture) {
    CtlFixture f;
    f.open("a", 2, false);
    f.open("b", 3, true);
    EXPECT_FALSE(f.ctl->handle(ev::Shutdown{}));
    EXPECT_TRUE(f.ctl->sessions().empty());
    EXPECT_EQ(f.capture->calls.back(), "stop");
    ASSERT_EQ(f.server_ends.size(), 2U);
    EXPECT_EQ(f.server_ends[0].second, "shutdown");
}

}  // namespace dispatch_test
}  // namespace velorn::core::kvm::ctl
