#pragma once
// Key and secret bytes in memory: overwritten with zeros when released, replaced or moved from.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velorn::core::secret_store {

void wipe_memory(void* p, std::size_t n) noexcept;

class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t n) : m_bytes(n) {}
    explicit SecretBytes(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    SecretBytes(std::span<const std::uint8_t> bytes) : m_bytes(bytes.begin(), bytes.end()) {}  // NOLINT
    SecretBytes(const SecretBytes& o) : m_bytes(o.m_bytes) {}
    SecretBytes(SecretBytes&& o) noexcept : m_bytes(std::move(o.m_bytes)) { o.wipe(); }
    SecretBytes& operator=(const SecretBytes& o) {
        if (this != &o) {
            wipe();
            m_bytes = o.m_bytes;
        }
        return *this;
    }
    SecretBytes& operator=(SecretBytes&& o) noexcept {
        if (this != &o) {
            wipe();
            m_bytes = std::move(o.m_bytes);
            o.wipe();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    std::uint8_t* data() { return m_bytes.data(); }
    const std::uint8_t* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    std::span<const std::uint8_t> span() const { return m_bytes; }
    std::span<std::uint8_t> span() { return m_bytes; }
    bool operator==(const SecretBytes& o) const { return m_bytes == o.m_bytes; }

    // Zeros over the whole allocation, then empty.
    void wipe() noexcept {
        wipe_memory(m_bytes.data(), m_bytes.capacity());
        m_bytes.clear();
    }

  private:
    std::vector<std::uint8_t> m_bytes;
};

}  // namespace velorn::core::secret_store
