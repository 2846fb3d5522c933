#pragma once
// Sensitive texts written for the page are wiped from the clipboard a minute later, when the clipboard
// still holds the same text. One thread owned here serves every pending wipe; it ends with the object.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/src/base/clock.hpp"
#include "core/src/base/thread.hpp"
#include "platform/include/clipboard.hpp"

namespace velorn::app::clipsync {

inline constexpr std::chrono::seconds k_sensitive_wipe_after{60};

class SensitiveWipe {
public:
    SensitiveWipe(std::shared_ptr<platform::Clipboard> clipboard, const Clock& clock);
    ~SensitiveWipe();
    SensitiveWipe(const SensitiveWipe&) = delete;
    SensitiveWipe& operator=(const SensitiveWipe&) = delete;

    // Any thread: after the delay, an empty text replaces the clipboard's text when its hash is `hash`.
    void schedule(std::string hash);
    // Any thread: the wipes scheduled so far are due now (the user signs out).
    void due_now();

private:
    void run();

    std::shared_ptr<platform::Clipboard> m_clipboard;
    const Clock& m_clock;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> m_pending;  // under m_mutex
    bool m_stopping = false;                                                                // under m_mutex
    std::uint64_t m_changes = 0;  // under m_mutex; a wipe scheduled or brought forward
    NamedThread m_thread;  // started by the first schedule that can start it
};

}  // namespace velorn::app::clipsync
