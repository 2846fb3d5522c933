// A session facing a raw peer that writes whatever it likes on the sealed channels: malformed
// frames are logged and skipped, corrupted or replayed sealed frames end the session as a key
// mismatch that the service hears before the peer sees the close, open requests with ids the peer
// may not use are refused, one id is opened once however often it is asked for (and an open withdrawn
// while it is accepted leaves the id to the next request), description bodies are joined from parts
// and refused past their limits, screen and cursor channels past their bound are refused busy, a frame
// of pings draws one answer, and nothing after the peer's close record is acted on.

#include <gtest/gtest.h>

#include <sodium.h>

#include "app/src/link/media/screen/channel.hpp"
#include "core/src/link/api/client.hpp"
#include "core/src/link/api/sessions.hpp"
#include "core/src/link/frame/desc_body.hpp"
#include "core/src/link/frame/link_frame.hpp"
#include "core/src/link/media_tx/media_sender.hpp"
#include "core/src/link/session/channel_open.hpp"
#include "core/src/link/session/failure_report.hpp"
#include "core/src/link/session/frame_dispatch.hpp"
#include "core/src/link/session/negotiation.hpp"
#include "platform/fake/fixed_screen_system.hpp"
#include "tests/link/session/session_pair.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/service_fixture.hpp"

namespace velorn::test::session_pair {
namespace session_hostile_test {

namespace frame = core::link::frame;

class SessionHostilePeer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        capture_log();
        s_rig = Rig::start();
    }
    static void TearDownTestSuite() { s_rig.reset(); }
    static std::unique_ptr<Rig> s_rig;

    void SetUp() override {
        options.raw_b = true;
        std::string why;
        pair = make_pair(*s_rig, options, &why);
        ASSERT_TRUE(pair) << why;
        a = pair->a.session;
    }

    void send_records(std::vector<ls::LinkRecord> records) {
        raw_send(pair->b, 0, frame::control_frame(records));
    }

    static ls::LinkRecord open_record(std::uint8_t id, std::uint8_t kind) {
        ls::LinkRecord r{ls::k_record_open, {id, kind}};
        frame::put_u32le(r.payload, 0);
        return r;
    }

    // The failure the session closed with, from its `link:fail`.
    std::optional<nlohmann::json> fail_event() {
        auto fails = pair->a.events->named("link:fail");
        if (fails.empty()) return std::nullopt;
        return fails.back();
    }

    PairOptions options;
    std::unique_ptr<Pair> pair;
    std::shared_ptr<ls::LinkSession> a;
};
std::unique_ptr<Rig> SessionHostilePeer::s_rig;

TEST_F(SessionHostilePeer, MalformedFramesAreLoggedAndTheSessionReadsOn) {
    struct Case {
        std::uint8_t line;
        Bytes framed;
        std::string log;
    };
    const std::vector<Case> cases = {
        {0, Bytes{0}, "link 200: çerçeve: proto:short_frame"},
        {0, Bytes{0, 3}, "link 200: çerçeve: proto:codec"},
        {0, Bytes{0, 2}, "link 200: çerçeve: proto:ctl_codec"},
        {1, Bytes{2, 0, 7}, "link 200: çerçeve: proto:chan_mismatch"},
        {0, Bytes{0, 1, 0x89, 9, 0, 0, 0}, "link 200: çerçeve: proto:len"},
    };
    for (const auto& c : cases) {
        raw_send(pair->b, c.line, c.framed);
        EXPECT_TRUE(eventually([&] { return logged_text().find(c.log) != std::string::npos; })) << c.log;
    }
    // An empty control frame acts on nothing; a keep-alive ping is still answered.
    raw_send(pair->b, 0, Bytes{0, 1});
    ls::LinkRecord ping{ls::k_record_keepalive, {}};
    frame::put_u32le(ping.payload, 7);
    frame::put_u32le(ping.payload, 0);
    send_records({ping});
    auto pong = raw_await_record(pair->b, [](const ls::LinkRecord& r) { return r.kind == ls::k_record_keepalive; });
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->payload, (Bytes{0, 0, 0, 0, 7, 0, 0, 0}));
    EXPECT_EQ(a->state(), ls::SessionState::Ready);
}

// A frame full of records too short for their kind costs one log line, not one a record.
TEST_F(SessionHostilePeer, AFrameOfShortRecordsIsLoggedOnce) {
    auto lines = [] {
        const auto text = logged_text();
        std::size_t n = 0;
        for (auto at = text.find("kısa kayıt"); at != std::string::npos; at = text.find("kısa kayıt", at + 1)) ++n;
        return n;
    };
    const auto before = lines();
    send_records(std::vector<ls::LinkRecord>(2'000, ls::LinkRecord{ls::k_record_open, {}}));
    ls::LinkRecord ping{ls::k_record_keepalive, {}};
    frame::put_u32le(ping.payload, 5);
    frame::put_u32le(ping.payload, 0);
    send_records({ping});
    ASSERT_TRUE(raw_await_record(pair->b, [](const ls::LinkRecord& r) {
        return r.kind == ls::k_record_keepalive && r.payload[4] == 5;
    }));
    EXPECT_TRUE(eventually([&] { return lines() > before; }));
    EXPECT_EQ(lines(), before + 1);
    EXPECT_NE(logged_text().find("link 200: 2000 kısa kayıt (ilki 0x81)"), std::string::npos);
    EXPECT_EQ(a->state(), ls::SessionState::Ready);
}

TEST_F(SessionHostilePeer, OpenRequestsWithIdsThePeerMayNotUseAreRefused) {
    // b (200) has the greater id: no fixed ids, only odd counter ids.
    struct Case {
        std::uint8_t id;
        std::uint8_t kind;
        std::uint8_t code;
    };
    const std::vector<Case> cases = {{1, 1, 9}, {4, 4, 9}, {18, 3, 9}, {0, 1, 9}, {21, 13, 4}, {23, 0, 4}};
    for (const auto& c : cases) {
        send_records({open_record(c.id, c.kind)});
        auto refused = raw_await_record(pair->b, [](const ls::LinkRecord& r) { return r.kind == frame::k_record_refused; });
        ASSERT_TRUE(refused) << int(c.id);
        EXPECT_EQ(refused->payload, (Bytes{c.id, c.code})) << int(c.id);
    }
    EXPECT_TRUE(a->channels.with([](auto& t) { return t.empty(); }));
    EXPECT_TRUE(a->incoming_opens.with([](auto& t) { return t.empty(); }));
}

TEST_F(SessionHostilePeer, ManyOpenRequestsForOneIdOpenItOnce) {
    // The raw peer asks for id 17 many times in one frame: the accepting tasks run side by side, and
    // exactly one may claim the id (one handler, one "accepted"); the others hear "busy".
    auto peer_channel = run(lr::rtc_dc_create(*pair->b.pc, 17, lr::Delivery::Ordered));
    ASSERT_TRUE(peer_channel);
    constexpr int k_copies = 48;
    send_records(std::vector<ls::LinkRecord>(k_copies, open_record(17, 3)));
    int accepted = 0;
    int busy = 0;
    while (accepted + busy < k_copies) {
        auto answer = raw_await_record(pair->b, [](const ls::LinkRecord& r) {
            return r.kind == ls::k_record_accepted || r.kind == frame::k_record_refused;
        });
        ASSERT_TRUE(answer) << accepted << " accepted, " << busy << " busy";
        if (answer->kind == ls::k_record_accepted) ++accepted;
        if (answer->kind == frame::k_record_refused && answer->payload == Bytes{17, ls::k_refuse_busy}) ++busy;
    }
    EXPECT_EQ(accepted, 1);
    std::lock_guard lock(pair->a.services[3]->mutex);
    EXPECT_EQ(pair->a.services[3]->accepted.size(), 1u);
}

// A peer opening screen or cursor channels past what a viewer needs, all at once, is refused busy past
// the bound (each screen channel would run a capture actor here, each cursor channel take the device's
// pointer over); a channel it closes gives its place to a later one.
TEST_F(SessionHostilePeer, ScreenAndCursorChannelsPastTheBoundAreRefusedBusy) {
    namespace screen = velorn::app::link::media::screen;
    auto system = std::make_shared<velorn::platform::screen::FixedScreenSystem>(
        std::vector<velorn::platform::screen::CaptureMonitor>{{"MON-000040", "m", 0, 0, 100, 100, true}});
    auto media = std::make_shared<core::link::media_tx::MediaSender>();
    pair->a.context->register_service(screen::screen_channel_service(
        system, std::nullopt, [media](std::int64_t) { return screen::ScreenMediaRoute{media, 0}; }));
    pair->a.context->register_service(screen::cursor_channel_service());
    struct Case {
        ls::ChanKind kind;
        std::size_t bound;
        std::uint8_t first_id;
    };
    const Case cases[] = {{ls::ChanKind::Screen, screen::k_screen_channels_per_session, 17},
                          {ls::ChanKind::Cursor, screen::k_cursor_channels_per_session, 61}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        const auto kind = static_cast<std::uint8_t>(c.kind);
        const std::size_t asked = c.bound + 3;
        std::vector<ls::LinkRecord> opens;
        for (std::size_t i = 0; i < asked + 1; ++i) {
            const auto id = static_cast<std::uint8_t>(c.first_id + 2 * i);
            ASSERT_TRUE(run(lr::rtc_dc_create(*pair->b.pc, id, lr::Delivery::Ordered)));
            if (i < asked) opens.push_back(open_record(id, kind));
        }
        send_records(opens);
        std::vector<std::uint8_t> accepted;
        std::size_t busy = 0;
        while (accepted.size() + busy < asked) {
            auto answer = raw_await_record(pair->b, [](const ls::LinkRecord& r) {
                return r.kind == ls::k_record_accepted || r.kind == frame::k_record_refused;
            });
            ASSERT_TRUE(answer) << accepted.size() << " accepted, " << busy << " busy";
            if (answer->kind == ls::k_record_accepted) accepted.push_back(answer->payload.at(0));
            if (answer->kind == frame::k_record_refused && answer->payload.at(1) == ls::k_refuse_busy) ++busy;
        }
        EXPECT_EQ(accepted.size(), c.bound);
        ASSERT_FALSE(accepted.empty());

        // One closed by the peer: the next request takes its place.
        const auto next = static_cast<std::uint8_t>(c.first_id + 2 * asked);
        send_records({frame::chan_code_record(frame::k_record_closed, accepted.front(), 0), open_record(next, kind)});
        auto answer = raw_await_record(pair->b, [&](const ls::LinkRecord& r) {
            return (r.kind == ls::k_record_accepted || r.kind == frame::k_record_refused) && r.payload.at(0) == next;
        });
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->kind, ls::k_record_accepted);
    }
    EXPECT_EQ(a->state(), ls::SessionState::Ready);
}

// A files service whose accepts wait (on the blocking pool) until the test lets each answer in turn.
struct TurnService final : ls::ChannelService {
    std::uint8_t kind() const override { return 3; }
    ls::AcceptRuns accept_runs() const override { return ls::AcceptRuns::Blocking; }
    std::expected<std::unique_ptr<ls::ChanHandler>, core::link::caps_registry::Cap> accept(const ls::PeerRecord&,
                                                                                          std::string_view) override {
        std::unique_lock lock(mutex);
        const std::size_t turn = logs.size();
        logs.push_back(std::make_shared<HandlerLog>());
        changed.notify_all();
        changed.wait_for(lock, k_wait, [&] { return released > turn; });
        return recording_handler(3, logs[turn]);
    }
    bool wait_accepts(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, k_wait, [&] { return logs.size() >= count; });
    }
    void release_one() {
        std::lock_guard lock(mutex);
        ++released;
        changed.notify_all();
    }
    std::shared_ptr<HandlerLog> log(std::size_t turn) {
        std::lock_guard lock(mutex);
        return logs.at(turn);
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<HandlerLog>> logs;
    std::size_t released = 0;
};

TEST_F(SessionHostilePeer, AWithdrawnOpenLeavesTheIdToTheNextRequestForIt) {
    // The raw peer asks for id 17, withdraws it while the accept waits, and asks again: the first
    // accept, answering late, must neither open nor take the id from the second.
    auto turns = std::make_shared<TurnService>();
    pair->a.context->register_service(turns);
    auto peer_channel = run(lr::rtc_dc_create(*pair->b.pc, 17, lr::Delivery::Ordered));
    ASSERT_TRUE(peer_channel);
    send_records({open_record(17, 3)});
    ASSERT_TRUE(turns->wait_accepts(1));
    send_records({frame::chan_code_record(frame::k_record_closed, 17, 0)});
    ASSERT_TRUE(eventually([&] { return a->incoming_opens.with([](auto& t) { return t.empty(); }); }));
    send_records({open_record(17, 3)});
    ASSERT_TRUE(turns->wait_accepts(2));

    turns->release_one();
    auto first = turns->log(0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(first->mutex);
        return first->opens + first->closes.size() > 0;
    }));
    {
        std::lock_guard lock(first->mutex);
        EXPECT_EQ(first->opens, 0);
        ASSERT_EQ(first->closes.size(), 1u);
        EXPECT_EQ(first->closes[0].kind, ls::CloseCause::Kind::Local);
    }
    turns->release_one();
    auto answer = raw_await_record(pair->b, [](const ls::LinkRecord& r) {
        return r.kind == ls::k_record_accepted || r.kind == frame::k_record_refused;
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, ls::k_record_accepted);
    auto second = turns->log(1);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(second->mutex);
        return second->opens == 1;
    }));
    std::lock_guard lock(second->mutex);
    EXPECT_TRUE(second->closes.empty());
    EXPECT_TRUE(a->channels.with([](auto& t) { return t.size() == 1 && t.contains(17); }));
}

TEST_F(SessionHostilePeer, ARefusalDetailForAnOpenThatSucceedsDoesNotStay) {
    // a opens kind 3; the raw peer sends a failure report for it and then accepts it.
    auto peer_channel = run(lr::rtc_dc_create(*pair->b.pc, 16, lr::Delivery::Ordered));
    ASSERT_TRUE(peer_channel);
    auto log = std::make_shared<HandlerLog>();
    auto opening = core::ctx::core_spawn(a->open_channel(3, "x", recording_handler(3, log)));
    auto request = raw_await_record(pair->b, [](const ls::LinkRecord& r) { return r.kind == ls::k_record_open; });
    ASSERT_TRUE(request);
    const std::uint8_t id = request->payload[0];
    EXPECT_EQ(id, 16);
    const std::string scope = "chan:0" + std::to_string(id);
    const std::string cap = R"({"state":"unsupported","reason":{"code":"busy","params":{}},"fix":null})";
    ls::LinkRecord report{ls::k_record_fail_report, {static_cast<std::uint8_t>(scope.size()), 0}};
    report.payload.insert(report.payload.end(), scope.begin(), scope.end());
    frame::put_u32le(report.payload, static_cast<std::uint32_t>(cap.size()));
    report.payload.insert(report.payload.end(), cap.begin(), cap.end());
    send_records({report});
    ASSERT_TRUE(eventually([&] {
        return a->pending_opens.with([&](auto& t) { return t.contains(id) && t.at(id).refusal.has_value(); });
    }));
    send_records({ls::LinkRecord{ls::k_record_accepted, {id}}});
    ASSERT_TRUE(eventually([&] { return opening.is_ready(); }));
    auto opened = opening.join();
    ASSERT_TRUE(opened && *opened);
    EXPECT_TRUE(a->pending_opens.with([](auto& t) { return t.empty(); }));
}

TEST_F(SessionHostilePeer, DescriptionPartsAreJoinedAndOverlongBodiesRefused) {
    // A "reject" body in three parts reaches the offer waiter whole.
    core::ctx::Completer<ls::NegoReply> waiter;
    auto reply = waiter.pending();
    a->offer_waiter.set(std::move(waiter));
    auto body = frame::link_desc_encode("reject", std::string(30'000, 'r'), false);
    ASSERT_TRUE(body);
    auto parts = frame::link_desc_parts(*body);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 3u);
    for (auto& p : *parts) send_records({p});
    ASSERT_TRUE(eventually([&] { return reply.is_ready(); }));
    auto got = reply.join();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->answered);
    EXPECT_EQ(got->text, std::string(200, 'r'));  // a reason is cut to 200 characters

    // A count above 8 is refused with "reject" / "too_large".
    ls::LinkRecord part{frame::k_record_desc_part, {0, 9}};
    frame::put_u32le(part.payload, 1);
    part.payload.push_back('{');
    send_records({part});
    auto answer = raw_await_record(pair->b, [](const ls::LinkRecord& r) { return r.kind == frame::k_record_desc_part; });
    ASSERT_TRUE(answer);
    const auto text = std::string(answer->payload.begin() + 6, answer->payload.end());
    EXPECT_EQ(text, R"({"type":"reject","sdp":"too_large"})");
    EXPECT_NE(logged_text().find("link 200: yeniden müzakere gövdesi sınırı aştı (parça 0/9)"), std::string::npos);
}

// Bodies are handled a few at a time: a frame full of offers (each decoded, parsed and handed to
// the peer connection while it is answered) gets "busy" for those past the bound, not a task each.
TEST_F(SessionHostilePeer, AFloodOfDescriptionBodiesIsAnsweredBusyBeyondTheFewHandled) {
    auto body = frame::link_desc_encode("offer", "v=0 not an offer", false);
    ASSERT_TRUE(body);
    auto parts = frame::link_desc_parts(*body);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 1u);
    constexpr int k_offers = 64;
    send_records(std::vector<ls::LinkRecord>(k_offers, parts->front()));
    int busy = 0;
    for (int answered = 0; answered < k_offers; ++answered) {
        auto reply = raw_await_record(pair->b, [](const ls::LinkRecord& r) { return r.kind == frame::k_record_desc_part; });
        ASSERT_TRUE(reply) << answered;
        const auto text = std::string(reply->payload.begin() + 6, reply->payload.end());
        EXPECT_TRUE(text.starts_with(R"({"type":"reject")")) << text;
        if (text == R"({"type":"reject","sdp":"busy"})") ++busy;
    }
    EXPECT_GE(busy, k_offers / 2) << "at most " << ls::k_desc_bodies_max << " at once, a few more as they end";
    EXPECT_EQ(a->state(), ls::SessionState::Ready);
}

TEST_F(SessionHostilePeer, AFloodOfMayRequestsIsAnsweredNogoBeyondTheFewThatWait) {
    // The first "may" is granted and waits for its offer; one more may queue; the rest hear "nogo"
    // at once instead of piling up behind the negotiation lock.
    auto body = frame::link_desc_encode("may", "", false);
    ASSERT_TRUE(body);
    auto parts = frame::link_desc_parts(*body);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 1u);
    std::vector<ls::LinkRecord> mays(6, parts->front());
    send_records(mays);
    int go = 0;
    int nogo = 0;
    while (nogo < 4) {
        auto reply = raw_await_record(pair->b, [](const ls::LinkRecord& r) { return r.kind == frame::k_record_desc_part; });
        ASSERT_TRUE(reply) << go << " go, " << nogo << " nogo";
        const auto text = std::string(reply->payload.begin() + 6, reply->payload.end());
        if (text == R"({"type":"go","sdp":""})") ++go;
        if (text == R"({"type":"nogo","sdp":""})") ++nogo;
    }
    EXPECT_LE(go, 2);
}

// The peer's reports of failures on its side reach the page as "link:fail" up to a burst; a peer
// that keeps sending them cannot flood the page or the log.
TEST_F(SessionHostilePeer, AFloodOfFailureReportsReachesThePageOnlyWithinItsBudget) {
    const std::string detail = core::link::caps_registry::cap_to_json_value(ls::cap_unsupported("no_portal")).dump();
    auto report = [&](std::string_view scope) {
        ls::LinkRecord r{ls::k_record_fail_report, {static_cast<std::uint8_t>(scope.size()), 0}};
        r.payload.insert(r.payload.end(), scope.begin(), scope.end());
        frame::put_u32le(r.payload, static_cast<std::uint32_t>(detail.size()));
        r.payload.insert(r.payload.end(), detail.begin(), detail.end());
        return r;
    };
    send_records({report("screen_send")});
    ASSERT_TRUE(eventually([&] { return fail_event().has_value(); })) << "a report reaches the page";
    EXPECT_EQ((*fail_event())["feature"], "screen_send");
    EXPECT_EQ((*fail_event())["side"], "remote");
    constexpr int k_reports = 2'000;
    for (int i = 0; i < k_reports / 100; ++i)
        send_records(std::vector<ls::LinkRecord>(100, report(i % 2 ? "screen_send" : "no_such_feature")));
    // Frames of one line are handled in order: the pong follows every report.
    ls::LinkRecord ping{ls::k_record_keepalive, {}};
    frame::put_u32le(ping.payload, 9);
    frame::put_u32le(ping.payload, 0);
    send_records({ping});
    ASSERT_TRUE(raw_await_record(pair->b, [](const ls::LinkRecord& r) {
        return r.kind == ls::k_record_keepalive && r.payload[4] == 9;
    }));
    EXPECT_LT(pair->a.events->named("link:fail").size(), 100u);
    EXPECT_EQ(a->state(), ls::SessionState::Ready);
}

TEST_F(SessionHostilePeer, ThePeersCloseRecordClosesTheSession) {
    send_records({ls::LinkRecord{ls::k_record_session_close, {8}}});
    ASSERT_TRUE(eventually([&] { return pair->a.held_off->load() == 200; }));
    EXPECT_EQ(a->state(), ls::SessionState::Closed);
    EXPECT_TRUE(eventually([&] { return logged_text().find("link 200: oturum kapandı (Peer(8))") != std::string::npos; }));
}

// A frame of many pings draws one answer, to its last ping: a peer cannot have one write a record.
TEST_F(SessionHostilePeer, AFrameOfPingsDrawsOneAnswer) {
    auto ping = [](std::uint32_t seq) {
        ls::LinkRecord r{ls::k_record_keepalive, {}};
        frame::put_u32le(r.payload, seq);
        frame::put_u32le(r.payload, 0);
        return r;
    };
    std::vector<ls::LinkRecord> pings;
    for (std::uint32_t seq = 1; seq <= 500; ++seq) pings.push_back(ping(seq));
    send_records(pings);
    send_records({ping(9001)});
    // Answers carry 0 where a ping carries its sequence; the session's own pings are passed over.
    std::vector<std::uint32_t> answered;
    bool last = false;
    for (int frames = 0; !last && frames < 2'000; ++frames) {
        auto framed = raw_recv(pair->b, 0);
        ASSERT_TRUE(framed && framed->size() >= 2);
        auto records = frame::link_record_read(std::span<const std::uint8_t>(*framed).subspan(2));
        ASSERT_TRUE(records);
        for (const auto& r : *records) {
            if (r.kind != ls::k_record_keepalive || r.payload.size() != 8) continue;
            if (r.payload[0] | r.payload[1] | r.payload[2] | r.payload[3]) continue;
            const std::uint32_t echo = r.payload[4] | r.payload[5] << 8 | r.payload[6] << 16 | r.payload[7] << 24;
            if (echo == 9001) last = true;
            else answered.push_back(echo);
        }
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(answered, std::vector<std::uint32_t>{500});
    EXPECT_EQ(a->state(), ls::SessionState::Ready);
}

// What the peer sends after its close record, in the same frame or a later one, is not acted on.
TEST_F(SessionHostilePeer, NothingAfterThePeersCloseRecordIsActedOn) {
    const std::string detail = core::link::caps_registry::cap_to_json_value(ls::cap_unsupported("no_portal")).dump();
    const std::string scope = "screen_send";
    ls::LinkRecord report{ls::k_record_fail_report, {static_cast<std::uint8_t>(scope.size()), 0}};
    report.payload.insert(report.payload.end(), scope.begin(), scope.end());
    frame::put_u32le(report.payload, static_cast<std::uint32_t>(detail.size()));
    report.payload.insert(report.payload.end(), detail.begin(), detail.end());
    send_records({ls::LinkRecord{ls::k_record_session_close, {0}}, report});
    send_records({report});
    ASSERT_TRUE(eventually([&] { return a->state() == ls::SessionState::Closed; }));
    EXPECT_TRUE(pair->a.events->named("link:fail").empty()) << pair->a.events->named("link:fail").front().dump();
}

// The same raw peer with a session the stand-in knows: a sealed frame on the control line that does
// not open ends the session as a key mismatch, and the service hears "key_mismatch" before the
// peer's close record goes out (the peer, seeing its transports close, finds the session over).
class ControlLineFailure : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        capture_log();
        m_rig = Rig::start();
        m_client = standin_link_client(service(), "token-user-9", 9, std::make_shared<core::link::api::RateLimiter>());
    }

    // A pair with a raw b whose session the stand-in holds; none when it did not come up.
    std::unique_ptr<Pair> service_pair(PairOptions& options) {
        auto created = run(core::link::api::link_api_create_session(*m_client, 200));
        EXPECT_TRUE(created);
        if (!created) return nullptr;
        options.raw_b = true;
        options.session_id = created->session_id;
        options.api_a = ls::session_api_over(m_client);
        std::string why;
        auto pair = make_pair(*m_rig, options, &why);
        EXPECT_TRUE(pair) << why;
        service().clear_requests();
        return pair;
    }

    std::unique_ptr<Rig> m_rig;
    std::shared_ptr<core::link::api::LinkApiClient> m_client;
};

TEST_F(ControlLineFailure, AFrameThatDoesNotOpenEndsTheSessionAsAKeyMismatchTheServiceHearsFirst) {
    struct Case {
        std::string name;
        std::function<void(Side&)> send;
    };
    const std::vector<Case> cases = {
        {"random bytes",
         [](Side& b) {
             Bytes noise(16);
             randombytes_buf(noise.data(), noise.size());
             raw_send(b, 0, noise, false);
         }},
        {"a replayed frame",
         [](Side& b) {
             auto sealed = b.sealer->seal(0, frame::control_frame(std::vector<ls::LinkRecord>{}));
             ASSERT_TRUE(sealed);
             ASSERT_TRUE(run(lr::rtc_dc_send(*b.raw[0], *sealed)));
             ASSERT_TRUE(run(lr::rtc_dc_send(*b.raw[0], *sealed)));  // the same nonce again
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PairOptions options;
        auto pair = service_pair(options);
        ASSERT_TRUE(pair);
        auto a = pair->a.session;
        const std::string path = "/api/link/sessions/" + options.session_id;
        c.send(pair->b);
        auto closed = raw_await_record(pair->b, [](const ls::LinkRecord& r) { return r.kind == ls::k_record_session_close; });
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->payload, Bytes{9});
        // The end was made before the close record went out.
        const std::vector<nlohmann::json> ends = {nlohmann::json{{"reason", "key_mismatch"}}};
        EXPECT_EQ(standin_logged(service(), "DELETE", path), ends);
        ASSERT_TRUE(eventually([&] { return !pair->a.events->named("link:fail").empty(); }));
        EXPECT_EQ(a->state(), ls::SessionState::Closed);
        const auto fail = pair->a.events->named("link:fail").back();
        EXPECT_EQ(fail["side"], "local");
        EXPECT_EQ(fail["cap"]["reason"]["code"], "key_mismatch");
        EXPECT_EQ(fail["cap"]["reason"]["params"]["detail"], "decrypt_failed");
        EXPECT_NE(logged_text().find("link 200: hat koptu (proto:decrypt_failed)"), std::string::npos);
    }
}

}  // namespace session_hostile_test
}  // namespace velorn::test::session_pair
