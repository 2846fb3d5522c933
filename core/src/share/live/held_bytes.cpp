#include "core/src/share/live/held_bytes.hpp"

#include <algorithm>

namespace velorn::core::share {

HeldBytes::~HeldBytes() {
    // What is still held here leaves the outer bound with it.
    if (m_outer) m_outer->give(m_held);
}

HeldBytes::Take HeldBytes::take_bytes(std::uint64_t n) {
    std::lock_guard lock(m_mutex);  // always taken before the outer one's
    if (n > m_max - std::min(m_held, m_max)) return Take::Full;
    if (m_outer && !m_outer->take(n)) return Take::OuterFull;
    m_held += n;
    return Take::Taken;
}

void HeldBytes::give(std::uint64_t n) {
    if (n == 0) return;
    {
        std::lock_guard lock(m_mutex);
        n = std::min(m_held, n);
        m_held -= n;
    }
    if (m_outer) {
        m_outer->give(n);  // wakes the outer bound's waiters, which are this one's too
        return;
    }
    m_given.wake_all();
}

void HeldBytes::wake() {
    if (m_outer) {
        m_outer->wake();
        return;
    }
    m_given.wake_all();
}

ctx::Pending<void> HeldBytes::next_give() { return m_outer ? m_outer->next_give() : m_given.wait(); }

std::uint64_t HeldBytes::held() const {
    std::lock_guard lock(m_mutex);
    return m_held;
}

HeldBytes& share_held_bytes() {
    static HeldBytes bytes;
    return bytes;
}

}  // namespace velorn::core::share
