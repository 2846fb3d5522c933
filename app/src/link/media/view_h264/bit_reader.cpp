#include "app/src/link/media/view_h264/bit_reader.hpp"

namespace velorn::app::link::media::view_h264 {

std::uint64_t BitReader::bits_left() const {
    const std::uint64_t total = static_cast<std::uint64_t>(m_bytes.size()) * 8;
    return m_pos >= total ? 0 : total - m_pos;
}

std::optional<std::uint32_t> BitReader::read_bits(unsigned n) {
    if (n > 32 || bits_left() < n) return std::nullopt;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i) {
        const auto byte = m_bytes[static_cast<std::size_t>(m_pos >> 3)];
        value = (value << 1) | ((byte >> (7 - (m_pos & 7))) & 1u);
        ++m_pos;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<bool> BitReader::read_flag() {
    auto bit = read_bits(1);
    if (!bit) return std::nullopt;
    return *bit != 0;
}

bool BitReader::skip_bits(std::uint64_t n) {
    if (bits_left() < n) return false;
    m_pos += n;
    return true;
}

std::optional<std::uint32_t> BitReader::read_ue() {
    const auto start = m_pos;
    unsigned zeros = 0;
    for (;;) {
        auto bit = read_bits(1);
        if (!bit) break;
        if (*bit) {
            auto rest = read_bits(zeros);
            if (!rest) break;
            return static_cast<std::uint32_t>(((std::uint64_t{1} << zeros) - 1) + *rest);
        }
        if (++zeros > 31) break;
    }
    m_pos = start;
    return std::nullopt;
}

std::optional<std::int64_t> BitReader::read_se() {
    auto k = read_ue();
    if (!k) return std::nullopt;
    const std::int64_t v = *k;
    return (v & 1) ? (v + 1) / 2 : -(v / 2);
}

bool BitReader::skip_golomb() { return read_ue().has_value(); }

void BitWriter::write_bits(std::uint32_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
        if ((m_bits & 7) == 0) m_bytes.push_back(0);
        if ((value >> i) & 1u) m_bytes.back() |= static_cast<std::uint8_t>(0x80u >> (m_bits & 7));
        ++m_bits;
    }
}

void BitWriter::write_ue(std::uint32_t value) {
    const std::uint64_t v = std::uint64_t{value} + 1;
    unsigned len = 0;
    while ((v >> len) > 1) ++len;
    write_bits(0, len);
    // v has len + 1 significant bits; write them in two pieces to stay within 32 bits.
    write_bits(1, 1);
    write_bits(static_cast<std::uint32_t>(v & ((std::uint64_t{1} << len) - 1)), len);
}

void BitWriter::write_trailing_bits() {
    write_flag(true);
    while (m_bits & 7) write_flag(false);
}

}  // namespace velorn::app::link::media::view_h264
