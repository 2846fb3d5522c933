#pragma once
// A clock the test moves by hand.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/src/base/clock.hpp"

namespace velorn::test {

class TestClock final : public Clock {
  public:
    TestClock()
        : m_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000))) {}

    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(m_elapsed_ns.load()));
    }
    std::chrono::system_clock::time_point wall() const override {
        return m_wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::nanoseconds(m_elapsed_ns.load()));
    }

    void advance(std::chrono::nanoseconds by) { m_elapsed_ns.fetch_add(by.count()); }

  private:
    std::chrono::system_clock::time_point m_wall;
    std::atomic<std::int64_t> m_elapsed_ns{0};
};

}  // namespace velorn::test
