#pragma once
// Sealing frames with the keys of a session's Noise handshake: ChaCha20-Poly1305 with an explicit
// nonce (nonce channel byte << 48 | counter), one counter per channel byte and direction.

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "core/src/link/chan/chan_error.hpp"
#include "core/src/link/noise/explicit_nonce_transport.hpp"

namespace velorn::core::link::frame {

inline constexpr std::uint8_t k_relay_nonce_channel = 127;
inline constexpr std::size_t k_seal_max = 65'519;  // framed bytes; the sealed frame stays below 65,536

class FrameSealer {
  public:
    explicit FrameSealer(noise::ExplicitNonceTransport transport) : m_transport(std::move(transport)) {}

    static constexpr std::uint64_t nonce_of(std::uint8_t channel, std::uint64_t counter) {
        return (std::uint64_t{channel} << 48) | counter;
    }

    // "too_large" from 65,520 bytes; "proto:seal" when the sending key is missing.
    chan::ChanResult<std::vector<std::uint8_t>> seal(std::uint8_t channel,
                                                     std::span<const std::uint8_t> framed);
    // "proto:bad_frame" outside 16..65,535 bytes; "proto:decrypt_failed" for a missing key or a bad
    // tag. The counter advances either way.
    chan::ChanResult<std::vector<std::uint8_t>> open(std::uint8_t channel,
                                                     std::span<const std::uint8_t> sealed);

  private:
    static std::uint64_t take(std::mutex& mutex, std::map<std::uint8_t, std::uint64_t>& counters,
                              std::uint8_t channel);

    noise::ExplicitNonceTransport m_transport;
    std::mutex m_seal_mutex;
    std::map<std::uint8_t, std::uint64_t> m_seal_counters;
    std::mutex m_open_mutex;
    std::map<std::uint8_t, std::uint64_t> m_open_counters;
};

}  // namespace velorn::core::link::frame
