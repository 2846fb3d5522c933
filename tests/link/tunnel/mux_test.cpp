// The stream multiplexer on its own: ids and parity, data and credit both ways, the half-close, and
// a hostile peer's frames fed straight in (bad ids, oversize and overrunning DATA, RESET storms).

#include <gtest/gtest.h>

#include "core/src/link/session/frame_line.hpp"
#include "core/src/link/tunnel/stream_mux.hpp"
#include "tests/link/tunnel/loop_link.hpp"
#include "tests/link/tunnel/mux_feed.hpp"

namespace velorn::test::loop_link {
namespace mux_test {

using mux_feed::fill_line;
using mux_feed::read_through;

// Records every frame a mux sends.
struct RecordingSink final : ls::ChannelSink {
    core::link::chan::ChanResult<void> send(std::uint8_t, std::uint8_t codec, std::span<const std::uint8_t> body) override {
        std::lock_guard lock(mutex);
        EXPECT_EQ(codec, lt::k_mux_codec);
        frames.emplace_back(body.begin(), body.end());
        return {};
    }
    std::size_t buffered(std::uint8_t) const override { return 0; }
    std::vector<Bytes> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(frames, {});
    }
    std::mutex mutex;
    std::vector<Bytes> frames;
};

// Sends onto a real session line (its byte cap and its drain signal) whose peer reads only when the
// test drains it.
struct LineSink final : ls::ChannelSink {
    core::link::chan::ChanResult<void> send(std::uint8_t channel, std::uint8_t codec, std::span<const std::uint8_t> body) override {
        return send_parts(channel, codec, body, {});
    }
    core::link::chan::ChanResult<void> send_parts(std::uint8_t channel, std::uint8_t codec, std::span<const std::uint8_t> head,
                                                  std::span<const std::uint8_t> rest) override {
        Bytes framed = {channel, codec};
        framed.insert(framed.end(), head.begin(), head.end());
        framed.insert(framed.end(), rest.begin(), rest.end());
        return line->push(std::move(framed));
    }
    std::size_t buffered(std::uint8_t) const override { return line->buffered(); }
    std::optional<core::ctx::Pending<void>> drained(std::uint8_t) const override { return line->drained(); }
    // The peer reads until the line holds nothing: the mux bodies read, DATA left out.
    std::vector<Bytes> drain_controls() {
        std::vector<Bytes> controls;
        while (line->queued() > 0) {
            auto next = run(line->pop());
            if (!next) break;
            const auto size = next->size();
            if ((*next)[2] != static_cast<std::uint8_t>(lt::MuxKind::Data)) controls.emplace_back(next->begin() + 2, next->end());
            line->written(size);
        }
        return controls;
    }
    std::shared_ptr<ls::FrameLine> line =
        std::make_shared<ls::FrameLine>(ls::LineKind::DataChannel, 16, nullptr, false, 16, nullptr);
};

Bytes frame(lt::MuxKind kind, std::uint32_t id, const Bytes& payload = {}) { return lt::mux_frame(kind, id, payload); }

Bytes u32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }

std::optional<lt::StreamItem> next_item(lt::MuxStream& s) { return run(s.recv_queue.pop()); }

class Mux : public ::testing::Test {
  protected:
    void SetUp() override { lt::stream_mux_attach(*serving, sink, 16); }
    std::shared_ptr<lt::StreamMux> serving = lt::stream_mux_new(0);
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

TEST_F(Mux, OpensTakeIdsOfTheirParityAndSkipIdsInUse) {
    auto dialing = lt::stream_mux_new(1);
    EXPECT_FALSE(lt::stream_mux_has_sender(*dialing));
    EXPECT_FALSE(lt::stream_mux_open(*dialing, {})) << "no sender: the OPEN cannot go out";
    lt::stream_mux_attach(*dialing, sink, 16);
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back((*lt::stream_mux_open(*dialing, {}))->id());
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 3, 5}));
    EXPECT_EQ((*lt::stream_mux_open(*serving, {}))->id(), 2u);
    const auto frames = sink->taken();
    ASSERT_EQ(frames.size(), 8u) << "each OPEN followed by its window grant";
    EXPECT_EQ(frames[2], frame(lt::MuxKind::Open, 3));

    // 256 at once at most; one more fails until a stream leaves.
    auto full = lt::stream_mux_new(1);
    lt::stream_mux_attach(*full, sink, 16);
    std::vector<std::shared_ptr<lt::MuxStream>> held;
    for (std::size_t i = 0; i < lt::k_max_streams; ++i) held.push_back(*lt::stream_mux_open(*full, {}));
    auto refused = lt::stream_mux_open(*full, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_text(), "too_many_streams");
    lt::tunnel_stream_reset(*held[3], 0);
    auto again = lt::stream_mux_open(*full, {});
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->id(), 513u);
}

TEST_F(Mux, HostileFramesAreRefusedByKind) {
    auto dialing = lt::stream_mux_new(1);
    lt::stream_mux_attach(*dialing, sink, 16);
    dialing->accept_queue.close();
    ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Open, 7)));
    struct Case {
        const char* what;
        std::shared_ptr<lt::StreamMux> mux;
        Bytes body;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"four bytes", serving, {2, 1, 0, 0}, "proto:stream_short"},
        {"OPEN of this side's parity", serving, frame(lt::MuxKind::Open, 4), "proto:stream_id"},
        {"OPEN of id 0", serving, frame(lt::MuxKind::Open, 0), "proto:stream_id"},
        {"OPEN of a live id", serving, frame(lt::MuxKind::Open, 7), "proto:stream_dup"},
        {"unknown kind", serving, frame(static_cast<lt::MuxKind>(9), 7), "proto:stream_kind"},
        {"RESET without code", serving, frame(lt::MuxKind::Reset, 7), "proto:stream_short"},
        {"WINDOW without credit", serving, frame(lt::MuxKind::Window, 7, {1, 0}), "proto:stream_short"},
        {"DATA for an unknown id", serving, frame(lt::MuxKind::Data, 99, {1}), ""},
        {"FIN for an unknown id", serving, frame(lt::MuxKind::Fin, 99), ""},
        {"WINDOW for an unknown id", serving, frame(lt::MuxKind::Window, 99, u32(5)), ""},
    };
    // Each case as bytes and as a whole session frame handed over in its buffer.
    for (const bool whole : {false, true}) {
        for (const auto& c : cases) {
            Bytes framed = {16, lt::k_mux_codec};
            framed.insert(framed.end(), c.body.begin(), c.body.end());
            auto r = whole ? lt::stream_mux_deliver_frame(*c.mux, std::move(framed), 2) : lt::stream_mux_deliver(*c.mux, c.body);
            if (c.error.empty()) {
                EXPECT_TRUE(r) << c.what << (whole ? " (frame)" : "");
            } else {
                ASSERT_FALSE(r) << c.what << (whole ? " (frame)" : "");
                EXPECT_EQ(r.error().to_text(), c.error) << c.what << (whole ? " (frame)" : "");
            }
        }
    }
    EXPECT_FALSE(lt::stream_mux_deliver_frame(*serving, Bytes{16}, 2)) << "a frame shorter than its head";
    sink->taken();
    // The dialing side takes no streams: an OPEN is answered with RESET 2 and nothing is kept.
    ASSERT_TRUE(lt::stream_mux_deliver(*dialing, frame(lt::MuxKind::Open, 2)));
    EXPECT_EQ(sink->taken(), (std::vector<Bytes>{frame(lt::MuxKind::Reset, 2, {2})}));
    EXPECT_EQ(dialing->stream_count(), 0u);
}

TEST_F(Mux, DataOfAFrameHandedOverStaysInItsBuffer) {
    ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Open, 1)));
    auto stream = *run(serving->accept_queue.pop());
    Bytes payload(60'000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    Bytes framed = {16, lt::k_mux_codec};
    const Bytes body = frame(lt::MuxKind::Data, 1, payload);
    framed.insert(framed.end(), body.begin(), body.end());
    const std::uint8_t* at = framed.data() + 2 + 5;
    ASSERT_TRUE(lt::stream_mux_deliver_frame(*serving, std::move(framed), 2));
    // Taken straight from the queue: a wait's answer would be a copy.
    auto item = stream->recv_queue.try_pop_if([](const lt::StreamItem&) { return true; });
    ASSERT_TRUE(item && std::holds_alternative<lt::StreamData>(*item));
    const auto bytes = std::get<lt::StreamData>(*item).bytes();
    EXPECT_EQ(bytes.data(), at) << "not copied";
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), payload.begin(), payload.end()));
    EXPECT_EQ(stream->recv_window.load(), lt::k_stream_window_max - payload.size());
    // Over the window or too large, a handed-over frame resets the stream as any other.
    Bytes oversize = {16, lt::k_mux_codec};
    const Bytes big = frame(lt::MuxKind::Data, 1, Bytes(60'001, 1));
    oversize.insert(oversize.end(), big.begin(), big.end());
    sink->taken();
    ASSERT_TRUE(lt::stream_mux_deliver_frame(*serving, std::move(oversize), 2));
    EXPECT_EQ(sink->taken(), (std::vector<Bytes>{frame(lt::MuxKind::Reset, 1, {5})}));
}

// Takes at most `room` bytes a call (a local socket that is full takes none) and keeps them.
struct TakingOutlet final : lt::StreamOutlet {
    std::size_t write_now(std::span<const std::uint8_t> bytes) override {
        const std::size_t n = std::min(bytes.size(), room);
        taken.insert(taken.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    std::size_t room = SIZE_MAX;
    Bytes taken;
};

TEST_F(Mux, DataGoesStraightOutOnlyWhileNothingWaitsBeforeIt) {
    ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Open, 1)));
    auto stream = *run(serving->accept_queue.pop());
    auto outlet = std::make_shared<TakingOutlet>();
    stream->set_outlet(outlet);
    // Each DATA in its turn, with the room the outlet has then; both delivery forms.
    struct Step {
        Bytes data;
        std::size_t room;
        bool whole;
        std::size_t reader_done = 0;  // data items the reader writes out before this step
    };
    const std::vector<Step> steps = {
        {{'a', 'b', 'c'}, SIZE_MAX, true},
        {{'d', 'e', 'f', 'g'}, 2, false},  // the rest queues
        {{'h', 'i', 'j'}, SIZE_MAX, true},  // behind it, though the outlet has room again
        {{'k'}, SIZE_MAX, false, 1},        // the reader wrote them out (gathered in one buffer): straight out again
        {Bytes(lt::k_max_data, 'z'), SIZE_MAX, true},  // a full frame, one of a run: to the reader
        {{'l', 'm'}, 0, true},              // a full socket: queued whole
        {{'n'}, SIZE_MAX, false},
    };
    Bytes queued_order;
    for (const auto& step : steps) {
        for (std::size_t i = 0; i < step.reader_done; ++i) {
            auto item = stream->recv_queue.try_pop_if([](const lt::StreamItem&) { return true; });
            ASSERT_TRUE(item && std::holds_alternative<lt::StreamData>(*item));
            const auto bytes = std::get<lt::StreamData>(*item).bytes();
            queued_order.insert(queued_order.end(), bytes.begin(), bytes.end());
        }
        stream->data_written(step.reader_done);
        outlet->room = step.room;
        const Bytes body = frame(lt::MuxKind::Data, 1, step.data);
        Bytes framed = {16, lt::k_mux_codec};
        framed.insert(framed.end(), body.begin(), body.end());
        ASSERT_TRUE(step.whole ? lt::stream_mux_deliver_frame(*serving, std::move(framed), 2)
                               : lt::stream_mux_deliver(*serving, body));
    }
    ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Fin, 1)));
    EXPECT_EQ(outlet->taken, (Bytes{'a', 'b', 'c', 'd', 'e', 'k'}));
    EXPECT_EQ(queued_order, (Bytes{'f', 'g', 'h', 'i', 'j'}));
    std::vector<lt::StreamItem> rest;
    while (auto item = stream->recv_queue.try_pop_if([](const lt::StreamItem&) { return true; })) rest.push_back(*item);
    ASSERT_EQ(rest.size(), 3u);
    EXPECT_EQ(std::get<lt::StreamData>(rest[0]).size(), lt::k_max_data);
    EXPECT_TRUE(std::ranges::equal(std::get<lt::StreamData>(rest[1]).bytes(), Bytes{'l', 'm', 'n'}));
    EXPECT_TRUE(std::holds_alternative<lt::StreamEnd>(rest[2])) << "the end after all data";
    // What went straight out is the peer's room again (credit due); what was queued is not yet.
    EXPECT_EQ(stream->credit_due.load(), 3u + 2u + 1u);
    EXPECT_EQ(stream->recv_window.load(), lt::k_stream_window_max - 8 - lt::k_max_data);
}

TEST_F(Mux, SmallDataForAStalledReaderHoldsAboutItsBytes) {
    // A peer filling a stream whose reader stalls with its whole window in small DATA frames: as
    // bytes, and as handed-over buffers the way the receive path gives them (exact, or a message
    // buffer far larger than its frame). What the stream holds stays near the window, in order.
    struct Case {
        const char* what;
        std::size_t payload;
        bool whole;
        std::size_t buffer;  // capacity of a handed-over frame's buffer
    };
    const std::vector<Case> cases = {
        {"one-byte frames", 1, false, 0},
        {"one-byte frames handed over", 1, true, 0},
        {"1,000-byte frames in 64 KiB buffers", 1'000, true, 65'536},
        {"20,000-byte frames in 4 MiB buffers", 20'000, true, 4'259'840},
    };
    std::uint32_t id = 1;
    for (const auto& c : cases) {
        ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Open, id)));
        auto stream = *run(serving->accept_queue.pop());
        const std::size_t frames = stream->recv_window.load() / c.payload;
        for (std::size_t i = 0; i < frames; ++i) {
            const Bytes body = frame(lt::MuxKind::Data, id, Bytes(c.payload, static_cast<std::uint8_t>(i)));
            if (!c.whole) {
                ASSERT_TRUE(lt::stream_mux_deliver(*serving, body));
                continue;
            }
            Bytes framed;
            framed.reserve(std::max(c.buffer, 2 + body.size()));
            framed = {16, lt::k_mux_codec};
            framed.insert(framed.end(), body.begin(), body.end());
            ASSERT_TRUE(lt::stream_mux_deliver_frame(*serving, std::move(framed), 2));
        }
        EXPECT_FALSE(stream->closed.load()) << c.what;
        std::size_t items = 0, held = 0, bytes = 0;
        bool in_order = true;
        while (auto item = stream->recv_queue.try_pop_if([](const lt::StreamItem&) { return true; })) {
            const auto& data = std::get<lt::StreamData>(*item);
            ++items;
            held += data.buffer.capacity();
            for (const auto b : data.bytes()) in_order = in_order && b == static_cast<std::uint8_t>(bytes++ / c.payload);
        }
        EXPECT_EQ(bytes, frames * c.payload) << c.what;
        EXPECT_TRUE(in_order) << c.what;
        EXPECT_LE(held, 2 * lt::k_stream_window_max + 65'536) << c.what;
        EXPECT_LE(items, lt::k_stream_window_max / 16'384 + 2) << c.what;
        id += 2;
    }
}

TEST_F(Mux, ADialingMuxTakesNoStreamsFromTheStart) {
    // A serving peer that sends OPENs and DATA the moment it has accepted the channel, before the
    // dialing side is done opening it: each OPEN is answered with RESET 2 and nothing is held here,
    // neither streams nor their data nor the grant budget.
    auto dialing = lt::stream_mux_new(1);
    lt::stream_mux_attach(*dialing, sink, 16);
    const std::uint32_t opens = lt::k_max_streams + 44;
    for (std::uint32_t i = 0; i < opens; ++i) {
        const std::uint32_t id = 2 * i + 2;
        ASSERT_TRUE(lt::stream_mux_deliver(*dialing, frame(lt::MuxKind::Open, id)));
        ASSERT_TRUE(lt::stream_mux_deliver(*dialing, frame(lt::MuxKind::Data, id, Bytes(60'000, 3))));
    }
    EXPECT_EQ(dialing->stream_count(), 0u);
    EXPECT_EQ(dialing->accept_queue.size(), 0u);
    const auto frames = sink->taken();
    ASSERT_EQ(frames.size(), opens);
    for (std::uint32_t i = 0; i < opens; ++i) EXPECT_EQ(frames[i], frame(lt::MuxKind::Reset, 2 * i + 2, {2}));
    // Its own streams still open with the whole grant.
    auto own = lt::stream_mux_open(*dialing, {});
    ASSERT_TRUE(own);
    EXPECT_EQ((*own)->recv_limit.load(), lt::k_stream_window_max);
}

TEST_F(Mux, DataBeyondTheRulesResetsItsStreamWithCode5) {
    struct Case {
        const char* what;
        std::vector<Bytes> sizes;  // DATA payloads sent in order
        bool fin_first = false;
    };
    const std::vector<Case> cases = {
        {"oversize frame", {Bytes(60'001, 1)}},
        // The granted window (first window plus the grant) and one byte more.
        {"window overrun", std::vector<Bytes>(lt::k_stream_window_max / 60'000, Bytes(60'000, 1))},
        {"data after FIN", {Bytes(10, 1)}, true},
    };
    std::uint32_t id = 1;
    for (const auto& c : cases) {
        ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Open, id)));
        auto stream = *run(serving->accept_queue.pop());
        auto sizes = c.sizes;
        if (sizes.size() > 1) sizes.push_back(Bytes(lt::k_stream_window_max % 60'000 + 1, 1));
        if (c.fin_first) {
            ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Fin, id)));
        }
        for (const auto& d : sizes) {
            ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Data, id, d)));
        }
        EXPECT_TRUE(stream->closed.load()) << c.what;
        EXPECT_EQ(serving->stream_count(), 0u) << c.what;
        const auto frames = sink->taken();
        ASSERT_FALSE(frames.empty()) << c.what;
        EXPECT_EQ(frames.back(), frame(lt::MuxKind::Reset, id, {5})) << c.what;
        // What was accepted before stays bounded by the window; the reader then meets the reset.
        std::size_t queued = 0;
        bool reset = false;
        while (auto item = next_item(*stream)) {
            if (auto* b = std::get_if<lt::StreamData>(&*item)) queued += b->size();
            if (auto* r = std::get_if<lt::StreamReset>(&*item)) reset = r->code == 5;
        }
        EXPECT_LE(queued, lt::k_stream_window_max) << c.what;
        EXPECT_TRUE(reset || c.fin_first) << c.what;
        id += 2;
    }
}

TEST_F(Mux, ResetStormsLeaveNothingBehind) {
    // A peer opening and resetting streams faster than anyone accepts them: the table empties, the
    // accept queue never holds more than 256, extra OPENs are refused with RESET 3.
    for (std::uint32_t i = 0; i < 2000; ++i) {
        const std::uint32_t id = 2 * i + 1;
        ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Open, id)));
        ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Data, id, Bytes(100, 7))));
        ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Reset, id, {0})));
        ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Reset, id, {0})));
    }
    EXPECT_EQ(serving->stream_count(), 0u);
    EXPECT_EQ(serving->accept_queue.size(), lt::k_max_streams);
    std::size_t busy = 0;
    for (const auto& f : sink->taken()) busy += f == frame(lt::MuxKind::Reset, f[1] | f[2] << 8 | f[3] << 16, {3}) ? 1 : 0;
    EXPECT_EQ(busy, 2000u - lt::k_max_streams);
    // Every queued stream is already over.
    while (serving->accept_queue.size() > 0) EXPECT_TRUE((*run(serving->accept_queue.pop()))->closed.load());

    // 256 live streams: the next OPEN is refused the same way.
    for (std::uint32_t i = 0; i < lt::k_max_streams; ++i)
        ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Open, 10'001 + 2 * i)));
    sink->taken();
    ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Open, 99'999)));
    EXPECT_EQ(sink->taken(), (std::vector<Bytes>{frame(lt::MuxKind::Reset, 99'999, {3})}));
}

TEST_F(Mux, CreditIsCappedFinBothWaysEndsTheStreamAndCloseAllEndsEveryone) {
    ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Open, 1)));
    auto stream = *run(serving->accept_queue.pop());
    stream->send_window.store(1000);
    ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Window, 1, u32(0xffffffff))));
    EXPECT_EQ(stream->send_window.load(), lt::k_stream_window_max);

    ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Data, 1, Bytes(10, 4))));
    EXPECT_EQ(stream->recv_window.load(), lt::k_stream_window_max - 10);
    sink->taken();
    ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Fin, 1)));
    EXPECT_TRUE(stream->fin_received.load());
    EXPECT_FALSE(stream->closed.load()) << "only one direction ended";
    lt::stream_fin(*stream);
    lt::stream_fin(*stream);
    EXPECT_TRUE(stream->closed.load());
    EXPECT_EQ(serving->stream_count(), 0u);
    EXPECT_EQ(sink->taken(), (std::vector<Bytes>{frame(lt::MuxKind::Fin, 1)})) << "FIN goes out once";
    // The data that came before FIN is still read, then the end.
    auto first = next_item(*stream);
    ASSERT_TRUE(first && std::holds_alternative<lt::StreamData>(*first));
    auto second = next_item(*stream);
    ASSERT_TRUE(second && std::holds_alternative<lt::StreamEnd>(*second));

    ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Open, 3)));
    auto other = *run(serving->accept_queue.pop());
    sink->taken();
    lt::stream_mux_close_all(*serving, 4);
    lt::stream_mux_close_all(*serving, 7);
    EXPECT_TRUE(other->closed.load());
    auto item = next_item(*other);
    ASSERT_TRUE(item && std::holds_alternative<lt::StreamReset>(*item));
    EXPECT_EQ(std::get<lt::StreamReset>(*item).code, 4);
    EXPECT_FALSE(run(serving->accept_queue.pop())) << "the accept queue ends with the mux";
    EXPECT_TRUE(sink->taken().empty()) << "closing sends nothing";
    EXPECT_FALSE(lt::stream_mux_open(*serving, {}));
}

TEST_F(Mux, EachNewStreamGrantsALargerWindowWithinTheMuxBudget) {
    const std::uint32_t extra = lt::k_stream_window_max - lt::k_stream_window;
    const Bytes grant = u32(extra);
    // Both ends: the opener follows its OPEN with the grant, the acceptor grants on the OPEN.
    auto dialing = lt::stream_mux_new(1);
    lt::stream_mux_attach(*dialing, sink, 16);
    auto opened = *lt::stream_mux_open(*dialing, {});
    EXPECT_EQ(sink->taken(),
              (std::vector<Bytes>{frame(lt::MuxKind::Open, 1), frame(lt::MuxKind::Window, 1, grant)}));
    EXPECT_EQ(opened->recv_limit.load(), lt::k_stream_window_max);
    EXPECT_EQ(opened->send_window.load(), lt::k_stream_window) << "the peer's grant has not come";

    // Streams past the budget get what is left, then only the first window and no WINDOW.
    std::vector<std::shared_ptr<lt::MuxStream>> streams;
    std::uint64_t granted = 0;
    std::uint32_t id = 1;
    for (; granted + extra <= lt::k_mux_grant_budget; id += 2) {
        ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Open, id)));
        streams.push_back(*run(serving->accept_queue.pop()));
        EXPECT_EQ(sink->taken(), (std::vector<Bytes>{frame(lt::MuxKind::Window, id, grant)}));
        granted += extra;
    }
    const auto rest = static_cast<std::uint32_t>(lt::k_mux_grant_budget - granted);
    ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Open, id)));
    auto partial = *run(serving->accept_queue.pop());
    EXPECT_EQ(partial->recv_limit.load(), lt::k_stream_window + rest);
    if (rest > 0) {
        EXPECT_EQ(sink->taken(), (std::vector<Bytes>{frame(lt::MuxKind::Window, id, u32(rest))}));
    }
    id += 2;
    ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Open, id)));
    auto plain = *run(serving->accept_queue.pop());
    EXPECT_EQ(plain->recv_limit.load(), lt::k_stream_window);
    EXPECT_EQ(plain->recv_window.load(), lt::k_stream_window);
    EXPECT_TRUE(sink->taken().empty());
    // It holds the first window: one byte past it resets the stream.
    for (std::uint32_t sent = 0; sent < lt::k_stream_window; sent += 32'768)
        ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Data, id, Bytes(32'768, 1))));
    EXPECT_FALSE(plain->closed.load());
    ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Data, id, Bytes(1, 1))));
    EXPECT_TRUE(plain->closed.load());
    sink->taken();

    // A stream that leaves gives its room back to the next one.
    lt::tunnel_stream_reset(*streams[0], 0);
    id += 2;
    ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Open, id)));
    EXPECT_EQ((*run(serving->accept_queue.pop()))->recv_limit.load(), lt::k_stream_window_max);
}

TEST_F(Mux, CreditGoesBackInStepsAndAStalledSenderAlwaysGetsIt) {
    const std::uint32_t step = lt::stream_credit_step(lt::k_stream_window_max);
    EXPECT_GT(step, 0u);
    EXPECT_LE(step, lt::k_stream_window / 2) << "a sender that ignores grants must not stall";
    EXPECT_EQ(lt::stream_credit_step(lt::k_stream_window), lt::k_stream_window / 8);

    ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Open, 1)));
    auto stream = *run(serving->accept_queue.pop());
    sink->taken();
    // Reads below the step send nothing; the one that reaches it returns everything due.
    lt::stream_consumed(*stream, step - 1);
    EXPECT_TRUE(sink->taken().empty());
    lt::stream_consumed(*stream, 2);
    EXPECT_EQ(sink->taken(), (std::vector<Bytes>{frame(lt::MuxKind::Window, 1, u32(step + 1))}));

    // A peer that ignores the grant keeps to the first window: each round it sends all the credit it
    // has, in frames of any size, and the reader takes all of it. Credit always comes back before
    // the sender runs dry, so it never waits for good.
    ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Open, 3)));
    auto old_peer = *run(serving->accept_queue.pop());
    sink->taken();
    std::uint64_t credit = lt::k_stream_window;
    std::uint64_t moved = 0;
    const std::vector<std::uint32_t> frame_sizes = {60'000, 1, 59'999, 17'000, 31'337};
    ASSERT_FALSE(old_peer->closed.load());
    for (std::size_t round = 0; moved < 16u * lt::k_stream_window; ++round) {
        ASSERT_GT(credit, 0u) << "the sender stalled in round " << round;
        for (std::size_t i = 0; credit > 0; ++i) {
            const auto n = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(frame_sizes[i % frame_sizes.size()], credit));
            credit -= n;
            moved += n;
            ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Data, 3, Bytes(n, 9))));
            auto item = next_item(*old_peer);
            ASSERT_TRUE(item && std::holds_alternative<lt::StreamData>(*item));
            lt::stream_consumed(*old_peer, static_cast<std::uint32_t>(std::get<lt::StreamData>(*item).size()));
        }
        for (const auto& f : sink->taken()) {
            ASSERT_EQ(f[0], static_cast<std::uint8_t>(lt::MuxKind::Window));
            credit += f[5] | f[6] << 8 | f[7] << 16 | std::uint32_t(f[8]) << 24;
        }
        ASSERT_LE(credit, lt::k_stream_window);
    }
    EXPECT_FALSE(old_peer->closed.load());
    EXPECT_EQ(old_peer->recv_window.load(), lt::k_stream_window_max) << "the room is free again at once";
}

TEST(MuxFullLine, ControlFramesWaitForTheLineToDrainAndAreNeverLost) {
    auto sink = std::make_shared<LineSink>();
    auto mux = lt::stream_mux_new(0);
    lt::stream_mux_attach(*mux, sink, 16);
    std::vector<std::shared_ptr<lt::MuxStream>> streams;
    for (std::uint32_t id : {1u, 3u, 5u, 7u}) {
        ASSERT_TRUE(lt::stream_mux_deliver(*mux, frame(lt::MuxKind::Open, id)));
        streams.push_back(*run(mux->accept_queue.pop()));
    }
    sink->drain_controls();
    fill_line(*mux, 1);

    // Stream 3's reader reads enough that credit is due, twice (merged into one WINDOW); stream 5
    // ends its direction; stream 7 is reset; an OPEN past what the peer may open is refused.
    const std::uint32_t step = lt::stream_credit_step(streams[1]->recv_limit.load());
    for (int round = 0; round < 2; ++round) read_through(*mux, *streams[1], step);
    lt::stream_fin(*streams[2]);
    lt::tunnel_stream_reset(*streams[3], lt::k_reset_done);
    mux->accept_queue.close();
    ASSERT_TRUE(lt::stream_mux_deliver(*mux, frame(lt::MuxKind::Open, 9)));
    EXPECT_EQ(mux->owed_streams(), 4u);

    // The peer reads again: everything owed follows the DATA queued before it.
    EXPECT_EQ(sink->drain_controls(), (std::vector<Bytes>{frame(lt::MuxKind::Window, 3, u32(2 * step)),
                                                          frame(lt::MuxKind::Fin, 5),
                                                          frame(lt::MuxKind::Reset, 7, {lt::k_reset_done}),
                                                          frame(lt::MuxKind::Reset, 9, {lt::k_reset_no_accept})}));
    EXPECT_EQ(mux->owed_streams(), 0u);
    // With nothing owed, a control frame goes straight onto the line again.
    lt::stream_fin(*streams[1]);
    EXPECT_EQ(sink->drain_controls(), (std::vector<Bytes>{frame(lt::MuxKind::Fin, 3)}));
}

TEST(MuxFullLine, AHostilePeerCannotGrowWhatIsOwed) {
    auto sink = std::make_shared<LineSink>();
    auto mux = lt::stream_mux_new(0);
    lt::stream_mux_attach(*mux, sink, 16);
    ASSERT_TRUE(lt::stream_mux_deliver(*mux, frame(lt::MuxKind::Open, 1)));
    auto filler = *run(mux->accept_queue.pop());
    fill_line(*mux, 1);

    // A peer that never reads the line: streams opened and reset again (each owed its grant until the
    // RESET), then streams it overruns (each owed a RESET), then OPENs refused while 256 wait.
    std::uint32_t id = 3;
    for (int i = 0; i < 3000; ++i, id += 2) {
        ASSERT_TRUE(lt::stream_mux_deliver(*mux, frame(lt::MuxKind::Open, id)));
        ASSERT_TRUE(lt::stream_mux_deliver(*mux, frame(lt::MuxKind::Reset, id, {0})));
        (void)run(mux->accept_queue.pop());
    }
    EXPECT_EQ(mux->owed_streams(), 0u) << "a stream the peer reset is owed nothing";
    for (int i = 0; i < 3000; ++i, id += 2) {
        ASSERT_TRUE(lt::stream_mux_deliver(*mux, frame(lt::MuxKind::Open, id)));
        ASSERT_TRUE(lt::stream_mux_deliver(*mux, frame(lt::MuxKind::Data, id, Bytes(lt::k_max_data + 1, 0))));
        (void)run(mux->accept_queue.pop());
    }
    for (int i = 0; i < 3000; ++i, id += 2) ASSERT_TRUE(lt::stream_mux_deliver(*mux, frame(lt::MuxKind::Open, id)));
    EXPECT_LE(mux->owed_streams(), lt::k_max_owed);
    EXPECT_LE(sink->line->queued(), ls::k_line_queue_max);

    // Drained, the line carries the frames kept and the mux owes nothing; a closed mux owes nothing.
    EXPECT_FALSE(sink->drain_controls().empty());
    EXPECT_EQ(mux->owed_streams(), 0u);
    fill_line(*mux, 1);
    lt::stream_fin(*filler);
    lt::stream_mux_close_all(*mux, lt::k_reset_refused);
    EXPECT_EQ(mux->owed_streams(), 0u);
    EXPECT_TRUE(sink->drain_controls().empty());
}

TEST(MuxQueue, TakingOnlyDataLeavesTheEndForTheReader) {
    lt::AsyncQueue<lt::StreamItem> queue;
    queue.push(lt::StreamData{Bytes{1}, 0});
    queue.push(lt::StreamData{Bytes{9, 2, 3}, 1});
    queue.push(lt::StreamEnd{});
    queue.close();
    auto is_data = [](const lt::StreamItem& i) { return std::holds_alternative<lt::StreamData>(i); };
    std::vector<Bytes> taken;
    while (auto item = queue.try_pop_if(is_data)) {
        const auto bytes = std::get<lt::StreamData>(*item).bytes();
        taken.emplace_back(bytes.begin(), bytes.end());
    }
    EXPECT_EQ(taken, (std::vector<Bytes>{{1}, {2, 3}}));
    auto end = run(queue.pop());
    ASSERT_TRUE(end && std::holds_alternative<lt::StreamEnd>(*end));
    EXPECT_FALSE(queue.try_pop_if(is_data));
    EXPECT_FALSE(run(queue.pop()));
}

}  // namespace mux_test
}  // namespace velorn::test::loop_link
