#include "app/src/clipsync/sensitive_wipe.hpp"

#include <algorithm>
#include <future>

#include "core/src/base/clock_wait.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/clipsync/hashes.hpp"

namespace velorn::app::clipsync {

namespace {
constexpr log::Target k_log{"app::clipsync"};
}  // namespace

SensitiveWipe::SensitiveWipe(std::shared_ptr<platform::Clipboard> clipboard, const Clock& clock)
    : m_clipboard(std::move(clipboard)), m_clock(clock) {}

SensitiveWipe::~SensitiveWipe() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void SensitiveWipe::schedule(std::string hash) {
    std::lock_guard lock(m_mutex);
    if (m_stopping) return;
    m_pending.emplace_back(m_clock.now() + k_sensitive_wipe_after, std::move(hash));
    ++m_changes;
    // A thread that cannot start now is started by a later schedule; the wipe waits for it.
    if (!m_thread.joinable()) {
        if (auto t = NamedThread::spawn("velorn-clip-wipe", [this] { run(); }))
            m_thread = std::move(*t);
        else
            k_log.warn("pano: silme iş parçacığı başlatılamadı: {}", t.error().text());
    }
    m_wake.notify_all();
}

void SensitiveWipe::due_now() {
    {
        std::lock_guard lock(m_mutex);
        const auto now = m_clock.now();
        for (auto& [due, hash] : m_pending) due = std::min(due, now);
        ++m_changes;
    }
    m_wake.notify_all();
}

void SensitiveWipe::run() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (m_pending.empty()) {
            m_wake.wait(lock, [this] { return m_stopping || !m_pending.empty(); });
            continue;
        }
        const auto due = std::min_element(m_pending.begin(), m_pending.end())->first;
        const auto now = m_clock.now();
        if (now < due) {
            const std::uint64_t changes = m_changes;
            wait_on_clock(m_wake, lock, m_clock, due - now,
                          [this, changes] { return m_stopping || m_changes != changes; });
            continue;
        }
        auto first = std::min_element(m_pending.begin(), m_pending.end());
        const std::string hash = first->second;
        m_pending.erase(first);
        lock.unlock();
        // A failed read, another text or a failed write end this wipe silently.
        auto read = std::make_shared<std::promise<Result<std::optional<std::string>>>>();
        auto answer = read->get_future();
        m_clipboard->read_text([read](Result<std::optional<std::string>> r) { read->set_value(std::move(r)); });
        if (answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
            auto text = answer.get();
            if (text && *text && core::clipsync::text_fingerprint(**text) == hash) m_clipboard->write_text("", {});
        }
        lock.lock();
    }
}

}  // namespace velorn::app::clipsync
