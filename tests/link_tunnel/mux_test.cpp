// The stream multiplexer on its own: ids and parity, data and credit both ways, the half-close, and
// a hostile peer's frames fed straight in (bad ids, oversize and overrunning DATA, RESET storms).

#include <gtest/gtest.h>

#include "core/src/link/tunnel/stream_mux.hpp"
#include "tests/link_tunnel/loop_link.hpp"

namespace velorn::test::loop_link {
namespace mux_test {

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
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[1], frame(lt::MuxKind::Open, 3));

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
    for (const auto& c : cases) {
        auto r = lt::stream_mux_deliver(*c.mux, c.body);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.what;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().to_text(), c.error) << c.what;
        }
    }
    sink->taken();
    // The dialing side takes no streams: an OPEN is answered with RESET 2 and nothing is kept.
    ASSERT_TRUE(lt::stream_mux_deliver(*dialing, frame(lt::MuxKind::Open, 2)));
    EXPECT_EQ(sink->taken(), (std::vector<Bytes>{frame(lt::MuxKind::Reset, 2, {2})}));
    EXPECT_EQ(dialing->stream_count(), 0u);
}

TEST_F(Mux, DataBeyondTheRulesResetsItsStreamWithCode5) {
    struct Case {
        const char* what;
        std::vector<Bytes> sizes;  // DATA payloads sent in order
        bool fin_first = false;
    };
    const std::vector<Case> cases = {
        {"oversize frame", {Bytes(60'001, 1)}},
        {"window overrun", {Bytes(60'000, 1), Bytes(60'000, 1), Bytes(60'000, 1), Bytes(60'000, 1), Bytes(30'000, 1)}},
        {"data after FIN", {Bytes(10, 1)}, true},
    };
    std::uint32_t id = 1;
    for (const auto& c : cases) {
        ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Open, id)));
        auto stream = *run(serving->accept_queue.pop());
        if (c.fin_first) {
            ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Fin, id)));
        }
        for (const auto& d : c.sizes) {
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
            if (auto* b = std::get_if<Bytes>(&*item)) queued += b->size();
            if (auto* r = std::get_if<lt::StreamReset>(&*item)) reset = r->code == 5;
        }
        EXPECT_LE(queued, lt::k_stream_window) << c.what;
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
    EXPECT_EQ(stream->send_window.load(), lt::k_stream_window);

    ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Data, 1, Bytes(10, 4))));
    EXPECT_EQ(stream->recv_window.load(), lt::k_stream_window - 10);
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
    ASSERT_TRUE(first && std::holds_alternative<Bytes>(*first));
    auto second = next_item(*stream);
    ASSERT_TRUE(second && std::holds_alternative<lt::StreamEnd>(*second));

    ASSERT_TRUE(lt::stream_mux_deliver(*serving, frame(lt::MuxKind::Open, 3)));
    auto other = *run(serving->accept_queue.pop());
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

}  // namespace mux_test
}  // namespace velorn::test::loop_link
