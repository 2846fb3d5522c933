// Messages through a Noise TCP link on loopback (sealed 64,000-byte pieces in length-prefixed frames)
// beside the same bytes over a bare loopback TCP connection in frames of the same size (the cost of
// the sealing and the piece handling over the socket alone), and beside sealing the same pieces with
// libsodium's ChaCha20-Poly1305 alone, without any socket (the link should reach most of that). 16
// messages of 4 MiB less one byte per iteration, handed over to the link as its callers do, sender and
// receiver running at once.

#include <benchmark/benchmark.h>
#include <sodium.h>

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/src/ctx/runtime.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/noise_tcp/noise_tcp_link.hpp"
#include "core/src/link/noise_tcp/tcp_frame.hpp"
#include "bench/turns.hpp"

namespace {

namespace asio = boost::asio;
using namespace velorn::core;
using namespace velorn::core::link;
using asio::ip::tcp;

constexpr std::size_t k_message_len = noise_tcp::k_message_limit - 1;
constexpr int k_messages = 16;

std::pair<tcp::socket, tcp::socket> loopback_pair() {
    auto& io = ctx::core_runtime_handle().io();
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket a(io), b(io);
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    return {std::move(a), std::move(b)};
}

struct Linked {
    std::shared_ptr<noise_tcp::NoiseTcpLink> a;
    std::shared_ptr<noise_tcp::NoiseTcpLink> b;
};

Linked linked() {
    auto [sa, sb] = loopback_pair();
    auto ka = noise::KeyPair::generate();
    auto kb = noise::KeyPair::generate();
    const noise_tcp::Bytes prologue{'b', 'e', 'n', 'c', 'h'};
    auto first = ctx::core_spawn(noise_tcp::noise_tcp_handshake(
        std::move(sa), ka.secret, kb.public_key, prologue, {}, true, noise_tcp::PathCode::LanDirect));
    auto second = ctx::core_spawn(noise_tcp::noise_tcp_handshake(
        std::move(sb), kb.secret, ka.public_key, prologue, {}, false, noise_tcp::PathCode::LanDirect));
    auto one = first.join();
    auto two = second.join();
    if (!one || !*one || !two || !*two) {
        std::fprintf(stderr, "noise tcp handshake failed\n");
        std::abort();
    }
    return {(*one)->link, (*two)->link};
}

void noise_tcp_link_ours(benchmark::State& state) {
    static Linked link = linked();
    const noise_tcp::Bytes message(k_message_len, 0x5a);
    for (auto _ : state) {
        // The link takes each message over, as its callers hand theirs: the copies are made (and their
        // pages touched) outside the timed part.
        state.PauseTiming();
        auto messages = std::make_shared<std::vector<noise_tcp::Bytes>>(k_messages, message);
        state.ResumeTiming();
        auto sender = ctx::core_spawn(
            [](std::shared_ptr<noise_tcp::NoiseTcpLink> to,
               std::shared_ptr<std::vector<noise_tcp::Bytes>> ms) -> asio::awaitable<bool> {
                for (auto& m : *ms)
                    if (!co_await to->send(std::move(m))) co_return false;
                co_return true;
            }(link.a, messages));
        auto receiver =
            ctx::core_spawn([](std::shared_ptr<noise_tcp::NoiseTcpLink> from) -> asio::awaitable<bool> {
                for (int i = 0; i < k_messages; ++i)
                    if (!co_await from->recv()) co_return false;
                co_return true;
            }(link.b));
        if (!sender.join().value_or(false) || !receiver.join().value_or(false))
            state.SkipWithError("link failed");
    }
    state.SetBytesProcessed(state.iterations() * k_messages * static_cast<std::int64_t>(k_message_len));
}

// The bare socket: the same pieces, each behind a 4-byte length, no sealing.
void noise_tcp_link_ref_tcp(benchmark::State& state) {
    static auto pair = loopback_pair();
    const noise_tcp::Bytes message(k_message_len, 0x5a);
    for (auto _ : state) {
        auto sender =
            ctx::core_spawn([](tcp::socket& to, const noise_tcp::Bytes& m) -> asio::awaitable<bool> {
                for (int i = 0; i < k_messages; ++i)
                    for (std::size_t at = 0; at < m.size(); at += noise_tcp::k_piece_size) {
                        const std::size_t n = std::min(noise_tcp::k_piece_size, m.size() - at);
                        std::uint8_t header[4] = {0, 0, static_cast<std::uint8_t>(n >> 8),
                                                  static_cast<std::uint8_t>(n)};
                        std::array<asio::const_buffer, 2> parts{asio::buffer(header),
                                                                asio::buffer(m.data() + at, n)};
                        co_await asio::async_write(to, parts, asio::use_awaitable);
                    }
                co_return true;
            }(pair.first, message));
        auto receiver = ctx::core_spawn([](tcp::socket& from) -> asio::awaitable<bool> {
            noise_tcp::Bytes piece(noise_tcp::k_tcp_frame_max);
            std::size_t total = 0;
            while (total < static_cast<std::size_t>(k_messages) * k_message_len) {
                std::uint8_t header[4];
                co_await asio::async_read(from, asio::buffer(header), asio::use_awaitable);
                const std::size_t n = std::size_t{header[2]} << 8 | header[3];
                co_await asio::async_read(from, asio::buffer(piece.data(), n), asio::use_awaitable);
                total += n;
            }
            co_return true;
        }(pair.second));
        if (!sender.join().value_or(false) || !receiver.join().value_or(false))
            state.SkipWithError("socket failed");
    }
    state.SetBytesProcessed(state.iterations() * k_messages * static_cast<std::int64_t>(k_message_len));
}

// Sealing alone: every piece of the same messages with libsodium, one after the other.
void noise_tcp_link_ref_seal(benchmark::State& state) {
    if (sodium_init() < 0) {
        state.SkipWithError("libsodium init failed");
        return;
    }
    const noise_tcp::Bytes message(k_message_len, 0x5a);
    std::uint8_t key[crypto_aead_chacha20poly1305_ietf_KEYBYTES];
    crypto_aead_chacha20poly1305_ietf_keygen(key);
    std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
    noise_tcp::Bytes plain(noise_tcp::k_piece_size + 1);
    noise_tcp::Bytes sealed(noise_tcp::k_tcp_frame_max);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        for (int i = 0; i < k_messages; ++i)
            for (std::size_t at = 0; at < message.size(); at += noise_tcp::k_piece_size) {
                const std::size_t n = std::min(noise_tcp::k_piece_size, message.size() - at);
                plain[0] = at + n < message.size() ? 1 : 0;
                std::copy_n(message.data() + at, n, plain.data() + 1);
                std::memcpy(nonce + 4, &++counter, sizeof counter);
                unsigned long long len = 0;
                crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), n + 1, nullptr, 0,
                                                          nullptr, nonce, key);
                benchmark::DoNotOptimize(sealed.data());
            }
    }
    state.SetBytesProcessed(state.iterations() * k_messages * static_cast<std::int64_t>(k_message_len));
}

void in_ms(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime(); }

}  // namespace

[[maybe_unused]] const bool k_link = velorn::bench::register_turns(
    "noise_tcp_link", noise_tcp_link_ours, {{"tcp", noise_tcp_link_ref_tcp}, {"libsodium", noise_tcp_link_ref_seal}},
    in_ms);

BENCHMARK_MAIN();
