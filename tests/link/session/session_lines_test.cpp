// Frame lines without a peer: queues bounded by bytes, what counts as sent, sealed lines that have
// no sealer, and the line chosen for a frame.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/src/link/frame/link_frame.hpp"
#include "core/src/link/noise/explicit_nonce_transport.hpp"
#include "core/src/link/session/channel_table.hpp"
#include "core/src/link/session/failure_report.hpp"
#include "core/src/link/session/frame_dispatch.hpp"
#include "core/src/link/session/line_tasks.hpp"
#include "core/src/link/session/session_close.hpp"
#include "tests/link/session/session_pair.hpp"

namespace velorn::test::session_pair {
namespace session_lines_test {

// A transport whose writes wait until released, and whose reads wait until it is closed.
class StuckTransport final : public ls::LineTransport {
  public:
    boost::asio::awaitable<core::link::chan::ChanResult<void>> write(Bytes message) override {
        {
            std::lock_guard lock(m_mutex);
            writes.push_back(std::move(message));
        }
        auto gate = m_gate.pending();
        co_await core::ctx::async_join(gate);
        co_return core::link::chan::ChanResult<void>{};
    }
    boost::asio::awaitable<core::link::chan::ChanResult<Bytes>> read() override {
        auto gate = m_closed.pending();
        co_await core::ctx::async_join(gate);
        co_return core::link::chan::chan_fail(core::link::chan::ChanError::closed());
    }
    void close() override {
        m_closed.set();
        m_gate.set();
    }
    std::size_t write_count() {
        std::lock_guard lock(m_mutex);
        return writes.size();
    }

    std::vector<Bytes> writes;

  private:
    std::mutex m_mutex;
    core::ctx::Completer<void> m_gate;  // never released: the first write stays in flight
    core::ctx::Completer<void> m_closed;
};

TEST(SessionLines, AQueueRefusesWhatWouldPassItsBoundAndCountsOnlyWhatItTook) {
    auto s = lone_session(100, 200);
    auto transport = std::make_shared<StuckTransport>();
    auto line = ls::link_chan_new(s, ls::LineKind::DataChannel, 0, transport, false, 0);
    ls::link_line_insert(*s, 0, line);

    const Bytes big(1024 * 1024, 7);
    std::size_t accepted = 0;
    core::link::chan::ChanResult<void> last;
    for (int i = 0; i < 64; ++i) {
        last = ls::link_frame_send(*s, 0, false, big);
        if (!last) break;
        ++accepted;
    }
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().to_text(), "buffer_full");
    EXPECT_LE(accepted * big.size(), ls::k_line_queue_max + big.size());
    // Bytes sent counts only accepted buffers; the refused one is not traffic.
    EXPECT_EQ(s->bytes_sent.load(), accepted * big.size());
    EXPECT_EQ(ls::link_sink_buffered(*s, 0), accepted * big.size());
    run(s->close(ls::CloseCause::transport()));
}

TEST(SessionLines, ATooLargeFrameOnASealedLineIsNotCountedAsSent) {
    auto s = lone_session(100, 200);
    auto transport = std::make_shared<StuckTransport>();
    std::array<std::uint8_t, 32> k{};
    core::link::noise::Hash h{};
    s->sealer.set(std::make_shared<core::link::frame::FrameSealer>(core::link::noise::ExplicitNonceTransport(
        core::link::noise::Role::initiator, core::link::noise::CipherState(core::link::noise::SecretKey(k)),
        core::link::noise::CipherState(core::link::noise::SecretKey(k)), h)));
    ls::link_line_insert(*s, 0, ls::link_chan_new(s, ls::LineKind::DataChannel, 0, transport, true, 0));
    EXPECT_EQ(ls::link_frame_send(*s, 0, false, Bytes(65'520, 1)).error().to_text(), "too_large");
    EXPECT_EQ(s->bytes_sent.load(), 0u);
    EXPECT_TRUE(ls::link_frame_send(*s, 0, false, Bytes(65'519, 1)));
    EXPECT_EQ(s->bytes_sent.load(), 65'519u);
    run(s->close(ls::CloseCause::transport()));
}

// A transport that refuses every message, as a data channel refuses one over its size.
class RefusingTransport final : public ls::LineTransport {
  public:
    boost::asio::awaitable<core::link::chan::ChanResult<void>> write(Bytes) override {
        refused.fetch_add(1);
        co_return core::link::chan::chan_fail(core::link::chan::ChanError::too_large());
    }
    boost::asio::awaitable<core::link::chan::ChanResult<Bytes>> read() override {
        auto gate = m_ended;  // a read that starts after the close ends at once
        co_await core::ctx::async_join(gate);
        co_return core::link::chan::chan_fail(core::link::chan::ChanError::closed());
    }
    void close() override { m_closed.set(); }
    std::atomic<int> refused{0};

  private:
    core::ctx::Completer<void> m_closed;
    core::ctx::Pending<void> m_ended = m_closed.pending();
};

TEST(SessionLines, ABufferTheTransportRefusesIsNotCountedAsSent) {
    // Queued for the line's writer, or written from the sender's coroutine on an idle line.
    for (const bool now : {false, true}) {
        SCOPED_TRACE(now);
        auto s = lone_session(100, 200);
        s->set_path(0);
        auto transport = std::make_shared<RefusingTransport>();
        ls::link_line_insert(*s, 18, ls::link_chan_new(s, ls::LineKind::DataChannel, 18, transport, false, 18));
        auto slot = std::make_shared<ls::HandlerSlot>();
        s->channels.with([&](auto& t) { t[18] = ls::ChannelEntry{18, std::nullopt, 0, slot, false, 3}; });
        Bytes framed(300'000, 18);
        if (now) {
            EXPECT_FALSE(run(s->sink->send_framed_now(18, std::move(framed))));
        } else {
            ASSERT_TRUE(s->sink->send_framed(18, std::move(framed)));
        }
        // The refusal ends the channel's line; what it refused is not traffic.
        ASSERT_TRUE(eventually([&] { return s->lines.with([](const auto& t) { return !t.contains(18); }); }));
        EXPECT_EQ(transport->refused.load(), 1);
        EXPECT_EQ(s->bytes_sent.load(), 0u);
        EXPECT_EQ(ls::link_session_usage_delta(*s).value_or(core::link::api::UsageReport{}).bytes_up, 0u);
        run(s->close(ls::CloseCause::transport()));
    }
}

TEST(SessionLines, AFrameSentNowOnAnIdleLineIsWrittenByTheSenderAndWhatFollowsWaitsBehindIt) {
    auto s = lone_session(100, 200);
    auto transport = std::make_shared<GatedTransport>();
    ls::link_line_insert(*s, 0, ls::link_chan_new(s, ls::LineKind::DataChannel, 0, transport, false, 0));
    const Bytes first{0, 1, 'a'};
    const Bytes queued{0, 1, 'b'};
    const Bytes later{0, 1, 'c'};
    // Nothing queued and the writer idle: the sender's own coroutine writes, and waits with the write.
    auto sending = core::ctx::core_spawn(s->sink->send_framed_now(0, first));
    ASSERT_TRUE(eventually([&] { return transport->written().size() == 1; }));
    EXPECT_FALSE(sending.is_ready());
    EXPECT_EQ(ls::link_sink_buffered(*s, 0), first.size());
    // Meanwhile frames are queued, a frame sent now as well: none passes the one being written.
    ASSERT_TRUE(s->sink->send_framed(0, queued));
    ASSERT_TRUE(run(s->sink->send_framed_now(0, later)));
    transport->release();
    ASSERT_TRUE(sending.join().value_or(core::link::chan::chan_fail(core::link::chan::ChanError::closed())));
    ASSERT_TRUE(eventually([&] { return transport->written().size() == 3; }));
    EXPECT_EQ(transport->written(), (std::vector<Bytes>{first, queued, later}));
    EXPECT_EQ(transport->most(), 1);
    EXPECT_EQ(s->bytes_sent.load(), first.size() + queued.size() + later.size());
    EXPECT_TRUE(eventually([&] { return ls::link_sink_buffered(*s, 0) == 0; }));
    run(s->close(ls::CloseCause::transport()));
}

// The answering side's set-up waits for the peer's first control frame; a peer that never sends one
// must not keep that wait (and the session it holds) alive once the session has ended.
TEST(SessionLines, AWaitForTheFirstControlFrameEndsWithTheSession) {
    enum class End { Frame, Close, StopAtExit, Dropped };
    for (const End end : {End::Frame, End::Close, End::StopAtExit, End::Dropped}) {
        SCOPED_TRACE(static_cast<int>(end));
        auto s = lone_session(100, 200);
        auto waiting = core::ctx::core_spawn(ls::link_await_control_frame(s));
        switch (end) {
            case End::Frame: {
                const std::vector<ls::LinkRecord> records{ls::LinkRecord{ls::k_record_keepalive, Bytes(8, 0)}};
                const auto framed = core::link::frame::control_frame(records);
                ASSERT_TRUE(ls::link_frame_dispatch(s, framed, ls::LineKind::DataChannel, 0));
                break;
            }
            case End::Close: run(s->close(ls::CloseCause::transport())); break;
            case End::StopAtExit: ls::link_session_stop_now(s); break;
            case End::Dropped: s.reset(); break;
        }
        ASSERT_TRUE(eventually([&] { return waiting.is_ready(); }));
        auto seen = waiting.join();
        ASSERT_TRUE(seen);
        EXPECT_EQ(*seen, end == End::Frame);
    }
}

TEST(SessionLines, ASealedLineWithoutASealerNeverRunsAndClosesTheSession) {
    auto events = std::make_shared<Recorder>();
    auto s = lone_session(100, 200, nullptr, events);
    s->set_state(ls::SessionState::Ready);
    auto transport = std::make_shared<StuckTransport>();
    auto line = ls::link_chan_new(s, ls::LineKind::DataChannel, 0, transport, true, 0);
    ls::link_line_insert(*s, 0, line);
    EXPECT_FALSE(s->send_records({ls::LinkRecord{0x88, {1}}}));
    ASSERT_TRUE(eventually([&] { return !events->named("link:fail").empty(); }));
    EXPECT_EQ(s->state(), ls::SessionState::Closed);
    EXPECT_EQ(transport->write_count(), 0u) << "nothing may leave in clear text";
    auto fails = events->named("link:fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0]["cap"]["reason"]["code"], "protocol_error");
    EXPECT_EQ(fails[0]["cap"]["reason"]["params"]["detail"], "no_sealer");
}

// A transport that keeps every write, in order, and reads nothing until it is closed.
class RecordingTransport final : public ls::LineTransport {
  public:
    boost::asio::awaitable<core::link::chan::ChanResult<void>> write(Bytes message) override {
        std::lock_guard lock(m_mutex);
        m_writes.push_back(std::move(message));
        co_return core::link::chan::ChanResult<void>{};
    }
    boost::asio::awaitable<core::link::chan::ChanResult<Bytes>> read() override {
        auto gate = m_closed.pending();
        co_await core::ctx::async_join(gate);
        co_return core::link::chan::chan_fail(core::link::chan::ChanError::closed());
    }
    void close() override { m_closed.set(); }
    std::vector<Bytes> writes() {
        std::lock_guard lock(m_mutex);
        return m_writes;
    }

  private:
    std::mutex m_mutex;
    std::vector<Bytes> m_writes;
    core::ctx::Completer<void> m_closed;
};

TEST(SessionLines, FramesSentWhileAPendingQueueIsFlushedFollowIt) {
    auto s = lone_session(100, 200);
    auto slot = std::make_shared<ls::HandlerSlot>();
    s->channels.with([&](auto& t) { t[16] = ls::ChannelEntry{16, std::deque<Bytes>{}, 0, slot, false, 3}; });
    auto transport = std::make_shared<RecordingTransport>();
    ls::link_line_insert(*s, 16, ls::link_chan_new(s, ls::LineKind::DataChannel, 16, transport, false, 16));
    const auto frame_of = [](std::uint32_t n) {
        return core::link::frame::frame_build(
            16, 0, Bytes{std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
    };
    constexpr std::uint32_t k_queued = 4000, k_total = 8000;
    for (std::uint32_t n = 0; n < k_queued; ++n) ASSERT_TRUE(s->sink->send_framed(16, frame_of(n)));
    // Another thread goes on sending (as an input session does from its own worker) while the queue
    // is flushed: every frame keeps its place.
    std::promise<void> sending;
    std::atomic<std::uint32_t> sent{k_queued};
    std::thread other([&] {
        for (std::uint32_t n = k_queued; n < k_total; ++n) {
            if (!s->sink->send_framed(16, frame_of(n))) break;
            sent.store(n + 1);
            if (n == k_queued + 16) sending.set_value();
        }
    });
    sending.get_future().wait();
    const auto flushed = ls::link_chan_flush_pending(*s, 16, false);
    other.join();
    ASSERT_TRUE(flushed);
    ASSERT_EQ(sent.load(), k_total);
    ASSERT_TRUE(eventually([&] { return transport->writes().size() == k_total; }));
    const auto writes = transport->writes();
    for (std::uint32_t n = 0; n < k_total; ++n) ASSERT_EQ(writes[n], frame_of(n)) << "frame " << n;
    EXPECT_FALSE(s->channels.with([&](auto& t) { return t[16].pending.has_value(); }));
    run(s->close(ls::CloseCause::transport()));
}

TEST(SessionLines, APendingChannelQueueIsBoundedToo) {
    auto s = lone_session(100, 200);
    auto slot = std::make_shared<ls::HandlerSlot>();
    s->channels.with([&](auto& t) { t[16] = ls::ChannelEntry{16, std::deque<Bytes>{}, 0, slot, false, 3}; });
    const Bytes chunk(512 * 1024, 1);
    core::link::chan::ChanResult<void> r;
    int queued = 0;
    for (int i = 0; i < 32 && (r = s->sink->send(16, 0, chunk)); ++i) ++queued;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_text(), "buffer_full");
    EXPECT_GT(queued, 0);
    EXPECT_LE(static_cast<std::uint64_t>(queued) * chunk.size(), ls::k_pending_queue_max);
}

TEST(SessionLines, ABodyInTwoPartsOrFramedByTheCallerIsFramedAsTheJoinedBody) {
    auto s = lone_session(100, 200);
    auto slot = std::make_shared<ls::HandlerSlot>();
    s->channels.with([&](auto& t) { t[16] = ls::ChannelEntry{16, std::deque<Bytes>{}, 0, slot, false, 3}; });
    const Bytes head{2, 1, 0, 0, 0};
    const Bytes rest(70'000, 9);
    Bytes joined = head;
    joined.insert(joined.end(), rest.begin(), rest.end());
    ASSERT_TRUE(s->sink->send(16, 2, joined));
    ASSERT_TRUE(s->sink->send_parts(16, 2, head, rest));
    ASSERT_TRUE(s->sink->send_parts(16, 2, {}, joined));
    ASSERT_TRUE(s->sink->send_parts(16, 2, joined, {}));
    ASSERT_TRUE(s->sink->send_framed(16, core::link::frame::frame_build(16, 2, joined)));
    // A frame built for another channel, or too short to hold its head, is refused and not queued.
    EXPECT_FALSE(s->sink->send_framed(16, core::link::frame::frame_build(17, 2, joined)));
    EXPECT_FALSE(s->sink->send_framed(16, Bytes{16}));
    const auto frames = s->channels.with([&](auto& t) { return *t[16].pending; });
    ASSERT_EQ(frames.size(), 5u);
    for (const auto& f : frames) EXPECT_EQ(f, core::link::frame::frame_build(16, 2, joined));
    EXPECT_EQ(s->channels.with([&](auto& t) { return t[16].pending_bytes; }), 5 * (joined.size() + 2));
}

TEST(SessionLines, TheRelayLineCarriesEveryChannelAndTheBulkLineItsOwn) {
    auto s = lone_session(100, 200);
    auto relay = std::make_shared<StuckTransport>();
    auto bulk = std::make_shared<StuckTransport>();
    auto own = std::make_shared<StuckTransport>();
    ls::link_line_insert(*s, 18, ls::link_chan_new(s, ls::LineKind::DataChannel, 18, own, false, 18));
    ls::link_attach_bulk_line(*s, ls::link_chan_new(s, ls::LineKind::Bulk, 0, bulk, false, 0));
    EXPECT_EQ(s->path_code(), 4);
    ASSERT_TRUE(ls::link_frame_send(*s, 18, true, Bytes{18, 0}));
    ASSERT_TRUE(ls::link_frame_send(*s, 18, false, Bytes{18, 0}));
    EXPECT_TRUE(eventually([&] { return bulk->write_count() == 1 && own->write_count() == 1; }));
    ls::link_relay_install(*s, ls::link_chan_new(s, ls::LineKind::Relay, 0, relay, false, 127));
    ASSERT_TRUE(ls::link_frame_send(*s, 18, true, Bytes{18, 0}));
    ASSERT_TRUE(ls::link_frame_send(*s, 0, false, Bytes{0, 1}));
    EXPECT_TRUE(eventually([&] { return relay->write_count() == 1; }));
    ls::link_bulk_detach(*s);
    EXPECT_EQ(s->path_code(), 0);
    run(s->close(ls::CloseCause::transport()));
}

}  // namespace session_lines_test
}  // namespace velorn::test::session_pair
