#pragma once
// The download progress of a program package: the event "program:progress" {id, received, total},
// sent when more than 250 ms passed since the last one, and once more after the last byte.

#include <chrono>
#include <cstdint>
#include <string>

namespace velorn::app::lib {
class App;
}

namespace velorn::app::programs::installed {

void emit_program_progress(lib::App& app, const std::string& id, std::uint64_t received, std::uint64_t total);

class ProgressPacer {
  public:
    explicit ProgressPacer(std::chrono::steady_clock::time_point start) : m_last(start) {}

    // After a chunk is written at `now`: whether an event goes out (then `now` is the last one).
    bool due(std::chrono::steady_clock::time_point now) {
        const auto ms = now < m_last ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now - m_last).count();
        if (ms < 251) return false;
        m_last = now;
        return true;
    }

  private:
    std::chrono::steady_clock::time_point m_last;
};

}  // namespace velorn::app::programs::installed
