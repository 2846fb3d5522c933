#pragma once
// Time as a dependency: features take a Clock so limits, back-offs and time-outs are tested without sleeping.

#include <chrono>
#include <cstdint>

namespace velorn {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time for intervals and deadlines.
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // Wall-clock time for records and files.
    virtual std::chrono::system_clock::time_point wall() const = 0;

    std::int64_t unix_millis() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(wall().time_since_epoch()).count();
    }
};

class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall() const override { return std::chrono::system_clock::now(); }

    // The process-wide real clock, for wiring in main and for callers that take none.
    static const SystemClock& instance();
};

}  // namespace velorn
