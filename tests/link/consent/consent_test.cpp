// The consent gate, its ledger and revocation, with a stand-in link in the session registry. The
// ledger, the grants store and the application environment are process-wide: ctest runs each case in
// its own process.

#include <algorithm>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/src/lib/app_dirs.hpp"
#include "app/src/link/app_env.hpp"
#include "core/src/grants/mutations.hpp"
#include "core/src/grants/queries.hpp"
#include "core/src/grants/store.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/link/caps_registry/core_services.hpp"
#include "core/src/link/audit/audit_log.hpp"
#include "core/src/link/consent/check.hpp"
#include "core/src/link/consent/list.hpp"
#include "core/src/link/consent/revoke.hpp"
#include "core/src/link/consent/tracking.hpp"
#include "core/src/link/consent/refusal_bursts.hpp"
#include "core/src/link/session/failure_report.hpp"
#include "core/src/link/session/hub_events.hpp"
#include "core/src/link/service/link_service.hpp"
#include "core/src/link/session/registry.hpp"
#include "core/src/link/start/link_core_start.hpp"
#include "tests/support/channel_pair.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/fake_link.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace velorn;
using namespace velorn::core::link;
using core::grants::GrantFeature;
using nlohmann::json;

session::PeerKey key_of(std::uint8_t b) {
    session::PeerKey k{};
    k.fill(b);
    return k;
}

constexpr std::int64_t k_granted = 7;   // screen, clipboard, drive, input
constexpr std::int64_t k_rekeyed = 8;   // screen, pinned key 2, presents key 3
constexpr std::int64_t k_stranger = 9;  // no grant

// A channel service that hands out a handler recording what the session did with it.
struct Recorder {
    std::vector<std::string> calls;
};

class RecordingHandler final : public session::ChanHandler {
  public:
    RecordingHandler(std::uint8_t kind, std::shared_ptr<Recorder> rec)
        : m_kind(kind), m_rec(std::move(rec)) {}
    std::uint8_t kind() const override { return m_kind; }
    void on_open(const session::ChanContext& c) override {
        m_rec->calls.push_back("open " + std::to_string(c.channel));
    }
    chan::ChanResult<void> on_message(std::span<const std::uint8_t>, std::uint8_t) override { return {}; }
    void on_close(const session::CloseCause& cause) override {
        m_rec->calls.push_back("close " + consent::close_reason_text(cause));
    }

  private:
    std::uint8_t m_kind;
    std::shared_ptr<Recorder> m_rec;
};

class RecordingService final : public session::ChannelService {
  public:
    RecordingService(std::uint8_t kind, std::shared_ptr<Recorder> rec)
        : m_kind(kind), m_rec(std::move(rec)) {}
    std::uint8_t kind() const override { return m_kind; }
    std::expected<std::unique_ptr<session::ChanHandler>, caps_registry::Cap> accept(
        const session::PeerRecord&, std::string_view label) override {
        if (label == "refuse") return std::unexpected(caps_registry::Cap{caps_registry::CapDisabled{}});
        return std::make_unique<RecordingHandler>(m_kind, m_rec);
    }

  private:
    std::uint8_t m_kind;
    std::shared_ptr<Recorder> m_rec;
};

struct Consent : ::testing::Test {
    test::TempDir dir;
    std::vector<std::pair<std::string, json>> events;
    int secure_locks = 0;
    int indicator_starts = 0;
    std::map<std::int64_t, std::shared_ptr<test::FakeLink>> links;

    void SetUp() override {
        start::set_link_data_folder(dir.path());
        auto env = std::make_shared<app::link::AppEnvironment>(app::lib::AppDirs{}, nullptr);
        env->set_emitter([this](std::string_view name, const json& payload) {
            events.emplace_back(std::string(name), payload);
        });
        env->update_providers([this](app::link::AppEnvironment::Providers& p) {
            p.secure_lock = [this] { ++secure_locks; };
            p.indicator_start = [this] { ++indicator_starts; };
        });
        core::ctx::set_core_host(env);

        core::grants::GrantsFile grants;
        grants.mine.push_back(
            grant(k_granted, key_of(1),
                  {GrantFeature::Screen, GrantFeature::Clipboard, GrantFeature::Drive, GrantFeature::Input}));
        grants.mine.push_back(grant(k_rekeyed, key_of(2), {GrantFeature::Screen}));
        core::grants::grants_store_set(
            std::make_shared<core::grants::GrantsStore>(dir.path(), grants, core::grants::UsageMap{}));
        for (auto id : {k_granted, k_rekeyed, k_stranger}) {
            auto link = std::make_shared<test::FakeLink>(
                session::PeerRecord{"Peer " + std::to_string(id), "linux", "", id},
                session::SessionState::Ready, noise_tcp::PathCode::Relay);
            link->set_authenticated_key(key_of(id == k_rekeyed ? 3 : 1));
            session::session_registry()->insert_live(id, link);
            links[id] = link;
        }
        consent::consent_install_handler();
    }

    static core::grants::Grant grant(std::int64_t id, const session::PeerKey& key,
                                     core::grants::FeatureSet f) {
        core::grants::Grant g;
        g.grantee = id;
        g.grantee_pk = core::grants::key_text(key);
        g.grantee_fp16 = core::grants::key_fp16(key);
        g.features = f;
        g.version = 3;
        return g;
    }

    const session::PeerRecord& peer(std::int64_t id) { return links.at(id)->peer(); }

    std::vector<json> audit() {
        auto log = audit::read_audit_log(dir.path());
        EXPECT_TRUE(log);
        for (auto& r : log->records) r.erase("at");
        return log->records;
    }

    std::vector<json> consent_events() {
        std::vector<json> out;
        for (const auto& [name, payload] : events)
            if (name == "link:consent") out.push_back(payload);
        return out;
    }

    // The peer's notices about its channel requests: [kind, decision] per consent record.
    std::vector<std::vector<std::uint8_t>> notices(std::int64_t id) {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& batch : links.at(id)->sent)
            for (const auto& r : batch)
                if (r.kind == session::k_record_consent) out.push_back(r.payload);
        return out;
    }
};

TEST_F(Consent, DecidesFromTheGrantsAndRecordsEachDecision) {
    struct Case {
        std::int64_t device;
        std::uint8_t key;
        session::ChanKind kind;
        std::optional<std::uint8_t> code;
        const char* scope;
        const char* state;
    };
    using K = session::ChanKind;
    const Case cases[] = {
        {k_granted, 1, K::Screen, {}, "screen", "allowed"},
        {k_granted, 1, K::Cursor, {}, "screen", "allowed"},  // cursor rides the screen grant
        {k_granted, 1, K::Clip, {}, "input", "allowed"},     // clipboard grant, input scope
        {k_granted, 1, K::Fs, {}, "drive", "allowed"},
        {k_granted, 1, K::UsbIp, {}, "drive", "allowed"},
        {k_granted, 1, K::Audio, 10, "audio", "not_granted"},
        {k_granted, 9, K::Input, 11, "input", "key_changed"},  // another key than the pinned one
        {k_rekeyed, 3, K::Screen, 11, "screen", "key_changed"},
        {k_stranger, 1, K::Input, 10, "input", "not_granted"},
    };
    for (const auto& c : cases) {
        events.clear();
        const auto kind = static_cast<std::uint8_t>(c.kind);
        EXPECT_EQ(consent::consent_check(peer(c.device), key_of(c.key), kind), c.code)
            << c.device << " " << audit::chan_kind_name(kind);
        auto last = audit().back();
        EXPECT_EQ(last["event"], "consent");
        EXPECT_EQ(last["deviceId"], c.device);
        EXPECT_EQ(last["scope"], c.scope);
        EXPECT_EQ(last["purpose"], audit::chan_kind_name(kind));
        EXPECT_EQ(last["result"], c.code ? c.state : "allow");
        EXPECT_EQ(last["path"], "relay");
        EXPECT_EQ(last.contains("via"), !c.code);
        auto ev = consent_events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0], json({{"deviceId", c.device},
                               {"name", peer(c.device).name},
                               {"purpose", audit::chan_kind_name(kind)},
                               {"scope", c.scope},
                               {"state", c.state},
                               {"via", c.code ? json(nullptr) : json("granted")}}));
        EXPECT_EQ(notices(c.device).back(), (std::vector<std::uint8_t>{kind, std::uint8_t(c.code ? 2 : 1)}));
    }
    EXPECT_EQ(audit().size(), std::size(cases));

    // Bulk opens unasked and unrecorded.
    EXPECT_EQ(consent::consent_check(peer(k_stranger), key_of(1), 9), std::nullopt);
    EXPECT_EQ(audit().size(), std::size(cases));
}

// The audit names the path of the session a request came on: the device's listed session (relayed
// here) may be a newer one on another path.
TEST_F(Consent, TheAuditNamesThePathOfTheRequestsOwnSession) {
    test::FakeLink older(peer(k_granted), session::SessionState::Ready, noise_tcp::PathCode::Host);
    consent::ConsentGate gate;
    struct Case {
        session::ChanKind kind;
        std::optional<std::uint8_t> code;
    };
    for (const auto& c : {Case{session::ChanKind::Screen, {}}, Case{session::ChanKind::Audio, 10}}) {
        const auto kind = static_cast<std::uint8_t>(c.kind);
        EXPECT_EQ(gate.check_on(peer(k_granted), key_of(1), kind, older), c.code);
        EXPECT_EQ(audit().back()["path"], "host") << audit::chan_kind_name(kind);
    }
}

TEST_F(Consent, ScreenLocksTheSecureAreaAudioDoesNot) {
    EXPECT_EQ(consent::consent_check(peer(k_granted), key_of(1),
                                     static_cast<std::uint8_t>(session::ChanKind::Input)),
              std::nullopt);
    EXPECT_EQ(secure_locks, 0);
    EXPECT_EQ(consent::consent_check(peer(k_granted), key_of(1),
                                     static_cast<std::uint8_t>(session::ChanKind::Screen)),
              std::nullopt);
    EXPECT_EQ(secure_locks, 1);
}

TEST_F(Consent, PauseRefusesEverythingUntilItEnds) {
    consent::consent_pause_until(3600, 0);
    EXPECT_TRUE(consent::consent_is_paused());
    EXPECT_EQ(consent::consent_check(peer(k_granted), key_of(1),
                                     static_cast<std::uint8_t>(session::ChanKind::Screen)),
              8);
    EXPECT_EQ(consent::consent_check(peer(k_granted), key_of(1),
                                     static_cast<std::uint8_t>(session::ChanKind::Bulk)),
              8);
    auto records = audit();
    ASSERT_EQ(records.size(), 1u);  // bulk leaves no trace
    EXPECT_EQ(records[0]["result"], "emergency");
    EXPECT_EQ(consent_events().at(0)["state"], "emergency");
    EXPECT_EQ(secure_locks, 0);

    consent::consent_pause_until(0, 1'500'000'000);  // shorter: replaces the hour
    EXPECT_TRUE(consent::consent_is_paused());
    consent::consent_pause_until(0, 0);
    EXPECT_FALSE(consent::consent_is_paused());
    EXPECT_EQ(consent::consent_check(peer(k_granted), key_of(1),
                                     static_cast<std::uint8_t>(session::ChanKind::Screen)),
              std::nullopt);
}

TEST_F(Consent, AuditNameIsCutTheEventKeepsItWhole) {
    const std::string long_name(100, 'n');
    auto link = std::make_shared<test::FakeLink>(session::PeerRecord{long_name, "linux", "", k_granted});
    EXPECT_EQ(
        consent::consent_check(link->peer(), key_of(1), static_cast<std::uint8_t>(session::ChanKind::Input)),
        std::nullopt);
    EXPECT_EQ(audit().back()["name"], std::string(80, 'n'));
    EXPECT_EQ(consent_events().back()["name"], long_name);
}

TEST_F(Consent, TrackedChannelsAndRevocation) {
    auto rec = std::make_shared<Recorder>();
    session::LinkContext context;
    using K = session::ChanKind;
    for (auto kind : {K::Screen, K::Input, K::Bulk})
        context.register_service(std::make_shared<RecordingService>(static_cast<std::uint8_t>(kind), rec));
    consent::consent_attach_session(context);
    ASSERT_TRUE(context.gate());

    // What a session does with a channel the peer opened: ask the gate, then the service, then open.
    auto open = [&](K kind, std::uint8_t channel, std::string_view label = "x") {
        const auto k = static_cast<std::uint8_t>(kind);
        EXPECT_EQ(context.gate()->check(peer(k_granted), key_of(1), k), std::nullopt);
        auto handler = context.service(k)->accept(peer(k_granted), label);
        if (!handler) return std::unique_ptr<session::ChanHandler>{};
        (*handler)->on_open({peer(k_granted), nullptr, channel, nullptr, k, links.at(k_granted)});
        links.at(k_granted)->attach(channel, handler->get());
        return std::move(*handler);
    };
    auto screen = open(K::Screen, 16);
    auto input = open(K::Input, 1);
    auto bulk = open(K::Bulk, 18);
    EXPECT_FALSE(open(K::Screen, 20, "refuse"));  // the service's refusal passes through
    EXPECT_EQ(screen->kind(), 5);
    auto list = consent::consent_list();
    ASSERT_EQ(list.size(), 2u);  // bulk is never tracked
    EXPECT_EQ(list[0].id, 1u);
    EXPECT_EQ(list[0].channel, 16);
    EXPECT_EQ(list[0].scope, audit::ConsentScope::Screen);
    EXPECT_EQ(list[1].id, 2u);
    EXPECT_EQ(indicator_starts, 2);

    // Withdrawing the screen grant closes the screen channel only, with one "stop" record.
    auto store = core::grants::grants_store();
    store->with_grants([](core::grants::GrantsFile& g) { g.mine[0].features.remove(GrantFeature::Screen); });
    const auto before = audit().size();
    core::grants::emit_grants_changed(k_granted);
    EXPECT_EQ(links.at(k_granted)->closed, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{16, 10}}));
    ASSERT_EQ(consent::consent_list().size(), 1u);
    EXPECT_EQ(consent::consent_list()[0].kind, 1);
    auto records = audit();
    ASSERT_EQ(records.size(), before + 2);
    EXPECT_EQ(records[before]["event"], "chan_close");  // the close reached the handler first
    EXPECT_EQ(records[before]["reason"], "local");
    EXPECT_EQ(records[before + 1], json({{"event", "stop"}, {"reason", "grant_revoked"}}));

    // A change that revokes nothing writes nothing.
    core::grants::emit_grants_changed(0);
    EXPECT_EQ(audit().size(), before + 2);

    // Closed by the peer: its code in the record; the handler hears the close too.
    input->on_close(session::CloseCause::peer(3));
    EXPECT_EQ(audit().back()["reason"], "peer_3");
    EXPECT_EQ(audit().back()["purpose"], "input");
    EXPECT_EQ(rec->calls.back(), "close peer_3");
    EXPECT_TRUE(consent::consent_list().empty());
    screen.reset();
    bulk.reset();
}

// Forgetting a device ends the channels served to it, each on its session with code 10 and one "stop"
// audit record, though its grant still covers them; forgetting another device ends none of them.
TEST_F(Consent, ForgettingADeviceEndsTheChannelsServedToIt) {
    auto rec = std::make_shared<Recorder>();
    session::LinkContext context;
    using K = session::ChanKind;
    for (auto kind : {K::Screen, K::Input})
        context.register_service(std::make_shared<RecordingService>(static_cast<std::uint8_t>(kind), rec));
    consent::consent_attach_session(context);
    std::vector<std::unique_ptr<session::ChanHandler>> handlers;
    for (const auto& [kind, channel] : {std::pair{K::Screen, std::uint8_t{16}}, std::pair{K::Input, std::uint8_t{1}}}) {
        const auto k = static_cast<std::uint8_t>(kind);
        ASSERT_EQ(context.gate()->check(peer(k_granted), key_of(1), k), std::nullopt);
        auto handler = std::move(*context.service(k)->accept(peer(k_granted), "x"));
        links.at(k_granted)->attach(channel, handler.get());
        handler->on_open({peer(k_granted), nullptr, channel, nullptr, k, links.at(k_granted)});
        handlers.push_back(std::move(handler));
    }
    ASSERT_EQ(consent::consent_list().size(), 2u);

    const auto stops = [&] {
        const auto lines = audit();
        return std::count(lines.begin(), lines.end(), json({{"event", "stop"}, {"reason", "grant_revoked"}}));
    };
    service::device_forget(k_stranger);
    EXPECT_TRUE(links.at(k_granted)->closed.empty());
    EXPECT_EQ(consent::consent_list().size(), 2u);
    EXPECT_EQ(stops(), 0);

    service::device_forget(k_granted);
    EXPECT_EQ(links.at(k_granted)->closed, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{16, 10}, {1, 10}}));
    EXPECT_TRUE(consent::consent_list().empty());
    EXPECT_EQ(stops(), 1);
    EXPECT_TRUE(core::grants::grant_for_peer(core::grants::grants_store().get(), k_granted)) << "the grant stays";
}

// The device's session is replaced while the old one still holds a channel: both sessions number their
// channels alike, and a revocation closes each entry on its own session, never the newer one's id.
TEST_F(Consent, ARevocationClosesOnTheChannelsOwnSessionNotANewerOne) {
    auto rec = std::make_shared<Recorder>();
    session::LinkContext context;
    using K = session::ChanKind;
    for (auto kind : {K::Screen, K::Input})
        context.register_service(std::make_shared<RecordingService>(static_cast<std::uint8_t>(kind), rec));
    consent::consent_attach_session(context);
    auto older = links.at(k_granted);
    auto newer = std::make_shared<test::FakeLink>(older->peer(), session::SessionState::Ready,
                                                  noise_tcp::PathCode::Relay);
    newer->set_authenticated_key(key_of(1));
    auto open = [&](const std::shared_ptr<test::FakeLink>& link, K kind) {
        const auto k = static_cast<std::uint8_t>(kind);
        EXPECT_EQ(context.gate()->check(peer(k_granted), key_of(1), k), std::nullopt);
        auto handler = std::move(*context.service(k)->accept(peer(k_granted), "x"));
        link->attach(16, handler.get());
        handler->on_open({peer(k_granted), nullptr, 16, nullptr, k, link});
        return handler;
    };
    auto screen = open(older, K::Screen);
    session::session_registry()->insert_live(k_granted, newer);  // the replacement comes up
    auto input = open(newer, K::Input);

    core::grants::grants_store()->with_grants(
        [](core::grants::GrantsFile& g) { g.mine[0].features.remove(GrantFeature::Screen); });
    core::grants::emit_grants_changed(k_granted);
    EXPECT_EQ(older->closed, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{16, 10}}));
    EXPECT_TRUE(newer->closed.empty());
    const auto left = consent::consent_list();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].kind, static_cast<std::uint8_t>(K::Input));

    // A session that is gone takes its channels' closes with it.
    newer.reset();
    session::session_registry()->insert_live(k_granted, older);
    core::grants::grants_store()->with_grants(
        [](core::grants::GrantsFile& g) { g.mine[0].features.remove(GrantFeature::Input); });
    core::grants::emit_grants_changed(k_granted);
    EXPECT_EQ(older->closed.size(), 1u);
    EXPECT_TRUE(consent::consent_list().empty());
}

// The grant goes while the service accepts the channel (or its line comes up), before the ledger
// holds it: the channel is closed once it opens, and its service never starts.
TEST_F(Consent, AGrantWithdrawnBeforeTheOpenClosesTheChannel) {
    auto rec = std::make_shared<Recorder>();
    session::LinkContext context;
    const auto screen = static_cast<std::uint8_t>(session::ChanKind::Screen);
    context.register_service(std::make_shared<RecordingService>(screen, rec));
    consent::consent_attach_session(context);
    ASSERT_EQ(context.gate()->check(peer(k_granted), key_of(1), screen), std::nullopt);
    auto handler = context.service(screen)->accept(peer(k_granted), "x");
    ASSERT_TRUE(handler);
    core::grants::grants_store()->with_grants(
        [](core::grants::GrantsFile& g) { g.mine[0].features.remove(GrantFeature::Screen); });
    core::grants::emit_grants_changed(k_granted);
    EXPECT_TRUE(links.at(k_granted)->closed.empty());  // nothing in the ledger yet

    links.at(k_granted)->attach(16, handler->get());
    (*handler)->on_open({peer(k_granted), nullptr, 16, nullptr, screen, links.at(k_granted)});
    ASSERT_TRUE(links.at(k_granted)->wait_closes(1));
    EXPECT_EQ(links.at(k_granted)->closed, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{16, 10}}));
    EXPECT_EQ(rec->calls, std::vector<std::string>{"close local"});  // never opened
    EXPECT_TRUE(consent::consent_list().empty());
    EXPECT_EQ(audit().back(), json({{"event", "stop"}, {"reason", "grant_revoked"}}));
    EXPECT_FALSE((*handler)->on_message({}, 0));
}

// The user pins a new key for the device while its session, opened with the old key, holds channels:
// they close as a withdrawn grant's do, with code 11; one that opens after the re-pin does too.
TEST_F(Consent, ARepinnedKeyClosesTheOldKeysChannels) {
    auto rec = std::make_shared<Recorder>();
    session::LinkContext context;
    using K = session::ChanKind;
    for (auto kind : {K::Screen, K::Input})
        context.register_service(std::make_shared<RecordingService>(static_cast<std::uint8_t>(kind), rec));
    consent::consent_attach_session(context);
    auto& link = *links.at(k_granted);
    auto accept = [&](K kind) {
        const auto k = static_cast<std::uint8_t>(kind);
        EXPECT_EQ(context.gate()->check(peer(k_granted), key_of(1), k), std::nullopt);
        auto handler = context.service(k)->accept(peer(k_granted), "x");
        EXPECT_TRUE(handler);
        return std::move(*handler);
    };
    auto open = [&](session::ChanHandler& h, std::uint8_t channel) {
        link.attach(channel, &h);
        h.on_open({peer(k_granted), nullptr, channel, nullptr, h.kind(), links.at(k_granted)});
    };
    auto repin = [&](std::uint8_t key) {
        core::grants::grants_store()->with_grants([&](core::grants::GrantsFile& g) {
            return core::grants::grants_repin_key(g, k_granted, "", key_of(key), 1'700'000'000'000);
        });
        core::grants::emit_grants_changed(k_granted);
    };
    auto screen = accept(K::Screen);
    auto input = accept(K::Input);
    open(*screen, 16);
    open(*input, 1);
    auto late = accept(K::Screen);  // passed the gate before the re-pin, opens after it

    repin(1);  // the same key: nothing changes
    EXPECT_TRUE(link.closed.empty());
    ASSERT_EQ(consent::consent_list().size(), 2u);

    repin(4);
    EXPECT_EQ(link.closed, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{16, 11}, {1, 11}}));
    EXPECT_TRUE(consent::consent_list().empty());
    EXPECT_EQ(audit().back(), json({{"event", "stop"}, {"reason", "grant_revoked"}}));

    open(*late, 20);
    ASSERT_TRUE(link.wait_closes(3));
    EXPECT_EQ(link.closed.back(), (std::pair<std::uint8_t, std::uint8_t>{20, 11}));
    EXPECT_EQ(rec->calls, (std::vector<std::string>{"open 16", "open 1", "close local", "close local", "close local"}));
    EXPECT_TRUE(consent::consent_list().empty());
}

TEST_F(Consent, CloseReasonsAndDiscardedHandlers) {
    auto rec = std::make_shared<Recorder>();
    session::LinkContext context;
    context.register_service(std::make_shared<RecordingService>(1, rec));
    consent::consent_attach_session(context);
    auto a = *context.service(1)->accept(peer(k_granted), "x");
    a->on_open({peer(k_granted), nullptr, 1, nullptr, 1, links.at(k_granted)});
    a->on_close(session::CloseCause::session_ended("Revoked"));
    EXPECT_EQ(audit().back()["reason"], "other");  // upper case is not a reason code

    auto b = *context.service(1)->accept(peer(k_granted), "x");
    b->on_open({peer(k_granted), nullptr, 2, nullptr, 1, links.at(k_granted)});
    ASSERT_EQ(consent::consent_list().size(), 1u);
    const auto records = audit().size();
    b.reset();  // dropped without a close
    EXPECT_TRUE(consent::consent_list().empty());
    EXPECT_EQ(audit().size(), records);
}

TEST_F(Consent, ChannelRequestsTheGrantsDoNotCover) {
    session::link_on_hub_event("LinkChannelRequest", std::make_shared<const session::HubHandler>(
                                                         consent::consent_on_channel_request));
    auto request = [](json payload) {
        session::link_dispatch_hub_event({"LinkChannelRequest", std::move(payload)});
    };
    request({{"sessionId", "s"}, {"fromDeviceId", k_granted}, {"kind", "screen"}});  // granted: nothing
    request({{"sessionId", "s"}, {"fromDeviceId", 77}, {"kind", "mic"}});            // no live session
    request({{"sessionId", "s"}, {"fromDeviceId", k_granted}, {"kind", "camera"}});  // unreadable
    EXPECT_TRUE(audit().empty());
    request({{"sessionId", "s"}, {"fromDeviceId", k_granted}, {"kind", "mic"}, {"port", nullptr}});
    EXPECT_EQ(audit(), std::vector<json>({{{"event", "channel_request"},
                                           {"deviceId", k_granted},
                                           {"name", "Peer 7"},
                                           {"result", "not_granted"},
                                           {"reason", "server_grants_stale_mic"}}}));
    EXPECT_TRUE(consent_events().empty());
}

TEST_F(Consent, ARelayedChannelRequestFloodIsOneLinePerBurst) {
    consent::refusal_burst_set_window(std::chrono::seconds(5));  // far longer than the flood takes
    auto request = [](const char* kind) {
        consent::consent_on_channel_request(
            {"LinkChannelRequest", {{"sessionId", "s"}, {"fromDeviceId", k_granted}, {"kind", kind}}});
    };
    for (int i = 0; i < 200; ++i) request("mic");
    request("tunnel");
    std::vector<std::string> reasons;
    for (const auto& r : audit()) reasons.push_back(r["reason"]);
    EXPECT_EQ(reasons, (std::vector<std::string>{"server_grants_stale_mic", "server_grants_stale_tunnel"}));
}

// A peer that keeps opening what it was granted: the first few opens of a window are recorded one by
// one, the rest counted, so a granted peer cannot push the older half of the audit log out. Its notices
// still come one per open. The window outlasts the flood however slow the machine.
TEST_F(Consent, AFloodOfGrantedOpensIsAFewLinesThenCounted) {
    consent::refusal_burst_set_window(std::chrono::hours(1));
    consent::refusal_burst_reset();
    constexpr int k_opens = 500;
    const auto kind = static_cast<std::uint8_t>(session::ChanKind::Fs);
    for (int i = 0; i < k_opens; ++i) ASSERT_EQ(consent::consent_check(peer(k_granted), key_of(1), kind), std::nullopt);
    EXPECT_EQ(notices(k_granted).size(), static_cast<std::size_t>(k_opens));
    EXPECT_EQ(audit().size(), consent::k_allow_at_once);
    EXPECT_EQ(consent_events().size(), consent::k_allow_at_once);
    for (const auto& r : audit()) {
        EXPECT_EQ(r["result"], "allow");
        EXPECT_FALSE(r.contains("count"));
    }
    consent::refusal_burst_reset();
}

// The counted opens reach the audit log when their window ends, every one of them.
TEST_F(Consent, CountedGrantedOpensAreRecordedWhenTheWindowEnds) {
    consent::refusal_burst_set_window(std::chrono::milliseconds(200));
    consent::refusal_burst_reset();
    constexpr int k_opens = 500;
    const auto kind = static_cast<std::uint8_t>(session::ChanKind::Fs);
    for (int i = 0; i < k_opens; ++i) ASSERT_EQ(consent::consent_check(peer(k_granted), key_of(1), kind), std::nullopt);
    auto recorded = [&] {
        int n = 0;
        for (const auto& r : audit()) n += r.contains("count") ? r["count"].get<int>() : 1;
        return n;
    };
    ASSERT_TRUE(test::core_task::eventually([&] { return recorded() == k_opens; }));
    bool counted = false;
    for (const auto& r : audit()) {
        EXPECT_EQ(r["result"], "allow");
        if (r.contains("count")) counted = counted || r["count"].get<int>() > 0;
    }
    EXPECT_TRUE(counted);
    consent::refusal_burst_reset();
}

TEST(HubChannelRequest, ReadsThePayload) {
    auto ok = session::read_hub_channel_request(
        json::parse(R"({"kind":"tunnel","fromDeviceId":-4,"sessionId":"s1","port":22,"extra":1})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->from_device_id, -4);
    EXPECT_EQ(ok->port, 22);
    EXPECT_EQ(ok->kind, GrantFeature::Tunnel);
    for (const char* bad :
         {R"({"kind":"screen","fromDeviceId":1})", R"({"kind":"cam","fromDeviceId":1,"sessionId":"s"})",
          R"({"kind":"screen","fromDeviceId":1.5,"sessionId":"s"})",
          R"({"kind":"screen","fromDeviceId":1,"sessionId":"s","port":65536})", R"(["s",1,"screen"])",
          "null"})
        EXPECT_FALSE(session::read_hub_channel_request(json::parse(bad))) << bad;
}


// A service that decides on the blocking pool keeps deciding there once the gate wraps it; one that
// decides inline stays inline; a bound on the peer's open channels of the kind and the runtime its lines
// are read on stay the service's.
TEST_F(Consent, ATrackedServiceKeepsWhereItsAcceptRunsItsReaderAndItsBound) {
    std::string error;
    auto reader = core::ctx::Runtime::start({.thread_name = "consent-reader", .workers = 1}, &error);
    ASSERT_TRUE(reader) << error;
    struct Placed final : session::ChannelService {
        Placed(std::uint8_t k, session::AcceptRuns runs, core::ctx::RuntimeHandle reader = {})
            : kind_byte(k), runs(runs), reader(std::move(reader)) {}
        std::optional<std::size_t> peer_open_max() const override {
            return kind_byte == static_cast<std::uint8_t>(session::ChanKind::Screen) ? std::optional<std::size_t>(2)
                                                                                     : std::nullopt;
        }
        std::uint8_t kind() const override { return kind_byte; }
        std::expected<std::unique_ptr<session::ChanHandler>, caps_registry::Cap> accept(const session::PeerRecord&,
                                                                                        std::string_view) override {
            return std::unexpected(session::cap_unsupported("test"));
        }
        session::AcceptRuns accept_runs() const override { return runs; }
        core::ctx::RuntimeHandle reader_runtime() const override { return reader; }
        std::uint8_t kind_byte;
        session::AcceptRuns runs;
        core::ctx::RuntimeHandle reader;
    };
    const auto input = static_cast<std::uint8_t>(session::ChanKind::Input);
    const auto screen = static_cast<std::uint8_t>(session::ChanKind::Screen);
    session::LinkContext context;
    context.register_service(std::make_shared<Placed>(input, session::AcceptRuns::Blocking, reader->handle()));
    context.register_service(std::make_shared<Placed>(screen, session::AcceptRuns::Inline));
    const auto* before = context.service(input).get();
    consent::consent_attach_session(context);
    ASSERT_NE(context.service(input).get(), before);  // wrapped
    EXPECT_EQ(context.service(input)->accept_runs(), session::AcceptRuns::Blocking);
    EXPECT_EQ(context.service(screen)->accept_runs(), session::AcceptRuns::Inline);
    EXPECT_EQ(context.service(screen)->peer_open_max(), std::optional<std::size_t>(2));
    EXPECT_EQ(context.service(input)->peer_open_max(), std::nullopt);
    EXPECT_TRUE(context.service(input)->reader_runtime() == reader->handle());
    EXPECT_FALSE(context.service(screen)->reader_runtime().valid());
}

// The core's services are registered before the gate wraps the table: a peer without the files grant
// is refused the file channel, and a drive channel it may open is tracked until it closes.
TEST_F(Consent, CoreServicesAreGatedAndTracked) {
    session::LinkContext context;
    core::link::caps_registry::core_services_register(context);
    consent::consent_attach_session(context);
    using K = session::ChanKind;
    for (auto kind : {K::Files, K::Fs, K::Bulk, K::Tunnel})
        EXPECT_TRUE(context.service(static_cast<std::uint8_t>(kind))) << static_cast<int>(kind);

    const auto files = static_cast<std::uint8_t>(K::Files);
    const auto fs = static_cast<std::uint8_t>(K::Fs);
    EXPECT_EQ(context.gate()->check(peer(k_granted), key_of(1), files), std::optional<std::uint8_t>(10));
    EXPECT_EQ(context.gate()->check(peer(k_stranger), key_of(1), fs), std::optional<std::uint8_t>(10));
    EXPECT_EQ(context.gate()->check(peer(k_granted), key_of(1), fs), std::nullopt);

    auto accepted = context.service(fs)->accept(peer(k_granted), "");
    ASSERT_TRUE(accepted);
    auto browser = std::make_shared<test::RecordingEnd>(fs);
    {
        test::ChannelPair pair(browser, std::shared_ptr<session::ChanHandler>(std::move(*accepted)), 21);
        pair.open();
        auto list = consent::consent_list();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].kind, fs);
        EXPECT_EQ(list[0].channel, 21);
        EXPECT_EQ(list[0].scope, audit::ConsentScope::Drive);
        // The server greets the browser with its drive list.
        EXPECT_TRUE(browser->wait([](const auto& m) { return !m.empty(); }));
        pair.close();
    }
    EXPECT_TRUE(consent::consent_list().empty());
    EXPECT_EQ(audit().back()["event"], "chan_close");
}

}  // namespace
