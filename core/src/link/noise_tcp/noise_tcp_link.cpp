#include "core/src/link/noise_tcp/noise_tcp_link.hpp"

#include "core/src/base/utf8.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/ctx/spawn.hpp"
#include "core/src/link/noise/kk.hpp"
#include "core/src/link/noise_tcp/message_buffers.hpp"
#include "core/src/link/noise_tcp/tcp_frame.hpp"

namespace velorn::core::link::noise_tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

chan::ChanError handshake_failed() { return chan::ChanError::proto("handshake_failed"); }

// Reads one frame; when `wait` passes first the read is ended by shutting the socket's reading side
// (the handshake fails then and the socket is dropped) and the answer is "timeout". The timer and the
// read settle one shared outcome under one lock: whichever comes first wins, so a frame read at the
// deadline is never followed by a shut reading side, and the descriptor is shut only while the
// handshake still holds the socket.
struct HandshakeReadRace {
    std::mutex mutex;
    bool settled = false;
    bool timed_out = false;

    // Ends the race for the read's side; true when the timer had won it.
    bool settle() {
        std::lock_guard lock(mutex);
        settled = true;
        return timed_out;
    }
};

// Settles the race however the read ends, a dropped handshake included: the timer never shuts a
// descriptor the socket may have closed and handed on.
struct HandshakeReadSettler {
    std::shared_ptr<HandshakeReadRace> race;
    ~HandshakeReadSettler() { race->settle(); }
};

// Shuts `fd`'s reading side once `wait` has passed, unless the reading ended first (`done`).
struct ReadCutoff {
    std::shared_ptr<asio::steady_timer> timer;
    std::shared_ptr<HandshakeReadRace> race = std::make_shared<HandshakeReadRace>();

    ReadCutoff(const asio::any_io_executor& ex, int fd, std::chrono::milliseconds wait) {
        auto strand = asio::make_strand(ex);
        timer = std::make_shared<asio::steady_timer>(strand, wait);
        asio::post(strand, [timer = timer, race = race, fd] {
            timer->async_wait([timer, race, fd](const boost::system::error_code& ec) {
                if (ec) return;
                std::lock_guard lock(race->mutex);
                if (race->settled) return;
                race->settled = race->timed_out = true;
                ::shutdown(fd, SHUT_RD);
            });
        });
    }
    // True when the time had run out first.
    bool done() {
        const bool timed_out = race->settle();
        asio::post(timer->get_executor(), [timer = timer] { timer->cancel(); });
        return timed_out;
    }
};

asio::awaitable<chan::ChanResult<Bytes>> read_frame_within(tcp::socket& socket,
                                                           std::chrono::milliseconds wait) {
    ReadCutoff cutoff(co_await asio::this_coro::executor, socket.native_handle(), wait);
    HandshakeReadSettler settler{cutoff.race};
    auto frame = co_await tcp_frame_read(socket);
    // A frame that came while the timer won is not used: the reading side is shut.
    if (cutoff.done()) co_return chan::chan_fail(chan::ChanError::timeout());
    co_return frame;
}

}  // namespace

NoiseTcpLink::NoiseTcpLink(tcp::socket socket, std::optional<tcp::endpoint> peer,
                           noise::ExplicitNonceTransport transport, PathCode path)
    : m_socket(std::move(socket)), m_peer(std::move(peer)), m_transport(std::move(transport)), m_path(path) {
    // Before the reader and the writer share it: each tries its call at once (socket_io.hpp).
    boost::system::error_code ignored;
    m_socket.non_blocking(true, ignored);
}

NoiseTcpLink::~NoiseTcpLink() {
    boost::system::error_code ignored;
    m_socket.shutdown(tcp::socket::shutdown_send, ignored);
    m_socket.close(ignored);
}

void NoiseTcpLink::shutdown() {
    boost::system::error_code ignored;
    m_socket.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<chan::ChanResult<void>> NoiseTcpLink::peer_spoke(std::chrono::milliseconds within) {
    co_await ctx::async_lock(m_recv_lock);
    ctx::AsyncMutexGuard guard(m_recv_lock);
    if (m_recv_failed) co_return chan::chan_fail(*m_recv_failed);
    if (m_in.buffered() > 0) co_return chan::ChanResult<void>{};
    // Past `within` the reading side is shut, as in the handshake: a link given up on.
    ReadCutoff cutoff(co_await asio::this_coro::executor, m_socket.native_handle(), within);
    HandshakeReadSettler settler{cutoff.race};
    bool spoke = false;
    for (;;) {
        std::uint8_t byte = 0;
        const auto n = ::recv(m_socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            spoke = n > 0;
            break;
        }
        if (errno == EINTR) continue;
        boost::system::error_code ec;
        co_await m_socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    if (cutoff.done()) co_return chan::chan_fail(chan::ChanError::timeout());
    if (!spoke) co_return chan::chan_fail(chan::ChanError::closed());
    co_return chan::ChanResult<void>{};
}

asio::awaitable<chan::ChanResult<void>> NoiseTcpLink::send(Bytes message) {
    co_return co_await send_message(std::nullopt, std::move(message));
}

asio::awaitable<chan::ChanResult<void>> NoiseTcpLink::send_tagged(std::uint8_t tag, Bytes message) {
    co_return co_await send_message(tag, std::move(message));
}

asio::awaitable<chan::ChanResult<Bytes>> NoiseTcpLink::recv() { co_return co_await recv_message(nullptr); }

asio::awaitable<chan::ChanResult<std::pair<std::optional<std::uint8_t>, Bytes>>> NoiseTcpLink::recv_tagged() {
    std::optional<std::uint8_t> tag;
    auto message = co_await recv_message(&tag);
    if (!message) co_return chan::chan_fail(message.error());
    co_return std::pair{tag, std::move(*message)};
}

asio::awaitable<chan::ChanResult<void>> NoiseTcpLink::send_message(std::optional<std::uint8_t> tag, Bytes message) {
    co_await ctx::async_lock(m_send_lock);
    ctx::AsyncMutexGuard guard(m_send_lock);
    if (!m_transport.has_send_key()) co_return chan::chan_fail(chan::ChanError::proto("seal"));
    const std::size_t total = message.size() + (tag ? 1 : 0);
    // The peer counts the gathered bytes plus the last piece's flag and drops the link past the limit;
    // such a message is refused here before any piece leaves, so the link stays up.
    if (total + 1 > k_message_limit) co_return chan::chan_fail(chan::ChanError::too_large());
    // Each piece [flag][bytes] is sealed straight from the message into the one frame buffer; a tag
    // rides in the first piece's head, right after the flag.
    m_send_piece.resize(k_tcp_frame_max);
    std::size_t offset = 0;  // in the tagged message
    do {
        const std::size_t n = std::min(k_piece_size, total - offset);
        const bool tagged = tag && offset == 0;
        const std::uint8_t head[2] = {static_cast<std::uint8_t>(offset + n < total ? 1 : 0), tag.value_or(0)};
        const std::size_t head_len = tagged ? 2 : 1;
        const std::size_t from = tag && offset > 0 ? offset - 1 : offset;
        auto len = m_transport.encrypt_parts_into(m_send_nonce, std::span(head, head_len),
                                                  std::span(message.data() + from, n - (head_len - 1)), m_send_piece);
        if (!len) co_return chan::chan_fail(chan::ChanError::proto("seal"));
        ++m_send_nonce;
        auto written = co_await tcp_frame_write(m_socket, std::span(m_send_piece.data(), *len));
        if (!written) co_return chan::chan_fail(chan::ChanError::closed());
        offset += n;
    } while (offset < total);
    message_buffer_give(std::move(message));
    co_return chan::ChanResult<void>{};
}

asio::awaitable<chan::ChanResult<Bytes>> NoiseTcpLink::recv_message(std::optional<std::uint8_t>* tag) {
    co_await ctx::async_lock(m_recv_lock);
    ctx::AsyncMutexGuard guard(m_recv_lock);
    // After a failure the link is unfit for more messages: frames after the failed one are never
    // handed out.
    if (m_recv_failed) co_return chan::chan_fail(*m_recv_failed);
    auto fail = [&](chan::ChanError error) {
        m_recv_failed = error;
        return chan::chan_fail(std::move(error));
    };
    // A message's first piece is opened from the frame buffer straight into the message (from the
    // buffer pool), its flag and tag apart. Pieces after it are read straight into the message and
    // opened where they lie: a piece's flag byte lands on the last byte of the piece before, which is
    // kept aside meanwhile. No piece is copied again.
    Bytes message;
    for (;;) {
        auto n = co_await tcp_frame_read_length(m_in);
        if (!n) co_return fail(n.error());
        if (*n < noise::k_tag_len || !m_transport.has_receive_key())
            co_return fail(chan::ChanError::proto("decrypt_failed"));
        if (message.empty()) {
            m_recv_piece.resize(k_tcp_frame_max);
            const auto piece = std::span(m_recv_piece.data(), *n);
            if (auto read = co_await tcp_frame_read_body(m_in, piece); !read) co_return fail(read.error());
            // The flag, then the tag when one is wanted and not yet seen: the message's first byte, in
            // whichever piece first carries bytes.
            std::uint8_t head[2] = {};
            const std::size_t head_len = tag && !*tag ? 2 : 1;
            const std::size_t plain = *n - noise::k_tag_len;
            const std::size_t body = plain > head_len ? plain - head_len : 0;
            if (message.capacity() == 0) message = message_buffer_take(body);
            message.resize(body);
            auto len = m_transport.decrypt_parts_into(m_recv_nonce, piece, std::span(head, head_len), message);
            if (!len) co_return fail(chan::ChanError::proto("decrypt_failed"));
            ++m_recv_nonce;
            if (*len == 0) co_return fail(chan::ChanError::proto("empty"));
            if (*len > k_message_limit) co_return fail(chan::ChanError::too_large());
            if (head_len == 2 && *len > 1) *tag = head[1];
            if (head[0] == 0) co_return message;
            // A message of several pieces gets room for the largest at once: pages are touched only as
            // they fill, and the message is never moved while it grows.
            message.reserve(k_message_limit + k_tcp_frame_max);
            continue;
        }
        const std::size_t at = message.size() - 1;
        const std::uint8_t kept = message[at];
        message.resize(at + *n);
        const auto piece = std::span(message.data() + at, *n);
        if (auto read = co_await tcp_frame_read_body(m_in, piece); !read) co_return fail(read.error());
        auto len = m_transport.decrypt_into(m_recv_nonce, piece, piece);
        if (!len) co_return fail(chan::ChanError::proto("decrypt_failed"));
        ++m_recv_nonce;
        if (*len == 0) co_return fail(chan::ChanError::proto("empty"));
        if (at + 1 + *len > k_message_limit) co_return fail(chan::ChanError::too_large());
        const std::uint8_t flag = piece[0];
        message[at] = kept;
        message.resize(at + *len);
        if (flag == 0) co_return message;
    }
}

asio::awaitable<chan::ChanResult<NoiseTcpOpened>> noise_tcp_handshake(
    tcp::socket socket, noise::SecretKey local_private, noise::PublicKey remote_public, Bytes prologue,
    Bytes payload, bool initiator, PathCode path, std::chrono::milliseconds wait) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);  // small control messages leave at once
    std::optional<tcp::endpoint> peer;
    if (auto endpoint = socket.remote_endpoint(ec); !ec) peer = endpoint;

    auto builder = noise::noise_kk_build(local_private.bytes(), remote_public, prologue);
    if (!builder) {
        if (builder.error().code == "noise_params")
            co_return chan::chan_fail(chan::ChanError::text("noise_params"));
        co_return chan::chan_fail(chan::ChanError::text("noise: " + builder.error().detail));
    }
    auto state = builder->build(initiator ? noise::Role::initiator : noise::Role::responder);
    if (!state) co_return chan::chan_fail(chan::ChanError::text("noise: " + state.error().detail));

    Bytes peer_payload;
    if (initiator) {
        auto first = state->write_message(payload);
        if (!first) co_return chan::chan_fail(handshake_failed());
        if (auto sent = co_await tcp_frame_write(socket, *first); !sent)
            co_return chan::chan_fail(sent.error());
        auto answer = co_await read_frame_within(socket, wait);
        if (!answer) co_return chan::chan_fail(answer.error());
        auto read = state->read_message(*answer);
        if (!read) co_return chan::chan_fail(handshake_failed());
        peer_payload = std::move(*read);
    } else {
        auto first = co_await read_frame_within(socket, wait);
        if (!first) co_return chan::chan_fail(first.error());
        auto read = state->read_message(*first);
        if (!read) co_return chan::chan_fail(handshake_failed());
        peer_payload = std::move(*read);
        auto second = state->write_message(payload);
        if (!second) co_return chan::chan_fail(handshake_failed());
        if (auto sent = co_await tcp_frame_write(socket, *second); !sent)
            co_return chan::chan_fail(sent.error());
    }
    if (!state->is_finished()) co_return chan::chan_fail(handshake_failed());
    auto transport = state->into_explicit_transport();
    if (!transport) co_return chan::chan_fail(handshake_failed());
    co_return NoiseTcpOpened{
        std::make_shared<NoiseTcpLink>(std::move(socket), peer, std::move(*transport), path),
        std::move(peer_payload)};
}

chan::ChanResult<std::pair<std::string, std::size_t>> media_label_read(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes[0] >= bytes.size()) return chan::chan_fail(chan::ChanError::proto("media"));
    std::string text(reinterpret_cast<const char*>(bytes.data() + 1), bytes[0]);
    if (!is_utf8(text)) return chan::chan_fail(chan::ChanError::proto("media"));
    return std::pair{std::move(text), std::size_t{bytes[0]} + 1};
}

}  // namespace velorn::core::link::noise_tcp
