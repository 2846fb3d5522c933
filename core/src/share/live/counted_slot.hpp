#pragma once
// One of a bounded number of places: a counter of its owner, below its limit, taken and given back
// once (by release() or when the last holder lets go). The slot keeps its owner, and so the counter,
// alive.

#include <atomic>
#include <memory>

namespace velorn::core::share {

template <class Owner>
class CountedSlot {
  public:
    using Counter = std::atomic<unsigned> Owner::*;

    // nullptr when the counter already holds `limit`.
    static std::shared_ptr<CountedSlot> take(std::shared_ptr<Owner> owner, Counter count, unsigned limit) {
        std::atomic<unsigned>& counter = (*owner).*count;
        unsigned held = counter.load();
        while (held < limit) {
            if (counter.compare_exchange_weak(held, held + 1))
                return std::shared_ptr<CountedSlot>(new CountedSlot(std::move(owner), count));
        }
        return nullptr;
    }
    CountedSlot(const CountedSlot&) = delete;
    CountedSlot& operator=(const CountedSlot&) = delete;
    ~CountedSlot() { release(); }

    void release() {
        if (!m_released.exchange(true)) ((*m_owner).*m_count).fetch_sub(1);
    }

  private:
    CountedSlot(std::shared_ptr<Owner> owner, Counter count) : m_owner(std::move(owner)), m_count(count) {}
    std::shared_ptr<Owner> m_owner;
    Counter m_count;
    std::atomic<bool> m_released{false};
};

}  // namespace velorn::core::share
