#include "core/src/link/noise_tcp/message_buffers.hpp"

#include <mutex>

namespace velorn::core::link::noise_tcp {
namespace {

struct Pool {
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> free;
};

Pool& pool() {
    static Pool* const p = new Pool;  // never destroyed: buffers may come back during exit
    return *p;
}

}  // namespace

std::vector<std::uint8_t> message_buffer_take(std::size_t capacity) {
    if (capacity >= k_pooled_min && capacity <= k_pooled_max) {
        Pool& p = pool();
        std::lock_guard lock(p.mutex);
        for (auto it = p.free.rbegin(); it != p.free.rend(); ++it) {
            if (it->capacity() < capacity) continue;
            std::vector<std::uint8_t> out = std::move(*it);
            p.free.erase(std::next(it).base());
            return out;
        }
    }
    std::vector<std::uint8_t> out;
    out.reserve(capacity);
    return out;
}

void message_buffer_give(std::vector<std::uint8_t>&& buffer) {
    if (buffer.capacity() < k_pooled_min || buffer.capacity() > k_pooled_max) return;
    std::vector<std::uint8_t> kept = std::move(buffer);  // freed after the lock when the pool is full
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    if (p.free.size() < k_pooled_count) p.free.push_back(std::move(kept));
}

}  // namespace velorn::core::link::noise_tcp
