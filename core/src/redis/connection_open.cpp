// Connecting and reading, the coroutines of the shared connection (split from connection.cpp to keep
// each unit's compile cost down).

#include "core/src/redis/connection_impl.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <optional>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/src/net/trust.hpp"

namespace velorn::core::redis {

namespace {

std::string host_for_socket(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

template <class Stream>
asio::awaitable<std::size_t> read_some(Stream& s, std::array<char, 65536>& buf, boost::system::error_code& ec) {
    co_return co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
}

// Whether `word` stands whole in `secret`: a run of code-word characters there with none beside it.
bool whole_token_of(std::string_view word, std::string_view secret) {
    auto code_char = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
    for (auto at = secret.find(word); at != std::string_view::npos; at = secret.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        if ((at == 0 || !code_char(secret[at - 1])) && (end == secret.size() || !code_char(secret[end]))) return true;
    }
    return false;
}

// A refused log-in or database, or an error that came unasked, once the password was sent. A server
// may repeat the request's arguments in its error (one that does not know AUTH does, in part), and
// one that was sent the password can send it back anywhere in its reply: only an error code word
// (capital letters, digits and `_`, as the server's own are) is kept, and not one that stands whole
// in the credentials.
Error login_error(std::string_view text, const ConnectOptions& o) {
    const std::string_view word = text.substr(0, text.find(' '));
    const bool code_word = !word.empty() && word.size() <= 32 && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    const bool credential = (o.password && whole_token_of(word, o.password->view())) ||
                            (o.username && whole_token_of(word, *o.username));
    if (!code_word || credential) return make_error("redis_server", "the server refused the log-in");
    return make_error("redis_server", std::string(word) + " the server refused the log-in");
}

// An error answering the log-in or database request: without a password sent, the server's own text.
Error hello_error(const Reply& r, const ConnectOptions& o) {
    return o.password ? login_error(r.str, o) : server_error(r);
}

// A server speaks only when asked: bytes it sent before the first request would be taken for that
// request's answer. The failure when some are already there (read without waiting, left in place). An
// error reply is the server's own refusal (one refusing every client says why at accept) and fails as
// any server error does, with its first line; anything else is a protocol error.
std::optional<Error> sent_unasked(tcp::socket& plain, ssl::stream<tcp::socket>* tls) {
    std::array<char, 512> head;
    int n = 0;
    if (tls) {
        // The last flight of the handshake may have brought a record of data with it.
        n = SSL_peek(tls->native_handle(), head.data(), static_cast<int>(head.size()));
        ERR_clear_error();
    } else {
        n = static_cast<int>(
            ::recv(plain.native_handle(), head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT));
    }
    if (n <= 0) return std::nullopt;
    if (head[0] != '-') return make_error("redis_protocol", "protocol error: a reply nobody asked for");
    std::string line;
    for (int i = 1; i < n && head[i] != '\r' && head[i] != '\n'; ++i) {
        const auto c = static_cast<unsigned char>(head[i]);
        line += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    return server_error(Reply::error(std::move(line)));
}

}  // namespace

asio::awaitable<void> Connection::Impl::connect_task(std::shared_ptr<Impl> self, std::uint64_t gen) {
    auto& o = self->opts;
    auto finished = std::make_shared<bool>(false);
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer deadline(self->strand);
    deadline.expires_after(o.connect_timeout);
    tcp::resolver resolver(self->strand);
    deadline.async_wait([self, gen, finished, timed_out, &resolver](boost::system::error_code ec) {
        if (ec || *finished || gen != self->generation) return;
        *timed_out = true;
        resolver.cancel();
        std::lock_guard lock(self->mu);
        self->close_transport();
    });
    auto failed = [&](Error e) {
        *finished = true;
        deadline.cancel();
        if (gen != self->generation) return;
        if (*timed_out) e = make_error("redis_timeout", fmt::format("connecting to {}:{} timed out", o.host, o.port));
        self->broken(e);
    };

    boost::system::error_code ec;
    const std::string host = host_for_socket(o.host);
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(o.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (gen != self->generation) co_return;
    if (ec) co_return failed(io_error(o, ec));

    self->tls.reset();
    self->plain.reset();
    if (o.tls == Tls::Off) {
        self->plain = std::make_unique<tcp::socket>(self->strand);
    } else {
        self->tls_ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
        if (o.tls == Tls::Verified) {
            if (auto r = net::configure_client_ctx(self->tls_ctx->native_handle(), o.extra_ca.get()); !r) {
                co_return failed(make_error("redis_tls", r.error().text()));
            }
        } else {
            self->tls_ctx->set_verify_mode(ssl::verify_none);
        }
        self->tls = std::make_unique<ssl::stream<tcp::socket>>(self->strand, *self->tls_ctx);
        if (o.tls == Tls::Verified) {
            self->tls->set_verify_mode(ssl::verify_peer);
            self->tls->set_verify_callback(ssl::host_name_verification(host));
        }
        boost::system::error_code addr_ec;
        asio::ip::make_address(host, addr_ec);
        if (addr_ec) SSL_set_tlsext_host_name(self->tls->native_handle(), host.c_str());
    }
    co_await asio::async_connect(self->lowest(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (gen != self->generation) co_return;
    if (ec) co_return failed(io_error(o, ec));
    self->lowest().set_option(tcp::no_delay(true), ec);
    // Writes try the socket at once (connection_impl.hpp): it must never block the strand.
    self->lowest().non_blocking(true, ec);
    if (ec) co_return failed(io_error(o, ec));
    if (self->tls) {
        co_await self->tls->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
        if (gen != self->generation) co_return;
        if (ec) co_return failed(io_error(o, ec));
    }

    if (o.tls == Tls::Off && o.password && o.clear_login_peers) {
        auto peer = self->lowest().remote_endpoint(ec).address();
        if (peer.is_v6() && peer.to_v6().is_v4_mapped())
            peer = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
        const bool known = std::any_of(o.clear_login_peers->begin(), o.clear_login_peers->end(), [&](const auto& a) {
            boost::system::error_code bad;
            return asio::ip::make_address(a, bad) == peer && !bad;
        });
        if (!known) {
            co_return failed(make_error(
                "redis_clear_login",
                fmt::format("{}:{} is on another host than the address given; the password is not sent there "
                            "without TLS",
                            o.host, o.port)));
        }
    }

    if (auto unasked = sent_unasked(self->lowest(), self->tls.get())) co_return failed(std::move(*unasked));

    // Log-in and database: answered before any caller's request is written. The bytes of the log-in
    // are room reserved whole (no growing leaves a copy behind) and wiped when done with.
    struct WipedBytes {
        std::string text;
        ~WipedBytes() { secret_store::wipe_string(text); }
    } hello_bytes;
    std::size_t hello = 0;
    const std::string db_text = std::to_string(o.db);
    hello_bytes.text.reserve(160 + (o.username ? o.username->size() : 0) + (o.password ? o.password->view().size() : 0) +
                             db_text.size());
    if (o.password) {
        if (o.username) {
            encode_command({"AUTH", *o.username, o.password->view()}, hello_bytes.text);
        } else {
            encode_command({"AUTH", o.password->view()}, hello_bytes.text);
        }
        ++hello;
    }
    if (o.db != 0) {
        encode_command({"SELECT", db_text}, hello_bytes.text);
        ++hello;
    }
    if (hello > 0) {
        const std::string& bytes = hello_bytes.text;
        if (self->tls) {
            co_await asio::async_write(*self->tls, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
        } else {
            co_await asio::async_write(*self->plain, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
        }
        if (gen != self->generation) co_return;
        if (ec) co_return failed(io_error(o, ec));
        std::array<char, 65536> buf;
        std::size_t answered = 0;
        while (answered < hello) {
            auto next = self->reader.next();
            if (!next) co_return failed(next.error());
            if (*next) {
                if ((*next)->is_error()) co_return failed(hello_error(**next, o));
                ++answered;
                continue;
            }
            const std::size_t n =
                self->tls ? co_await read_some(*self->tls, buf, ec) : co_await read_some(*self->plain, buf, ec);
            if (gen != self->generation) co_return;
            if (ec) co_return failed(io_error(o, ec));
            self->reader.feed(std::string_view(buf.data(), n));
        }
        // More than the log-in's answers: one of them came unasked.
        if (!self->reader.idle()) {
            auto extra = self->reader.next();
            if (extra && *extra && (*extra)->is_error()) co_return failed(hello_error(**extra, o));
            co_return failed(make_error("redis_protocol", "protocol error: a reply nobody asked for"));
        }
        if (auto unasked = sent_unasked(self->lowest(), self->tls.get())) {
            // Only its code word is kept: the server has been sent the password by now.
            if (o.password && unasked->code == "redis_server") co_return failed(login_error(unasked->text(), o));
            co_return failed(std::move(*unasked));
        }
    }

    *finished = true;
    deadline.cancel();
    std::vector<ctx::Completer<Result<>>> connected;
    {
        std::lock_guard lock(self->mu);
        self->state = State::Ready;
        if (self->plain) self->direct_fd = self->plain->native_handle();
        self->reads = Reads::Strand;
        connected = std::move(self->connect_waiters);
        self->connect_waiters.clear();
    }
    for (auto& c : connected) c.set();
    asio::co_spawn(self->strand, read_loop(self, gen), asio::detached);
    std::lock_guard lock(self->mu);
    self->kick_write();
}

asio::awaitable<void> Connection::Impl::read_loop(std::shared_ptr<Impl> self, std::uint64_t gen) {
    std::array<char, 65536> buf;
    boost::system::error_code ec;
    // Lent only after a read of its own: what the loop handed back (the server's end, a failure, a
    // large reply) is read here first, never handed to and fro.
    bool read_once = false;
    bool heard = false;  // bytes were read since the reply timer last saw them
    while (gen == self->generation) {
        // Replies already buffered (after the log-in) come first.
        Taken taken;
        {
            std::lock_guard lock(self->mu);
            if (gen != self->generation) co_return;
            if (std::exchange(heard, false)) self->last_heard = Clock::now();
            taken = self->take_replies(Side::Strand);
            if (!taken.answered.empty()) self->arm_timer();
        }
        const bool failed = taken.failed.has_value();
        const bool answered = !taken.answered.empty();
        taken.answer();
        if (failed) co_return;
        // Callers resumed on this worker send their next requests before the socket is read again:
        // that read would find nothing yet, and their requests would wait behind it.
        if (answered) {
            co_await asio::post(self->strand, asio::use_awaitable);
            continue;
        }
        {
            std::lock_guard lock(self->mu);
            if (gen != self->generation || (read_once && self->lend())) co_return;
        }
        const std::size_t n =
            self->tls ? co_await read_some(*self->tls, buf, ec) : co_await read_some(*self->plain, buf, ec);
        if (gen != self->generation) co_return;
        if (ec) co_return self->broken(io_error(self->opts, ec));
        self->reader.feed(std::string_view(buf.data(), n));
        read_once = true;
        heard = true;
    }
}

}  // namespace velorn::core::redis
