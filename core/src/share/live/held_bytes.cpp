#include "core/src/share/live/held_bytes.hpp"

#include <algorithm>

namespace velorn::core::share {

bool HeldBytes::take(std::uint64_t n) {
    std::lock_guard lock(m_mutex);
    if (n > k_held_bytes_max - m_held) return false;
    m_held += n;
    return true;
}

void HeldBytes::give(std::uint64_t n) {
    if (n == 0) return;
    {
        std::lock_guard lock(m_mutex);
        m_held -= std::min(m_held, n);
    }
    m_given.wake_all();
}

ctx::Pending<void> HeldBytes::next_give() { return m_given.wait(); }

std::uint64_t HeldBytes::held() const {
    std::lock_guard lock(m_mutex);
    return m_held;
}

HeldBytes& share_held_bytes() {
    static HeldBytes bytes;
    return bytes;
}

}  // namespace velorn::core::share
