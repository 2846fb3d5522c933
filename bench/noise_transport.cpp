// Noise transport encryption of 64 KiB messages beside raw ChaCha20-Poly1305 from libsodium on the
// same data. A 64 KiB message exceeds one Noise message (65,535 bytes with the tag), so both sides
// cut it the same way: one full 65,519-byte piece and the 17-byte rest, each with the next counter nonce.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/src/link/noise/kk.hpp"
#include "core/src/link/noise/transport_state.hpp"

namespace noise = velorn::core::link::noise;

namespace {

constexpr std::size_t k_message_len = 64 * 1024;

std::vector<std::uint8_t> message_data() {
    std::vector<std::uint8_t> data(k_message_len);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return data;
}

noise::TransportState kk_initiator_transport() {
    const noise::KeyPair initiator = noise::KeyPair::generate();
    const noise::KeyPair responder = noise::KeyPair::generate();
    const std::array<std::uint8_t, 5> prologue{'b', 'e', 'n', 'c', 'h'};
    auto i = noise::noise_kk_build(initiator.secret.bytes(), responder.public_key, prologue);
    auto r = noise::noise_kk_build(responder.secret.bytes(), initiator.public_key, prologue);
    auto hi = i->initiator();
    auto hr = r->responder();
    auto ok = hr->read_message(*hi->write_message({}));
    ok = ok ? hi->read_message(*hr->write_message({})) : ok;
    auto transport = ok ? hi->into_transport() : std::unexpected(ok.error());
    if (!transport) {
        std::fprintf(stderr, "noise handshake failed: %s\n", transport.error().text().c_str());
        std::abort();
    }
    return std::move(*transport);
}

void noise_transport_ours(benchmark::State& state) {
    noise::TransportState transport = kk_initiator_transport();
    const std::vector<std::uint8_t> data = message_data();
    std::vector<std::uint8_t> out(noise::k_max_message_len);
    for (auto _ : state) {
        for (std::size_t at = 0; at < data.size(); at += noise::k_max_plaintext_len) {
            const std::size_t len = std::min(noise::k_max_plaintext_len, data.size() - at);
            auto written = transport.encrypt_into(std::span(data).subspan(at, len), out);
            if (!written) {
                state.SkipWithError(written.error().text().c_str());
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(k_message_len));
}

void noise_transport_libsodium(benchmark::State& state) {
    if (sodium_init() < 0) {
        state.SkipWithError("sodium_init failed");
        return;
    }
    std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_KEYBYTES> key{};
    randombytes_buf(key.data(), key.size());
    const std::vector<std::uint8_t> data = message_data();
    std::vector<std::uint8_t> out(noise::k_max_message_len);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        for (std::size_t at = 0; at < data.size(); at += noise::k_max_plaintext_len) {
            const std::size_t len = std::min(noise::k_max_plaintext_len, data.size() - at);
            std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
            for (std::size_t b = 0; b < 8; ++b) nonce[4 + b] = static_cast<std::uint8_t>(counter >> (8 * b));
            ++counter;
            unsigned long long written = 0;
            crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, data.data() + at, len, nullptr, 0,
                                                      nullptr, nonce.data(), key.data());
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(k_message_len));
}

}  // namespace

BENCHMARK(noise_transport_ours)->Name("noise_transport_64k:ours");
BENCHMARK(noise_transport_libsodium)->Name("noise_transport_64k:ref:libsodium");

BENCHMARK_MAIN();
