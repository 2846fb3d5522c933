#include "core/src/link/noise_tcp/tcp_frame.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>

#include "core/src/link/noise_tcp/socket_io.hpp"

namespace velorn::core::link::noise_tcp {

namespace asio = boost::asio;

asio::awaitable<chan::ChanResult<void>> tcp_frame_write(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    const std::uint8_t header[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    // One gathered write of the length and the body, without copying the body.
    const std::array<asio::const_buffer, 2> frame{asio::buffer(header), asio::buffer(body.data(), body.size())};
    auto writing = socket_write_all(socket, frame);  // named: g++ 12 mishandles a co_await in a condition
    const auto ec = co_await std::move(writing);
    if (ec) co_return chan::chan_fail(chan::ChanError::closed());
    co_return chan::ChanResult<void>{};
}

namespace {

chan::ChanResult<std::size_t> frame_length(const std::uint8_t (&header)[4]) {
    const std::uint32_t n = std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                            std::uint32_t{header[2]} << 8 | header[3];
    if (n == 0 || n > k_tcp_frame_max) return chan::chan_fail(chan::ChanError::proto("tcp_rec_len"));
    return std::size_t{n};
}

}  // namespace

asio::awaitable<chan::ChanResult<std::size_t>> tcp_frame_read_length(SocketReadAhead& in) {
    std::uint8_t header[4];
    auto reading = in.read_exactly(asio::buffer(header));
    const auto ec = co_await std::move(reading);
    if (ec) co_return chan::chan_fail(chan::ChanError::closed());
    co_return frame_length(header);
}

asio::awaitable<chan::ChanResult<void>> tcp_frame_read_body(SocketReadAhead& in, std::span<std::uint8_t> body) {
    auto reading = in.read_exactly(asio::buffer(body.data(), body.size()));
    const auto ec = co_await std::move(reading);
    if (ec) co_return chan::chan_fail(chan::ChanError::closed());
    co_return chan::ChanResult<void>{};
}

// Without a read-ahead: nothing past the frame is taken from the socket, which may be handed on after.
asio::awaitable<chan::ChanResult<std::vector<std::uint8_t>>> tcp_frame_read(asio::ip::tcp::socket& socket) {
    std::uint8_t header[4];
    auto reading = socket_read_exactly(socket, asio::buffer(header));
    const auto header_ec = co_await std::move(reading);
    if (header_ec) co_return chan::chan_fail(chan::ChanError::closed());
    auto n = frame_length(header);
    if (!n) co_return chan::chan_fail(n.error());
    std::vector<std::uint8_t> body(*n);
    auto body_reading = socket_read_exactly(socket, asio::buffer(body));
    const auto body_ec = co_await std::move(body_reading);
    if (body_ec) co_return chan::chan_fail(chan::ChanError::closed());
    co_return body;
}

}  // namespace velorn::core::link::noise_tcp
