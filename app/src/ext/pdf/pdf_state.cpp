#include "app/src/ext/pdf/pdf_state.hpp"

#include <fmt/format.h>

#include "core/src/base/thread.hpp"
#include "platform/thread_stack/signal_stack.hpp"

namespace velorn::app::ext {

void PdfReservation::release() {
    auto state = m_state.lock();
    m_state.reset();
    if (!state) return;
    auto& b = state->budget;
    std::lock_guard lock(b.mutex);
    b.total = b.total >= m_bytes ? b.total - m_bytes : 0;
    auto it = b.per_ext.find(m_ext_id);
    if (it == b.per_ext.end()) return;
    if (it->second <= m_bytes) {
        b.per_ext.erase(it);
    } else {
        it->second -= m_bytes;
    }
}

std::optional<PdfReservation> pdf_reserve(const std::shared_ptr<PdfState>& state, const std::string& ext_id,
                                          std::uint64_t bytes) {
    auto& b = state->budget;
    std::lock_guard lock(b.mutex);
    auto it = b.per_ext.find(ext_id);
    const std::uint64_t current = it == b.per_ext.end() ? 0 : it->second;
    if (current + bytes > k_pdf_budget_ext || b.total + bytes > k_pdf_budget_total) return std::nullopt;
    b.per_ext[ext_id] = current + bytes;
    b.total += bytes;
    return PdfReservation(state, ext_id, bytes);
}

PdfState::PdfState() {
    for (int i = 1; i <= 2; ++i) {
        m_workers.emplace_back(platform::with_signal_stack([this, i](std::stop_token stop) {
            set_current_thread_name(fmt::format("ext-pdf-{}", i));
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(m_jobs_mutex);
                    if (!m_jobs_ready.wait(lock, stop, [this] { return !m_jobs.empty(); })) return;
                    job = std::move(m_jobs.front());
                    m_jobs.pop_front();
                }
                job();
            }
        }));
    }
}

PdfState::~PdfState() {
    for (auto& w : m_workers) w.request_stop();
    m_workers.clear();
}

void PdfState::post_job(std::function<void()> job) {
    {
        std::lock_guard lock(m_jobs_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_jobs_ready.notify_one();
}

}  // namespace velorn::app::ext
