#include "app/src/ext/hw/ble/values.hpp"

#include "core/src/base/log.hpp"

namespace velorn::app::ext {
namespace {
inline constexpr log::Target k_log{"app_lib::ext::hw::ble"};
}  // namespace

BleValueQueue::BleValueQueue(std::string id, std::size_t max, Send send, Post post)
    : m_id(std::move(id)), m_max(max), m_send(std::move(send)), m_post(std::move(post)) {}

void BleValueQueue::push(nlohmann::ordered_json payload) {
    bool log_drop = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return;
        if (m_waiting.size() >= m_max) {
            m_waiting.pop_front();
            log_drop = !std::exchange(m_drop_logged, true);
        }
        m_waiting.push_back(std::move(payload));
    }
    if (log_drop)
        k_log.info("[hw] {}: BLE değerleri sayfanın aldığından hızlı geliyor; en eskileri atlanıyor", m_id);
    pump();
}

void BleValueQueue::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_waiting.clear();
}

// One loop sends while nothing is in flight: an acknowledgement that comes at once, inside `send`,
// only clears the flag, so a fast page never deepens the stack.
void BleValueQueue::pump() {
    std::unique_lock lock(m_mutex);
    if (m_pumping) return;
    m_pumping = true;
    while (!m_closed && !m_in_flight && !m_waiting.empty()) {
        m_in_flight = true;
        auto next = std::move(m_waiting.front());
        m_waiting.pop_front();
        lock.unlock();
        m_send(next, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->taken();
        });
        lock.lock();
    }
    m_pumping = false;
}

// On the pages' thread: the next value is sent from the posted job.
void BleValueQueue::taken() {
    {
        std::lock_guard lock(m_mutex);
        m_in_flight = false;
        if (m_pumping || m_closed || m_waiting.empty()) return;
    }
    m_post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->pump();
    });
}

}  // namespace velorn::app::ext
