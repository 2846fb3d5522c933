#include "app/src/git/progress.hpp"

#include <nlohmann/json.hpp>

namespace velorn::app::git {

ProgressSink::ProgressSink(std::string op_id, CancelFlag cancel, ProgressEmit emit, const Clock& clock)
    : m_op_id(std::move(op_id)),
      m_cancel(std::move(cancel)),
      m_emit(std::move(emit)),
      m_clock(clock),
      m_last(clock.now() - std::chrono::seconds(1)) {}

bool ProgressSink::report(const GitProgress& p) {
    if (m_cancel->load()) return false;
    std::lock_guard lock(m_mutex);
    const auto now = m_clock.now();
    const auto elapsed = now > m_last ? now - m_last : std::chrono::steady_clock::duration::zero();
    const bool phase_done = p.total >= 1 && p.current >= p.total;
    if (elapsed < std::chrono::milliseconds(200) && !phase_done) return true;
    m_last = m_clock.now();
    if (!m_emit) return true;
    nlohmann::ordered_json payload;
    payload["opId"] = m_op_id;
    payload["phase"] = p.phase;
    payload["current"] = p.current;
    payload["total"] = p.total;
    payload["bytes"] = p.bytes;
    m_emit(payload);
    return true;
}

}  // namespace velorn::app::git
