#include "core/src/secret_store/sodium_buffer.hpp"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace velorn::core::secret_store {

std::optional<SodiumBuffer> SodiumBuffer::make(std::size_t capacity) {
    [[maybe_unused]] static const int ready = sodium_init();
    SodiumBuffer b;
    // sodium_malloc(0) answers a valid pointer too; one byte keeps data() non-null for empty content.
    b.m_data = static_cast<std::uint8_t*>(sodium_malloc(capacity == 0 ? 1 : capacity));
    if (!b.m_data) return std::nullopt;
    b.m_capacity = capacity;
    return b;
}

SodiumBuffer::SodiumBuffer(SodiumBuffer&& o) noexcept
    : m_data(std::exchange(o.m_data, nullptr)),
      m_size(std::exchange(o.m_size, 0)),
      m_capacity(std::exchange(o.m_capacity, 0)) {}

SodiumBuffer& SodiumBuffer::operator=(SodiumBuffer&& o) noexcept {
    if (this != &o) {
        release();
        m_data = std::exchange(o.m_data, nullptr);
        m_size = std::exchange(o.m_size, 0);
        m_capacity = std::exchange(o.m_capacity, 0);
    }
    return *this;
}

SodiumBuffer::~SodiumBuffer() { release(); }

bool SodiumBuffer::append(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > m_capacity - m_size) return false;
    if (!bytes.empty()) std::memcpy(m_data + m_size, bytes.data(), bytes.size());
    m_size += bytes.size();
    return true;
}

void SodiumBuffer::clear() noexcept {
    if (m_data) sodium_memzero(m_data, m_size);
    m_size = 0;
}

void SodiumBuffer::release() noexcept {
    if (m_data) sodium_free(m_data);  // zeroes the whole allocation first
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
}

}  // namespace velorn::core::secret_store
