#pragma once
// The system services' state, one per application: the save rate table, the interface language
// slot, the idle watchers and their monitor. Each table has its own lock; none is held with another.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/include/idle_time.hpp"

namespace velorn::app::ext {

class ExtState;

struct IdleWatcher {
    std::string ext_id;
    std::string owner;
    std::uint64_t threshold = 0;  // seconds
    bool idle = false;            // the state last reported
};

class SyspermState {
  public:
    explicit SyspermState(std::shared_ptr<const platform::IdleTime> idle_source);
    ~SyspermState();  // stops the idle monitor
    SyspermState(const SyspermState&) = delete;
    SyspermState& operator=(const SyspermState&) = delete;

    struct Rates {
        std::mutex mutex;
        std::map<std::string, std::deque<std::chrono::steady_clock::time_point>, std::less<>> saves;
    } rates;

    struct Language {
        std::mutex mutex;
        std::optional<std::string> lang;
    } language;

    struct Watchers {
        std::mutex mutex;
        std::vector<IdleWatcher> list;  // registration order
    } watchers;

    // The idle monitor: the flag is set while its thread runs; the thread is this state's.
    struct Monitor {
        std::mutex mutex;
        bool running = false;
        std::jthread thread;
        std::condition_variable_any wake;
        std::chrono::milliseconds period{2000};
    } monitor;

    const platform::IdleTime& idle_source() const { return *m_idle_source; }

    // The extension state, read by the monitor without the application's state registry (which may be
    // going away while the monitor stops).
    std::weak_ptr<ExtState> ext;

  private:
    std::shared_ptr<const platform::IdleTime> m_idle_source;
};

}  // namespace velorn::app::ext
