#include "core/src/link/session/link_handle.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/link/session/chan_handler.hpp"

namespace velorn::core::link::session {

boost::asio::awaitable<chan::ChanResult<OpenedChannel>> LinkHandle::open_channel(std::uint8_t, std::string,
                                                                                 std::unique_ptr<ChanHandler>) {
    co_return chan::chan_fail(chan::ChanError::closed());
}

boost::asio::awaitable<void> LinkHandle::close(CloseCause) { co_return; }

void LinkHandle::close_channel_as(std::uint8_t channel, std::uint8_t code, const CloseCause&) {
    close_channel(channel, code);
}

}  // namespace velorn::core::link::session
