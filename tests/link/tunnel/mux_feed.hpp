#pragma once
// Driving a multiplexer as its peer and its streams' readers do: filling its line, feeding and reading
// a stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

#include "core/src/link/tunnel/stream_mux.hpp"
#include "tests/support/core_task.hpp"

namespace velorn::test::mux_feed {

namespace lt = core::link::tunnel;
using Bytes = std::vector<std::uint8_t>;

// Fills the mux's line to its cap with DATA of stream `id`, as busy streams do: not even the smallest
// frame fits.
inline void fill_line(lt::StreamMux& mux, std::uint32_t id) {
    for (const std::size_t n : {lt::k_max_data, std::size_t(1000), std::size_t(0)}) {
        while (lt::stream_mux_send_frame(mux, lt::MuxKind::Data, id, Bytes(n, 3))) {
        }
    }
    ASSERT_EQ(lt::stream_mux_send_frame(mux, lt::MuxKind::Fin, id, {}).error().to_text(), "buffer_full");
}

// The peer sends `n` bytes on `stream` and its reader reads them all.
inline void read_through(lt::StreamMux& mux, lt::MuxStream& stream, std::size_t n) {
    for (std::size_t sent = 0; sent < n;) {
        const std::size_t chunk = std::min(n - sent, lt::k_max_data);
        ASSERT_TRUE(lt::stream_mux_deliver(mux, lt::mux_frame(lt::MuxKind::Data, stream.id(), Bytes(chunk, 1))));
        sent += chunk;
    }
    for (std::size_t read = 0; read < n;) {
        auto item = core_task::run(stream.recv_queue.pop());
        ASSERT_TRUE(item && std::holds_alternative<lt::StreamData>(*item));
        const auto size = static_cast<std::uint32_t>(std::get<lt::StreamData>(*item).size());
        stream.data_written(1);
        lt::stream_consumed(stream, size);
        read += size;
    }
}

}  // namespace velorn::test::mux_feed
