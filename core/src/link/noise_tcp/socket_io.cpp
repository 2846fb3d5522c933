#include "core/src/link/noise_tcp/socket_io.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace velorn::core::link::noise_tcp {
namespace {

namespace asio = boost::asio;
constexpr std::size_t k_max_buffers = k_socket_io_buffers;

// Non-blocking from here on: a synchronous call answers would_block instead of waiting.
bool make_non_blocking(asio::ip::tcp::socket& socket, boost::system::error_code& ec) {
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    return !ec;
}

bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The buffers after the first `done` bytes.
template <class Buffer>
std::size_t skip(std::span<const Buffer> in, std::size_t done, std::array<Buffer, k_max_buffers>& out) {
    std::size_t n = 0;
    for (const auto& b : in) {
        if (done >= b.size()) {
            done -= b.size();
            continue;
        }
        out[n++] = b + done;
        done = 0;
    }
    return n;
}

}  // namespace

asio::awaitable<boost::system::error_code> socket_read_exactly(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer) {
    boost::system::error_code ec;
    if (!make_non_blocking(socket, ec)) co_return ec;
    const std::size_t got = buffer.size() == 0 ? 0 : socket.read_some(buffer, ec);
    if (!ec && got == buffer.size()) co_return ec;
    if (ec && !would_block(ec)) co_return ec;
    ec = {};
    co_await asio::async_read(socket, buffer + got, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

asio::awaitable<std::size_t> socket_read_some(asio::ip::tcp::socket& socket,
                                              std::span<const asio::mutable_buffer> buffers,
                                              boost::system::error_code& ec, bool& waited, bool drained) {
    ec = {};
    waited = false;
    if (buffers.size() > k_max_buffers) {
        ec = asio::error::invalid_argument;
        co_return 0;
    }
    if (!make_non_blocking(socket, ec)) co_return 0;
    std::array<asio::mutable_buffer, k_max_buffers> room{};
    const std::size_t count = skip(buffers, 0, room);
    const auto first = std::span(room.data(), count);
    std::size_t n = 0;
    if (!drained) {
        n = socket.read_some(first, ec);
        if (!ec || !would_block(ec)) co_return ec ? 0 : n;
        ec = {};
    }
    waited = true;
    n = co_await socket.async_read_some(first, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec ? 0 : n;
}

asio::awaitable<boost::system::error_code> socket_write_all(asio::ip::tcp::socket& socket,
                                                            std::span<const asio::const_buffer> buffers) {
    boost::system::error_code ec;
    if (buffers.size() > k_max_buffers) co_return asio::error::invalid_argument;
    if (!make_non_blocking(socket, ec)) co_return ec;
    std::size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    std::array<asio::const_buffer, k_max_buffers> rest{};
    std::size_t count = skip(buffers, 0, rest);
    const std::size_t done = total == 0 ? 0 : socket.write_some(std::span(rest.data(), count), ec);
    if (!ec && done == total) co_return ec;
    if (ec && !would_block(ec)) co_return ec;
    ec = {};
    count = skip(buffers, done, rest);
    co_await asio::async_write(socket, std::span(rest.data(), count), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

}  // namespace velorn::core::link::noise_tcp
