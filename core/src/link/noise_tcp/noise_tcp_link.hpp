#pragma once
// Noise over TCP: one KK handshake bound to the caller's prologue, then messages of up to 4 MiB cut
// into sealed pieces of 64,000 bytes, one piece per length-prefixed frame. The link under LAN-direct
// sessions, LAN bulk lines and the phone companion's wire session.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/src/ctx/async_wait.hpp"
#include "core/src/link/noise/explicit_nonce_transport.hpp"
#include "core/src/link/noise/keys.hpp"
#include "core/src/link/noise_tcp/frame_pipe.hpp"
#include "core/src/link/noise_tcp/read_ahead.hpp"

namespace velorn::core::link::noise_tcp {

inline constexpr std::size_t k_piece_size = 64'000;
inline constexpr std::size_t k_message_limit = 4'194'304;  // gathered bytes plus the next plaintext
inline constexpr std::chrono::seconds k_handshake_wait{10};

// One open link; shared by the session and its reader and writer tasks. One sender and one receiver
// may run at once; two senders (or receivers) take turns message by message. Dropping the last
// holder shuts the sending direction down and closes the socket.
class NoiseTcpLink final : public FramePipe {
  public:
    NoiseTcpLink(boost::asio::ip::tcp::socket socket, std::optional<boost::asio::ip::tcp::endpoint> peer,
                 noise::ExplicitNonceTransport transport, PathCode path);
    ~NoiseTcpLink() override;
    NoiseTcpLink(const NoiseTcpLink&) = delete;
    NoiseTcpLink& operator=(const NoiseTcpLink&) = delete;

    // "too_large" for a message the peer would not take (tag included, k_message_limit - 1 bytes at
    // most; nothing is sent and the link stays up), "proto:seal" when a piece cannot be sealed,
    // "closed" when a frame cannot be written.
    boost::asio::awaitable<chan::ChanResult<void>> send(Bytes message) override;
    // "closed", "proto:tcp_rec_len", "proto:decrypt_failed", "proto:empty", "too_large". After an
    // error the link is unfit for more messages; its holders end it.
    boost::asio::awaitable<chan::ChanResult<Bytes>> recv() override;
    // The message [tag] + `message` without joining them first (the peer receives one message); errors
    // as send.
    boost::asio::awaitable<chan::ChanResult<void>> send_tagged(std::uint8_t tag, Bytes message);
    // As recv, with the message's first byte apart: the rest is not copied once more to drop it.
    // The tag is none for an empty message.
    boost::asio::awaitable<chan::ChanResult<std::pair<std::optional<std::uint8_t>, Bytes>>> recv_tagged();
    PathCode path() const override { return m_path; }
    void shutdown() override;
    // Waits until the peer has sent something, taking none of it: "closed" when the stream ends or
    // fails first, "timeout" when nothing came within `within`. Before the link's receiver starts.
    boost::asio::awaitable<chan::ChanResult<void>> peer_spoke(std::chrono::milliseconds within);
    // Times receiving waited for the socket so far; the one receiver reads it between its receives
    // (a receive that waited let the runtime's other tasks run meanwhile).
    std::uint64_t recv_waits() const { return m_in.waits(); }

    const std::optional<boost::asio::ip::tcp::endpoint>& peer_address() const { return m_peer; }

  private:
    boost::asio::awaitable<chan::ChanResult<void>> send_message(std::optional<std::uint8_t> tag, Bytes message);
    // The next message; with `tag` set, its first byte goes there instead of into the message.
    boost::asio::awaitable<chan::ChanResult<Bytes>> recv_message(std::optional<std::uint8_t>* tag);

    boost::asio::ip::tcp::socket m_socket;
    std::optional<boost::asio::ip::tcp::endpoint> m_peer;
    const noise::ExplicitNonceTransport m_transport;
    const PathCode m_path;
    ctx::AsyncMutex m_send_lock;
    std::uint64_t m_send_nonce = 0;  // guarded by m_send_lock
    Bytes m_send_piece;              // guarded by m_send_lock: the piece being sealed
    ctx::AsyncMutex m_recv_lock;
    SocketReadAhead m_in{m_socket};  // guarded by m_recv_lock
    std::uint64_t m_recv_nonce = 0;  // guarded by m_recv_lock
    Bytes m_recv_piece;              // guarded by m_recv_lock: a message's first piece being opened
    std::optional<chan::ChanError> m_recv_failed;  // guarded by m_recv_lock: answered from then on
};

struct NoiseTcpOpened {
    std::shared_ptr<NoiseTcpLink> link;
    Bytes peer_payload;
};

// Runs the handshake on a connected socket the caller hands over, with the caller's copies of the
// keys, the prologue (the binding string) and the payload. Failures: text "noise_params" or
// "noise: ..." when the handshake cannot be set up; "proto:handshake_failed" for a message that cannot
// be written or read (wrong key or prologue, damage, two initiators); "timeout" when the peer's
// message does not come within `wait`; the frame errors as they come. A failed handshake drops the
// connection.
boost::asio::awaitable<chan::ChanResult<NoiseTcpOpened>> noise_tcp_handshake(
    boost::asio::ip::tcp::socket socket, noise::SecretKey local_private, noise::PublicKey remote_public,
    Bytes prologue, Bytes payload, bool initiator, PathCode path,
    std::chrono::milliseconds wait = k_handshake_wait);

// A text field of wire media messages: [u8 length L][L bytes of UTF-8]; the text and L + 1, or
// "proto:media".
chan::ChanResult<std::pair<std::string, std::size_t>> media_label_read(std::span<const std::uint8_t> bytes);

}  // namespace velorn::core::link::noise_tcp
