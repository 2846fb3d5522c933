#pragma once
// A secret buffer of fixed capacity in libsodium's guarded memory (guard pages around it, locked in
// RAM where the limit allows): plaintext and keys of the Secure Area that may be large. sodium_free
// overwrites the whole allocation with zeros before it goes back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velorn::core::secret_store {

class SodiumBuffer {
  public:
    SodiumBuffer() = default;
    // None when the memory cannot be had.
    static std::optional<SodiumBuffer> make(std::size_t capacity);
    SodiumBuffer(SodiumBuffer&& o) noexcept;
    SodiumBuffer& operator=(SodiumBuffer&& o) noexcept;
    SodiumBuffer(const SodiumBuffer&) = delete;
    SodiumBuffer& operator=(const SodiumBuffer&) = delete;
    ~SodiumBuffer();

    std::uint8_t* data() { return m_data; }
    const std::uint8_t* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    std::size_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    std::span<const std::uint8_t> view() const { return {m_data, m_size}; }

    // False (nothing appended) when the bytes do not fit.
    bool append(std::span<const std::uint8_t> bytes);
    // After bytes were written at data() directly; at most the capacity.
    void set_size(std::size_t n) { m_size = n <= m_capacity ? n : m_capacity; }
    // Zeros over what was held; the capacity stays.
    void clear() noexcept;
    // The memory back, zeroed.
    void release() noexcept;

  private:
    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

}  // namespace velorn::core::secret_store
