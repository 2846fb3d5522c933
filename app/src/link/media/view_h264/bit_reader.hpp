#pragma once
// Reading and writing H.264 bit fields: most significant bit first, exp-Golomb codes. The reader
// never reads past its bytes: a field that would is a failure (nullopt or false), and the position
// is then left where the failed field began.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velorn::app::link::media::view_h264 {

class BitReader {
  public:
    explicit BitReader(std::span<const std::uint8_t> bytes, std::uint64_t pos = 0) : m_bytes(bytes), m_pos(pos) {}

    std::uint64_t pos() const { return m_pos; }
    std::uint64_t bits_left() const;

    // n from 0 to 32.
    std::optional<std::uint32_t> read_bits(unsigned n);
    std::optional<bool> read_flag();
    bool skip_bits(std::uint64_t n);
    // Unsigned exp-Golomb with at most 31 leading zero bits.
    std::optional<std::uint32_t> read_ue();
    // Signed exp-Golomb.
    std::optional<std::int64_t> read_se();
    // Skips one exp-Golomb code (signed or unsigned) whose value is not needed.
    bool skip_golomb();

  private:
    std::span<const std::uint8_t> m_bytes;
    std::uint64_t m_pos = 0;
};

// Appends bits to a byte buffer that grows as they come.
class BitWriter {
  public:
    void write_bits(std::uint32_t value, unsigned n);
    void write_flag(bool bit) { write_bits(bit ? 1 : 0, 1); }
    void write_ue(std::uint32_t value);
    // The stop bit 1, then 0 bits up to the next byte boundary.
    void write_trailing_bits();
    std::uint64_t bit_count() const { return m_bits; }
    const std::vector<std::uint8_t>& bytes() const { return m_bytes; }

  private:
    std::vector<std::uint8_t> m_bytes;
    std::uint64_t m_bits = 0;
};

}  // namespace velorn::app::link::media::view_h264
