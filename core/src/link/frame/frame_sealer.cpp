#include "core/src/link/frame/frame_sealer.hpp"

namespace velorn::core::link::frame {

std::uint64_t FrameSealer::take(std::mutex& mutex, std::map<std::uint8_t, std::uint64_t>& counters,
                                std::uint8_t channel) {
    std::lock_guard lock(mutex);
    return counters[channel]++;
}

chan::ChanResult<std::vector<std::uint8_t>> FrameSealer::seal(std::uint8_t channel,
                                                              std::span<const std::uint8_t> framed) {
    if (framed.size() > k_seal_max) return chan::chan_fail(chan::ChanError::too_large());
    const auto counter = take(m_seal_mutex, m_seal_counters, channel);
    if (!m_transport.has_send_key()) return chan::chan_fail(chan::ChanError::proto("seal"));
    auto sealed = m_transport.encrypt(nonce_of(channel, counter), framed);
    if (!sealed) return chan::chan_fail(chan::ChanError::proto("seal"));
    return std::move(*sealed);
}

chan::ChanResult<std::vector<std::uint8_t>> FrameSealer::open(std::uint8_t channel,
                                                              std::span<const std::uint8_t> sealed) {
    if (sealed.size() < noise::k_tag_len || sealed.size() > 65'535)
        return chan::chan_fail(chan::ChanError::proto("bad_frame"));
    const auto counter = take(m_open_mutex, m_open_counters, channel);
    if (!m_transport.has_receive_key()) return chan::chan_fail(chan::ChanError::proto("decrypt_failed"));
    auto framed = m_transport.decrypt(nonce_of(channel, counter), sealed);
    if (!framed) return chan::chan_fail(chan::ChanError::proto("decrypt_failed"));
    return std::move(*framed);
}

}  // namespace velorn::core::link::frame
