#include "app/src/ext/pdf/state.hpp"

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
        m_workers.emplace_back(platform::with_signal_stack([jobs = m_jobs, i](std::stop_token stop) {
            set_current_thread_name(fmt::format("ext-pdf-{}", i));
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(jobs->mutex);
                    if (!jobs->ready.wait(lock, stop, [&] { return !jobs->queue.empty(); }) || stop.stop_requested())
                        return;
                    job = std::move(jobs->queue.front());
                    jobs->queue.pop_front();
                }
                job();
            }
        }));
    }
}

PdfState::~PdfState() {
    for (auto& w : m_workers) w.request_stop();
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_jobs->mutex);
        dropped.swap(m_jobs->queue);
    }
    dropped.clear();
    for (auto& w : m_workers)
        if (w.get_id() == std::this_thread::get_id()) w.detach();
    m_workers.clear();
}

void PdfState::post_job(std::function<void()> job) {
    {
        std::lock_guard lock(m_jobs->mutex);
        m_jobs->queue.push_back(std::move(job));
    }
    m_jobs->ready.notify_one();
}

}  // namespace velorn::app::ext
