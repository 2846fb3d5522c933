#include "core/src/link/noise_tcp/tcp_frame.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace velorn::core::link::noise_tcp {

namespace asio = boost::asio;

asio::awaitable<chan::ChanResult<void>> tcp_frame_write(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    const std::uint8_t header[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    // One gathered write of the length and the body, without copying the body.
    const std::array<asio::const_buffer, 2> frame{asio::buffer(header), asio::buffer(body.data(), body.size())};
    boost::system::error_code ec;
    co_await asio::async_write(socket, frame, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return chan::chan_fail(chan::ChanError::closed());
    co_return chan::ChanResult<void>{};
}

asio::awaitable<chan::ChanResult<std::size_t>> tcp_frame_read_length(asio::ip::tcp::socket& socket) {
    std::uint8_t header[4];
    boost::system::error_code ec;
    co_await asio::async_read(socket, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return chan::chan_fail(chan::ChanError::closed());
    const std::uint32_t n = std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                            std::uint32_t{header[2]} << 8 | header[3];
    if (n == 0 || n > k_tcp_frame_max) co_return chan::chan_fail(chan::ChanError::proto("tcp_rec_len"));
    co_return std::size_t{n};
}

asio::awaitable<chan::ChanResult<void>> tcp_frame_read_body(asio::ip::tcp::socket& socket,
                                                           std::span<std::uint8_t> body) {
    boost::system::error_code ec;
    co_await asio::async_read(socket, asio::buffer(body.data(), body.size()),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return chan::chan_fail(chan::ChanError::closed());
    co_return chan::ChanResult<void>{};
}

asio::awaitable<chan::ChanResult<std::vector<std::uint8_t>>> tcp_frame_read(asio::ip::tcp::socket& socket) {
    auto n = co_await tcp_frame_read_length(socket);
    if (!n) co_return chan::chan_fail(n.error());
    std::vector<std::uint8_t> body(*n);
    auto read = co_await tcp_frame_read_body(socket, body);
    if (!read) co_return chan::chan_fail(read.error());
    co_return body;
}

}  // namespace velorn::core::link::noise_tcp
