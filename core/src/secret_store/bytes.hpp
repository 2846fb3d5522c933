#pragma once
// Key and secret bytes in memory: fixed-size keys and growable buffers, overwritten with zeros when
// released, replaced or moved from. Never printed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velorn::core::secret_store {

// Zeros that the compiler may not drop.
void wipe_memory(void* p, std::size_t n) noexcept;
// Zeros over the whole allocation, then empty.
void wipe_string(std::string& s) noexcept;
// Zeros over the bytes held, then empty.
void wipe_bytes(std::vector<std::uint8_t>& b) noexcept;

using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A fixed-size secret value.
template <std::size_t N>
class SecretArray {
  public:
    SecretArray() { m_bytes.fill(0); }
    explicit SecretArray(ByteView bytes) {
        m_bytes.fill(0);
        for (std::size_t i = 0; i < N && i < bytes.size(); ++i) m_bytes[i] = bytes[i];
    }
    SecretArray(const SecretArray&) = default;
    SecretArray& operator=(const SecretArray&) = default;
    SecretArray(SecretArray&& o) noexcept : m_bytes(o.m_bytes) { o.wipe(); }
    SecretArray& operator=(SecretArray&& o) noexcept {
        if (this != &o) {
            m_bytes = o.m_bytes;
            o.wipe();
        }
        return *this;
    }
    ~SecretArray() { wipe(); }

    static constexpr std::size_t size() { return N; }
    std::uint8_t* data() { return m_bytes.data(); }
    const std::uint8_t* data() const { return m_bytes.data(); }
    ByteView view() const { return {m_bytes.data(), N}; }
    const std::array<std::uint8_t, N>& array() const { return m_bytes; }
    void wipe() noexcept { wipe_memory(m_bytes.data(), N); }
    bool operator==(const SecretArray& o) const { return m_bytes == o.m_bytes; }

  private:
    std::array<std::uint8_t, N> m_bytes;
};

using Key32 = SecretArray<32>;

// A growable secret buffer (plaintext, opened keys). Reserve before appending where the size is known:
// a reallocation leaves the old storage unwiped.
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t n) : m_bytes(n, 0) {}
    explicit SecretBytes(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    SecretBytes(ByteView bytes) : m_bytes(bytes.begin(), bytes.end()) {}  // NOLINT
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
    ByteView view() const { return m_bytes; }
    std::vector<std::uint8_t>& vec() { return m_bytes; }
    const std::vector<std::uint8_t>& vec() const { return m_bytes; }
    bool operator==(const SecretBytes& o) const { return m_bytes == o.m_bytes; }

    // Zeros over the whole allocation, then empty.
    void wipe() noexcept {
        m_bytes.resize(m_bytes.capacity());
        wipe_memory(m_bytes.data(), m_bytes.size());
        m_bytes.clear();
    }

  private:
    std::vector<std::uint8_t> m_bytes;
};

}  // namespace velorn::core::secret_store
