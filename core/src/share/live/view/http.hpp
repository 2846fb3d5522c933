#pragma once
// The hand-over from the local HTTP gateway to the WebSocket bridge (Beast types: included only by
// gateway.cpp and ws_bridge.cpp).

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "core/src/share/live/view/view.hpp"

namespace velorn::core::share {

// Answers the browser's open `request` on `socket` (101) and carries the WebSocket over `channel`
// as request `id` until either side ends it; `out` brings the sharer's messages. Runs on the
// socket's executor.
void p2p_view_ws_bridge_start(boost::asio::ip::tcp::socket socket,
                              boost::beast::http::request<boost::beast::http::empty_body> request,
                              std::shared_ptr<WsFeed> out, std::shared_ptr<link::rtc::DataChannel> channel,
                              std::shared_ptr<P2pView> view, std::uint32_t id);

}  // namespace velorn::core::share
