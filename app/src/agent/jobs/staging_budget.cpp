#include "app/src/agent/jobs/staging_budget.hpp"

#include <utility>

namespace velorn::app::agent::jobs {

StagingBudget::Lease::Lease(Lease&& o) noexcept
    : m_budget(std::move(o.m_budget)), m_held(std::exchange(o.m_held, 0)) {}

StagingBudget::Lease::~Lease() {
    if (!m_budget || m_held == 0) return;
    std::lock_guard lock(m_budget->m_mutex);
    m_budget->m_used -= m_held;
}

bool StagingBudget::Lease::grow(std::uint64_t bytes) {
    if (!m_budget) return true;
    std::lock_guard lock(m_budget->m_mutex);
    if (bytes > m_budget->m_total - m_budget->m_used) return false;
    m_budget->m_used += bytes;
    m_held += bytes;
    return true;
}

}  // namespace velorn::app::agent::jobs
