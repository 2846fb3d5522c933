// A tunnel's multiplexer on a real session line whose peer stops reading: the control frames the
// full line refuses reach the peer once it reads again.

#include <gtest/gtest.h>

#include "core/src/link/session/channel_table.hpp"
#include "core/src/link/session/line_tasks.hpp"
#include "core/src/link/tunnel/stream_mux.hpp"
#include "tests/link/session/session_pair.hpp"
#include "tests/link/tunnel/mux_feed.hpp"

namespace velorn::test::session_pair {
namespace session_tunnel_line_test {

namespace lt = core::link::tunnel;

TEST(TunnelOnAFullLine, CreditAndFinReachThePeerOnceTheLineDrains) {
    auto s = lone_session(100, 200);
    auto slot = std::make_shared<ls::HandlerSlot>();
    s->channels.with([&](auto& t) { t[16] = ls::ChannelEntry{16, std::nullopt, 0, slot, false, 12}; });
    auto transport = std::make_shared<GatedTransport>();
    ls::link_line_insert(*s, 16, ls::link_chan_new(s, ls::LineKind::DataChannel, 16, transport, false, 16));
    auto mux = lt::stream_mux_new(0);
    lt::stream_mux_attach(*mux, s->sink, 16);
    for (std::uint32_t id : {1u, 3u}) ASSERT_TRUE(lt::stream_mux_deliver(*mux, lt::mux_frame(lt::MuxKind::Open, id, {})));
    (void)run(mux->accept_queue.pop());
    auto reader = *run(mux->accept_queue.pop());

    // Stream 1 fills the line; stream 3's reader reads a step of credit, and its side ends.
    mux_feed::fill_line(*mux, 1);
    const std::uint32_t step = lt::stream_credit_step(reader->recv_limit.load());
    mux_feed::read_through(*mux, *reader, step);
    lt::stream_fin(*reader);

    const auto on_line = [](lt::MuxKind kind, std::uint32_t id, Bytes payload) {
        Bytes framed = {16, lt::k_mux_codec};
        const Bytes body = lt::mux_frame(kind, id, payload);
        framed.insert(framed.end(), body.begin(), body.end());
        return framed;
    };
    const Bytes window = on_line(lt::MuxKind::Window, 3, {std::uint8_t(step), std::uint8_t(step >> 8),
                                                           std::uint8_t(step >> 16), std::uint8_t(step >> 24)});
    const Bytes fin = on_line(lt::MuxKind::Fin, 3, {});
    transport->release();
    ASSERT_TRUE(eventually([&] {
        const auto w = transport->written();
        return w.size() >= 2 && w[w.size() - 2] == window && w.back() == fin;
    })) << "the credit and the FIN follow the data queued before them";
    EXPECT_EQ(mux->owed_streams(), 0u);
    lt::stream_mux_close_all(*mux, lt::k_reset_refused);
    run(s->close(ls::CloseCause::transport()));
}

}  // namespace session_tunnel_line_test
}  // namespace velorn::test::session_pair
