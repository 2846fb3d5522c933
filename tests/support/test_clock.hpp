#pragma once
// A clock the test moves by hand.

#include <atomic>
#include <chrono>

#include "core/src/base/clock.hpp"

namespace velorn::test {

class TestClock final : public Clock {
public:
    TestClock() : m_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000))) {}

    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::time_point(m_elapsed.load());
    }
    std::chrono::system_clock::time_point wall() const override {
        return m_wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(m_elapsed.load());
    }

    void advance(std::chrono::nanoseconds by) {
        auto current = m_elapsed.load();
        while (!m_elapsed.compare_exchange_weak(current, current + by)) {
        }
    }

private:
    std::chrono::system_clock::time_point m_wall;
    std::atomic<std::chrono::nanoseconds> m_elapsed{std::chrono::nanoseconds{0}};
};

}  // namespace velorn::test
