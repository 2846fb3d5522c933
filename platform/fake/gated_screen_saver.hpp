#pragma once
// A screen saver that answers each inhibition only when the test lets it (or at once, when told to),
// hands out cookies 1, 2, 3, ... and writes down every call: "inhibit 1", "inhibit refused",
// "uninhibit 1".

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/include/screen_saver.hpp"

namespace velorn::platform {

class GatedScreenSaver final : public ScreenSaver {
  public:
    explicit GatedScreenSaver(bool gated = true) : m_open(!gated) {}

    Result<std::uint32_t> inhibit(const std::string&) override {
        std::unique_lock lock(m_mutex);
        ++m_asking;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open || m_answers > 0; });
        if (m_answers > 0) --m_answers;
        --m_asking;
        if (m_refuse) {
            m_refuse = false;
            m_calls.push_back("inhibit refused");
            m_changed.notify_all();
            return fail("refused", "no");
        }
        const auto cookie = ++m_cookies;
        m_calls.push_back("inhibit " + std::to_string(cookie));
        m_changed.notify_all();
        return cookie;
    }

    Result<> uninhibit(std::uint32_t cookie) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("uninhibit " + std::to_string(cookie));
        m_changed.notify_all();
        return {};
    }

    // Lets one inhibition that waits (or the next one) be answered.
    void answer_one() {
        std::lock_guard lock(m_mutex);
        ++m_answers;
        m_changed.notify_all();
    }
    // The next inhibition is refused.
    void refuse_next() {
        std::lock_guard lock(m_mutex);
        m_refuse = true;
    }
    // Waits until an inhibition waits for its answer; false after `limit`.
    bool wait_asked(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_asking > 0; });
    }
    // Waits until `n` calls were answered; the calls so far.
    std::vector<std::string> wait_calls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, limit, [&] { return m_calls.size() >= n; });
        return m_calls;
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open;
    int m_answers = 0;
    int m_asking = 0;
    bool m_refuse = false;
    std::uint32_t m_cookies = 0;
    std::vector<std::string> m_calls;
};

}  // namespace velorn::platform
