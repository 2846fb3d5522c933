#include "core/src/link/noise_tcp/read_ahead.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

namespace velorn::core::link::noise_tcp {

namespace asio = boost::asio;

asio::awaitable<boost::system::error_code> SocketReadAhead::read_exactly(asio::mutable_buffer buffer) {
    auto* out = static_cast<std::uint8_t*>(buffer.data());
    const std::size_t size = buffer.size();
    std::size_t got = std::min(size, buffered());
    std::memcpy(out, m_buffer.data() + m_at, got);
    m_at += got;
    boost::system::error_code ec;
    while (got < size) {
        // The buffer is empty here: the rest of the piece first, then what follows it.
        m_at = m_end = 0;
        const std::size_t want = size - got;
        const std::array<asio::mutable_buffer, 2> room{asio::buffer(out + got, want), asio::buffer(m_buffer)};
        std::size_t n = 0;
        if (!m_drained) {
            if (!m_socket.non_blocking()) m_socket.non_blocking(true, ec);
            if (!ec) n = m_socket.read_some(room, ec);
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
            ec = {};
        }
        if (n == 0) {
            ++m_waits;
            n = co_await m_socket.async_read_some(room, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return ec;
            if (n == 0) co_return asio::error::eof;
        }
        m_drained = n < want + m_buffer.size();
        if (n <= want) {
            got += n;
        } else {
            got = size;
            m_end = n - want;
        }
    }
    co_return ec;
}

}  // namespace velorn::core::link::noise_tcp
