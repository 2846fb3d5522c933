#include "app/src/ext/devices/screen_hold.hpp"

#include <optional>

#include "core/src/base/log.hpp"

namespace velorn::app::ext {
namespace {
inline constexpr log::Target k_log{"app_lib::ext::devices"};
}

ScreenHold::ScreenHold(std::unique_ptr<platform::ScreenSaver> saver, std::string reason)
    : m_saver(std::move(saver)), m_reason(std::move(reason)) {}

ScreenHold::~ScreenHold() { close(); }

void ScreenHold::want(bool on) {
    std::lock_guard lock(m_mutex);
    if (m_closing || on == m_want) return;
    m_want = on;
    if (on) ++m_asked;
    if (on && !m_thread.joinable()) {
        auto thread = NamedThread::spawn("vl-screen-hold", [this] { run(); });
        if (!thread) {
            k_log.warn("[devices] ekranı açık tutma iş parçacığı başlatılamadı: {}", thread.error().text());
            return;
        }
        m_thread = std::move(*thread);
    }
    m_changed.notify_all();
}

void ScreenHold::close() {
    NamedThread thread;
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
        m_want = false;
        thread = std::move(m_thread);
        m_changed.notify_all();
    }
    if (thread.joinable() && !thread.is_current()) thread.join();
}

void ScreenHold::run() {
    std::optional<std::uint32_t> cookie;
    std::uint64_t tried = 0;  // the last want the screen saver was asked for
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_closing || (m_want ? !cookie && tried != m_asked : cookie.has_value()); });
        const bool take = m_want && !cookie && tried != m_asked;
        if (!take && !cookie) return;  // closing, nothing held
        tried = m_asked;
        lock.unlock();
        if (take) {
            if (auto got = m_saver->inhibit(m_reason)) {
                cookie = *got;
            } else {
                k_log.warn("[devices] ekran koruyucu durdurulamadı: {}", got.error().text());
            }
        } else {
            if (auto gone = m_saver->uninhibit(*cookie); !gone)
                k_log.warn("[devices] ekran koruyucu serbest bırakılamadı: {}", gone.error().text());
            cookie.reset();
        }
        lock.lock();
    }
}

}  // namespace velorn::app::ext
