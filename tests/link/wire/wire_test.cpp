// The wire session over a real Noise TCP link on loopback: against a second wire session, and against
// a raw peer that writes and reads the frames itself (pings, hostile records, unanswered opens, id
// reuse after the counter wraps, idle close, close through the handle).

#include <gtest/gtest.h>

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <thread>

#include "core/src/ctx/runtime.hpp"
#include "core/src/ctx/spawn.hpp"
#include "tests/support/core_task.hpp"
#include "core/src/link/frame/link_frame.hpp"
#include "core/src/link/noise/keys.hpp"
#include "core/src/link/noise_tcp/noise_tcp_link.hpp"
#include "core/src/link/session/failure_report.hpp"
#include "core/src/link/wire/session.hpp"

namespace velorn::test::wire_test {

using velorn::test::core_task::run;
using velorn::test::core_task::eventually;

namespace lw = core::link::wire;
namespace ls = core::link::session;
namespace nt = core::link::noise_tcp;
namespace fr = core::link::frame;
using core::link::chan::ChanError;
using boost::asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Two Noise TCP links joined on loopback.
std::pair<std::shared_ptr<nt::NoiseTcpLink>, std::shared_ptr<nt::NoiseTcpLink>> link_pair() {
    auto& io = core::ctx::core_runtime_handle().io();
    tcp::socket a(io), b(io);
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    auto ka = core::link::noise::KeyPair::generate();
    auto kb = core::link::noise::KeyPair::generate();
    const Bytes prologue = {'v', 'd', 'r', 'o', 'i', 'd', '/', '1'};
    auto first = core::ctx::core_spawn(nt::noise_tcp_handshake(std::move(a), ka.secret, kb.public_key, prologue, {}, true,
                                                               nt::PathCode::LanDirect));
    auto second = core::ctx::core_spawn(nt::noise_tcp_handshake(std::move(b), kb.secret, ka.public_key, prologue, {},
                                                                false, nt::PathCode::LanDirect));
    auto one = first.join();
    auto two = second.join();
    if (!one || !*one || !two || !*two) throw std::runtime_error("handshake");
    return {(*one)->link, (*two)->link};
}

struct HandlerLog {
    std::mutex mutex;
    int opens = 0;
    std::vector<Bytes> messages;
    std::vector<ls::CloseCause> closes;
    std::optional<ls::ChanContext> context;
    std::size_t close_count() {
        std::lock_guard lock(mutex);
        return closes.size();
    }
    std::size_t message_count() {
        std::lock_guard lock(mutex);
        return messages.size();
    }
};

struct Recording final : ls::ChanHandler {
    Recording(std::uint8_t k, std::shared_ptr<HandlerLog> l) : kind_byte(k), log(std::move(l)) {}
    std::uint8_t kind() const override { return kind_byte; }
    void on_open(const ls::ChanContext& c) override {
        std::lock_guard lock(log->mutex);
        ++log->opens;
        log->context = c;
    }
    core::link::chan::ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t) override {
        std::lock_guard lock(log->mutex);
        log->messages.emplace_back(body.begin(), body.end());
        return {};
    }
    void on_close(const ls::CloseCause& cause) override {
        std::lock_guard lock(log->mutex);
        log->closes.push_back(cause);
    }
    std::uint8_t kind_byte;
    std::shared_ptr<HandlerLog> log;
};

// The raw end: frames written and read by hand.
struct Raw {
    std::shared_ptr<nt::NoiseTcpLink> link;
    void send_records(const std::vector<ls::LinkRecord>& records) {
        auto sent = run(link->send(fr::control_frame(records)));
        ASSERT_TRUE(sent);
    }
    // The control records received until `pred` matches one (other frames skipped); none at the end.
    std::optional<ls::LinkRecord> await(const std::function<bool(const ls::LinkRecord&)>& pred,
                                        std::vector<ls::LinkRecord>* seen = nullptr) {
        for (;;) {
            auto got = run(link->recv());
            if (!got) return std::nullopt;
            auto view = fr::frame_parse(*got);
            if (!view || view->channel != 0) continue;
            auto records = fr::link_record_read(view->body);
            if (!records) return std::nullopt;
            for (auto& r : *records) {
                if (seen) seen->push_back(r);
                if (pred(r)) return r;
            }
        }
    }
    bool ends() {
        for (;;) {
            auto got = run(link->recv());
            if (!got) return true;
        }
    }
};

std::function<bool(const ls::LinkRecord&)> kind_is(std::uint8_t k) {
    return [k](const ls::LinkRecord& r) { return r.kind == k; };
}

ls::LinkRecord open_rec(std::uint8_t id, std::uint8_t kind, std::string label = "x") {
    ls::LinkRecord r{lw::k_record_open, {id, kind}};
    fr::put_u32le(r.payload, static_cast<std::uint32_t>(label.size()));
    r.payload.insert(r.payload.end(), label.begin(), label.end());
    return r;
}

lw::WireTimings quick() {
    lw::WireTimings t;
    t.keepalive = 50ms;
    t.idle_limit = 10s;
    t.open_wait = 5s;
    t.abort_delay = 30ms;
    return t;
}

// Accepts kind 3 with recording handlers, refuses kind 4 with code 7, answers kind 5 with a capability
// state, and holds kind 6 until `release` fires.
struct Hook {
    std::mutex mutex;
    std::vector<std::shared_ptr<HandlerLog>> accepted;
    std::shared_ptr<core::ctx::Completer<void>> release = std::make_shared<core::ctx::Completer<void>>();
    core::ctx::Pending<void> released = release->pending();

    lw::WireAcceptHook hook() {
        return [this](std::uint8_t kind, std::string) -> boost::asio::awaitable<lw::WireAnswer> {
            return answer(kind);
        };
    }
    boost::asio::awaitable<lw::WireAnswer> answer(std::uint8_t kind) {
        if (kind == 6) co_await core::ctx::async_join(released);
        if (kind == 3 || kind == 6) {
            auto log = std::make_shared<HandlerLog>();
            {
                std::lock_guard lock(mutex);
                accepted.push_back(log);
            }
            co_return lw::WireAccept{std::make_unique<Recording>(kind, log)};
        }
        if (kind == 4) co_return lw::WireRefuse{7};
        co_return lw::WireUnavailable{ls::cap_unsupported("not_in_build")};
    }
    std::shared_ptr<HandlerLog> last() {
        std::lock_guard lock(mutex);
        return accepted.empty() ? nullptr : accepted.back();
    }
};

TEST(WireOutbox, ControlFirstThenAudioThenVideoAndEachLaneBounded) {
    lw::WireOutbox box;
    EXPECT_EQ(box.push(lw::Lane::Video, {3}), lw::Pushed::Queued);
    EXPECT_EQ(box.push(lw::Lane::Audio, {2}), lw::Pushed::Queued);
    EXPECT_EQ(box.push(lw::Lane::Control, {1}), lw::Pushed::Queued);
    EXPECT_EQ(box.push(lw::Lane::Control, {1, 1}), lw::Pushed::Queued);
    std::vector<Bytes> order;
    for (int i = 0; i < 4; ++i) order.push_back(*run(box.pop()));
    EXPECT_EQ(order, (std::vector<Bytes>{{1}, {1, 1}, {2}, {3}}));

    for (std::size_t i = 0; i < lw::k_video_limit; ++i) EXPECT_EQ(box.push(lw::Lane::Video, {0}), lw::Pushed::Queued);
    EXPECT_EQ(box.push(lw::Lane::Video, {0}), lw::Pushed::Full);
    for (std::size_t i = 0; i < lw::k_audio_limit; ++i) EXPECT_EQ(box.push(lw::Lane::Audio, {0}), lw::Pushed::Queued);
    EXPECT_EQ(box.push(lw::Lane::Audio, {0}), lw::Pushed::Full);
    EXPECT_EQ(box.push(lw::Lane::Control, Bytes(lw::k_control_limit + 1, 0)), lw::Pushed::Full) << "bounded by bytes";
    EXPECT_EQ(box.push(lw::Lane::Control, Bytes(1000, 0)), lw::Pushed::Queued);
    EXPECT_EQ(box.control_bytes(), 1000u);
    box.close();
    EXPECT_EQ(box.push(lw::Lane::Control, {1}), lw::Pushed::Closed);
    std::size_t drained = 0;
    while (run(box.pop())) ++drained;
    EXPECT_EQ(drained, 1 + lw::k_audio_limit + lw::k_video_limit) << "what was queued still leaves";
}

TEST(WireSession, TwoSessionsOpenAcceptRefuseAndTalk) {
    auto [la, lb] = link_pair();
    Hook hook_a;
    auto a = lw::wire_session_start(la, 100, ls::PeerRecord{"phone", "android", "1111 2222 3333", 200}, hook_a.hook(),
                                    quick());
    auto b = lw::wire_session_start(lb, 200, ls::PeerRecord{"pc", "linux", "4444 5555 6666", 100}, nullptr, quick());
    EXPECT_EQ(a->state(), ls::SessionState::Ready);
    EXPECT_EQ(a->path(), nt::PathCode::LanDirect);

    // b (the larger id) opens odd ids from 17.
    std::vector<std::uint8_t> ids;
    auto opened_log = std::make_shared<HandlerLog>();
    for (int i = 0; i < 3; ++i) {
        auto opened = run(b->open_channel(3, "files", std::make_unique<Recording>(3, i == 0 ? opened_log : std::make_shared<HandlerLog>())));
        ASSERT_TRUE(opened) << opened.error().to_text();
        ids.push_back(opened->channel);
    }
    EXPECT_EQ(ids, (std::vector<std::uint8_t>{17, 19, 21}));
    auto accepted = hook_a.last();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->opens, 1);
    EXPECT_EQ(accepted->context->peer.device_id, 200);
    EXPECT_EQ(accepted->context->link.lock(), a);

    // Messages both ways on channel 17.
    ASSERT_TRUE(opened_log->context->sink->send(17, 2, Bytes{1, 2, 3}));
    ASSERT_TRUE(eventually([&] { return hook_a.accepted.front()->message_count() == 1; }));
    ASSERT_TRUE(hook_a.accepted.front()->context->sink->send(17, 2, Bytes{4}));
    ASSERT_TRUE(eventually([&] { return opened_log->message_count() == 1; }));

    // The hook's refusal with its code, and the capability answer (refused with 4).
    auto refused_log = std::make_shared<HandlerLog>();
    auto refused = run(b->open_channel(4, "fs", std::make_unique<Recording>(4, refused_log)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ChanError::rejected(7));
    ASSERT_EQ(refused_log->close_count(), 1u);
    EXPECT_EQ(refused_log->closes[0].kind, ls::CloseCause::Kind::Peer);
    EXPECT_EQ(refused_log->closes[0].code, 7);
    EXPECT_EQ(run(b->open_channel(5, "", std::make_unique<Recording>(5, std::make_shared<HandlerLog>()))).error(),
              ChanError::rejected(4));

    // a (the smaller id) opens even ids; b refuses everything with 4.
    auto from_a = run(a->open_channel(3, "x", std::make_unique<Recording>(3, std::make_shared<HandlerLog>())));
    EXPECT_EQ(from_a.error(), ChanError::rejected(4));

    // Closing a channel reaches the other side's handler with the code.
    b->close_channel(17, 3);
    ASSERT_TRUE(eventually([&] { return hook_a.accepted.front()->close_count() == 1; }));
    EXPECT_EQ(hook_a.accepted.front()->closes[0].code, 3);

    // Closing a session through its handle ends the other one too.
    run(a->close(ls::CloseCause::local()));
    EXPECT_EQ(a->state(), ls::SessionState::Closed);
    ASSERT_TRUE(eventually([&] { return b->state() == ls::SessionState::Closed; }));
    EXPECT_FALSE(run(b->open_channel(3, "x", std::make_unique<Recording>(3, std::make_shared<HandlerLog>()))));
}

TEST(WireSession, ARawPeerSeesPingsAnswersAndRefusals) {
    auto [la, lb] = link_pair();
    Hook hook_a;
    auto a = lw::wire_session_start(la, 100, ls::PeerRecord{"phone", "android", "", 200}, hook_a.hook(), quick());
    Raw raw{lb};

    std::vector<std::uint32_t> sequence;
    for (int i = 0; i < 3; ++i) {
        auto ping = raw.await(kind_is(lw::k_record_ping));
        ASSERT_TRUE(ping);
        ASSERT_EQ(ping->payload.size(), 8u);
        sequence.push_back(ping->payload[0] | ping->payload[1] << 8);
        EXPECT_EQ(Bytes(ping->payload.begin() + 4, ping->payload.end()), (Bytes{0, 0, 0, 0}));
    }
    EXPECT_EQ(sequence, (std::vector<std::uint32_t>{1, 2, 3}));

    // Ids the peer may not use (its own parity is odd here; below 16; of this side's parity) are refused.
    for (std::uint8_t bad_id : {std::uint8_t(3), std::uint8_t(16), std::uint8_t(200)}) {
        raw.send_records({open_rec(bad_id, 3)});
        auto answer = raw.await(kind_is(lw::k_record_refused));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->payload, (Bytes{bad_id, 4}));
    }
    // A capability answer: one frame with 0x8B ("chan:<id>", the state's JSON) and 0x83 (id, 4).
    raw.send_records({open_rec(21, 5)});
    std::vector<ls::LinkRecord> seen;
    auto refusal = raw.await(kind_is(lw::k_record_refused), &seen);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->payload, (Bytes{21, 4}));
    ASSERT_GE(seen.size(), 2u);
    const auto& notice = seen[seen.size() - 2];
    ASSERT_EQ(notice.kind, lw::k_record_cap_notice);
    const std::string text(notice.payload.begin(), notice.payload.end());
    EXPECT_NE(text.find("chan:21"), std::string::npos);
    EXPECT_NE(text.find("not_in_build"), std::string::npos);

    // An open request the peer withdraws before the hook answers: the handler hears only a close
    // (peer code 0) and nothing is sent.
    raw.send_records({open_rec(23, 6)});
    raw.send_records({fr::chan_code_record(lw::k_record_closed, 23, 0)});
    auto wire = lw::wire_session_of(*a);
    ASSERT_TRUE(wire);
    ASSERT_TRUE(eventually([&] {  // the withdrawal has arrived before the hook answers
        std::lock_guard lock(wire->mutex);
        auto it = wire->pending_accept.find(23);
        return it != wire->pending_accept.end() && it->second;
    }));
    hook_a.release->set();
    ASSERT_TRUE(eventually([&] { auto l = hook_a.last(); return l && l->close_count() == 1; }));
    EXPECT_EQ(hook_a.last()->opens, 0);
    EXPECT_EQ(hook_a.last()->closes[0].code, 0);

    // A malformed record closes the session.
    raw.send_records({ls::LinkRecord{lw::k_record_open, {1, 2}}});
    ASSERT_TRUE(eventually([&] { return a->state() == ls::SessionState::Closed; }));
    EXPECT_TRUE(raw.ends());
}

TEST(WireSession, UnansweredOpensTimeOutAndIdsInUseAreSkippedAfterTheWrap) {
    auto [la, lb] = link_pair();
    auto timings = quick();
    timings.open_wait = 200ms;
    auto a = lw::wire_session_start(la, 100, ls::PeerRecord{"phone", "android", "", 200}, nullptr, timings);
    Raw raw{lb};

    auto log = std::make_shared<HandlerLog>();
    auto timed_out = run(a->open_channel(3, "x", std::make_unique<Recording>(3, log)));
    EXPECT_EQ(timed_out.error(), ChanError::timeout());
    auto withdrawn = raw.await(kind_is(lw::k_record_closed));
    ASSERT_TRUE(withdrawn);
    EXPECT_EQ(withdrawn->payload, (Bytes{16, 2}));
    ASSERT_EQ(log->close_count(), 1u);
    EXPECT_EQ(log->closes[0].kind, ls::CloseCause::Kind::Transport);

    // The raw peer accepts every open from now on.
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        while (!stop.load()) {
            auto open = raw.await(kind_is(lw::k_record_open));
            if (!open) return;
            raw.send_records({ls::LinkRecord{lw::k_record_accepted, {open->payload[0]}}});
        }
    });
    std::vector<std::uint8_t> ids;
    for (int i = 0; i < 120; ++i) {
        auto opened = run(a->open_channel(3, "x", std::make_unique<Recording>(3, std::make_shared<HandlerLog>())));
        ASSERT_TRUE(opened) << i << " " << opened.error().to_text();
        ids.push_back(opened->channel);
    }
    EXPECT_EQ(ids.front(), 18);
    EXPECT_EQ(ids[118], 254);
    EXPECT_EQ(ids.back(), 16) << "after the wrap, the one free id";
    // Every even id from 16 is taken now (16 was freed by the time-out and taken again after the wrap).
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 16), 1);
    auto full = run(a->open_channel(3, "x", std::make_unique<Recording>(3, std::make_shared<HandlerLog>())));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().to_text(), "chan_ids_exhausted");
    // One closes; its id is the only one an open may take.
    a->close_channel(100, 0);
    auto reused = run(a->open_channel(3, "x", std::make_unique<Recording>(3, std::make_shared<HandlerLog>())));
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->channel, 100);

    stop.store(true);
    run(a->close(ls::CloseCause::local()));
    acceptor.join();
}

TEST(WireSession, ASilentPeerIsClosedAndAClosingHandleTellsThePeer) {
    {
        auto [la, lb] = link_pair();
        auto timings = quick();
        timings.idle_limit = 150ms;
        auto a = lw::wire_session_start(la, 100, ls::PeerRecord{"phone", "android", "", 200}, nullptr, timings);
        ASSERT_TRUE(eventually([&] { return a->state() == ls::SessionState::Closed; }));
        Raw raw{lb};
        EXPECT_TRUE(raw.ends());
    }
    auto [la, lb] = link_pair();
    Hook hook_a;
    auto a = lw::wire_session_start(la, 100, ls::PeerRecord{"phone", "android", "", 200}, hook_a.hook(), quick());
    Raw raw{lb};
    raw.send_records({open_rec(17, 3)});
    ASSERT_TRUE(raw.await(kind_is(lw::k_record_accepted)));
    run(a->close(ls::CloseCause::emergency()));
    auto closed = raw.await(kind_is(lw::k_record_session_closed));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->payload, (Bytes{0}));
    ASSERT_EQ(hook_a.last()->close_count(), 1u);
    EXPECT_EQ(hook_a.last()->closes[0].kind, ls::CloseCause::Kind::Emergency);
    EXPECT_TRUE(raw.ends());
}

}  // namespace velorn::test::wire_test

namespace velorn::test::wire_test {

TEST(WireSession, AnOpenThePeerClosedBeforeItsAcceptFails) {
    auto [la, lb] = link_pair();
    auto a = lw::wire_session_start(la, 100, ls::PeerRecord{"phone", "android", "", 200}, nullptr, quick());
    Raw raw{lb};
    auto log = std::make_shared<HandlerLog>();
    auto opening = core::ctx::core_spawn(a->open_channel(3, "x", std::make_unique<Recording>(3, log)));
    auto open = raw.await(kind_is(lw::k_record_open));
    ASSERT_TRUE(open);
    const std::uint8_t id = open->payload[0];
    // The peer closes the id, then accepts it: the open is over, not opened.
    raw.send_records({fr::chan_code_record(lw::k_record_closed, id, 3), ls::LinkRecord{lw::k_record_accepted, {id}}});
    auto opened = opening.join();
    ASSERT_TRUE(opened);
    ASSERT_FALSE(*opened);
    EXPECT_EQ(opened->error(), ChanError::rejected(3));
    ASSERT_EQ(log->close_count(), 1u);
    EXPECT_EQ(log->closes[0].kind, ls::CloseCause::Kind::Peer);
    EXPECT_EQ(log->closes[0].code, 3);
    run(a->close(ls::CloseCause::local()));
}

}  // namespace velorn::test::wire_test

namespace velorn::test::wire_test {

TEST(WireSession, APeerThatNeverReadsIsClosed) {
    auto [la, lb] = link_pair();
    auto timings = quick();
    timings.idle_limit = 60s;  // the peer is not silent for the session's purposes
    timings.write_stall = 300ms;
    auto a = lw::wire_session_start(la, 100, ls::PeerRecord{"phone", "android", "", 200}, nullptr, timings);
    // Frames until the socket and the control lane are full: the writer is stuck behind a peer that
    // reads nothing.
    auto wire = lw::wire_session_of(*a);
    ASSERT_TRUE(wire);
    const Bytes body(60'000, 7);
    bool full = false;
    for (int i = 0; i < 2000 && !full; ++i) {
        auto sent = lw::wire_frame_send(*wire, 17, 2, body);
        full = !sent && sent.error().to_text() == "buffer_full";
    }
    EXPECT_TRUE(full);
    EXPECT_TRUE(eventually([&] { return a->state() == ls::SessionState::Closed; }));
    Raw raw{lb};
    EXPECT_TRUE(raw.ends());
}

}  // namespace velorn::test::wire_test
