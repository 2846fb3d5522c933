#pragma once
// Progress of one git operation: libgit2's reports, throttled to one event every 200 ms plus the
// report that completes a phase, and the cancel flag that a report answers with.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "app/src/git/git_state.hpp"
#include "core/src/base/clock.hpp"

namespace velorn::app::git {

struct GitProgress {
    std::string phase;  // "receiving", "indexing", "checkout", "pushing"
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::uint64_t bytes = 0;
};

using ProgressEmit = std::function<void(const nlohmann::ordered_json& payload)>;

class ProgressSink {
public:
    ProgressSink(std::string op_id, CancelFlag cancel, ProgressEmit emit, const Clock& clock);

    // Called on the operation's thread; false once the operation was cancelled (nothing is emitted then).
    bool report(const GitProgress& p);
    bool canceled() const { return m_cancel->load(); }

private:
    std::string m_op_id;
    CancelFlag m_cancel;
    ProgressEmit m_emit;
    const Clock& m_clock;
    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_last;
};

}  // namespace velorn::app::git
