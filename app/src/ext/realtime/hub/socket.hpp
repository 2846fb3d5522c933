#pragma once
// The realtime hub's WebSocket, behind a plain interface so that only hub_socket.cpp compiles Beast:
// resolve (or the service's fixed address), TCP, TLS with the service's trust, the upgrade under one
// deadline; then whole text messages in and out. Every operation runs on the executor the socket was
// opened with (the connection's strand); one read and one write may be outstanding at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velorn::app::ext {

struct HubOpenOutcome {
    enum class Kind { Open, Refused, Failed };
    Kind kind = Kind::Failed;
    unsigned status = 0;  // the refused upgrade's HTTP status
};

enum class HubItemKind { Text, Binary, Closed, Error };
struct HubItem {
    HubItemKind kind = HubItemKind::Error;
    std::string text;
};

class HubSocket {
  public:
    virtual ~HubSocket() = default;
    // One whole message; a close frame is Closed, anything else that ends the stream is Error.
    virtual boost::asio::awaitable<HubItem> read() = 0;
    // One text message; `text` must live until the write is done. A hub that has not taken it within
    // `limit` has the socket dropped: the write fails.
    virtual boost::asio::awaitable<bool> write(const std::string& text, std::chrono::milliseconds limit) = 0;
    // A close frame without code or reason, then at most `wait` for the peer's; then the socket goes.
    virtual boost::asio::awaitable<void> close(std::chrono::milliseconds wait) = 0;
    // Closes the socket without a close frame; outstanding operations end with an error.
    virtual void drop() = 0;
};

struct HubOpened {
    HubOpenOutcome outcome;
    std::shared_ptr<HubSocket> socket;  // with Kind::Open
};

// `url` is a wss address (its query carries the token: it appears in no log or outcome). Incoming
// messages are cut at `max_message` bytes (a longer one reads as Error). `on_control` runs on the
// executor for every ping or pong frame read. (Callers make the awaitable in a statement of its own
// and then await it: g++ 12 may destroy temporaries of a co_await expression twice.)
boost::asio::awaitable<HubOpened> hub_socket_open(boost::asio::any_io_executor executor, std::string url,
                                                  std::chrono::milliseconds limit, std::size_t max_message,
                                                  std::function<void()> on_control);

}  // namespace velorn::app::ext
