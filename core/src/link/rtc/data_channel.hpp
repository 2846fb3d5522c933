#pragma once
// A data channel of a PeerConnection (pre-negotiated, or announced by either end). Whole messages
// (binary, or text through send_text) up to k_max_message_bytes;
// send() queues and returns at once, and the caller keeps the queue short with buffered_amount() and
// the low-water event. Received messages wait in the channel (at most options.receive_limit bytes,
// else the channel closes with "overflow") until receive() takes them or on_message gets them. The
// handlers run on the owning peer's strand and are dropped after on_close.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/link/rtc/types.hpp"

namespace velorn::core::link::rtc {

namespace detail {
struct ChannelCore;
}

struct ChannelEvents {
    std::function<void()> on_open;
    // Each received message, as it arrives. Without it messages wait for receive().
    std::function<void(std::vector<std::uint8_t>)> on_message;
    // Messages the peer sent as text, in their place among the others; without it they go to
    // on_message (and receive()) as bytes.
    std::function<void(std::string)> on_text;
    // Messages are waiting for receive() where none were (after on_message, when both are set).
    std::function<void()> on_readable;
    // Instead of on_readable and on_message (at creation, or when an announced channel's owner takes
    // it): called on the stack's thread right after each message was queued for receive(), so a
    // reader waiting on an executor of its own is woken with one post, not through the peer's
    // strand. It must only signal.
    std::function<void()> on_arrival;
    // The channel closed; error set when the stack closed it because of a failure.
    std::function<void(std::optional<Error>)> on_close;
    // The buffered amount fell to the low threshold or below after having been above it.
    std::function<void()> on_buffered_amount_low;
};

class DataChannel {
  public:
    explicit DataChannel(std::shared_ptr<detail::ChannelCore> core);
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;
    ~DataChannel();  // close()

    // The stream id; for an announced channel 0 until the stack assigned it (at the latest on open).
    std::uint16_t id() const;
    const std::string& label() const;
    Delivery delivery() const;
    ChannelState state() const;

    // Queues one whole message. Errors: "too_large" above k_max_message_bytes, "buffer_full" when the
    // queue would pass k_max_buffered_bytes, "not_open" before the channel opened, "closed" after.
    // A refused message leaves the channel open.
    Result<void> send(std::span<const std::uint8_t> message);
    // The same as a text message (the caller's bytes, meant as UTF-8).
    Result<void> send_text(std::string_view text);

    // The oldest received message not taken yet; nullopt when none waits.
    std::optional<std::vector<std::uint8_t>> receive();
    // The same, saying whether the peer sent it as text.
    struct Message {
        std::vector<std::uint8_t> data;
        bool text = false;
    };
    std::optional<Message> receive_message();
    // Received bytes waiting to be taken.
    std::uint64_t received_amount() const;

    // Bytes handed to send() and not yet passed to the network.
    std::uint64_t buffered_amount() const;
    void set_buffered_amount_low_threshold(std::uint64_t bytes);
    // Waits until the buffered amount is at most `mark`, on no timer of its own: each drop of the
    // amount wakes it. True once it is; false when `limit` passed first or the channel closed.
    // Resumes on the caller's executor.
    boost::asio::awaitable<bool> drain_to(std::uint64_t mark, std::chrono::milliseconds limit);

    // Closes this channel (both ends see on_close). Idempotent.
    void close();

  private:
    std::shared_ptr<detail::ChannelCore> m_core;
};

}  // namespace velorn::core::link::rtc
