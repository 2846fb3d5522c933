#pragma once
// One event of a device reader at a time: the reader waits until the pages have run its last event
// before it reads on, so a device that sends faster than the page takes its data fills the device's
// own buffer in the kernel, not this process's memory.

#include <condition_variable>
#include <mutex>

namespace velorn::app::ext {

class DeliveryGate {
  public:
    // The reader, before each read: false once the device closes.
    bool wait() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return !m_pending || m_closed; });
        return !m_closed;
    }
    // The reader, as it sends an event; `taken` when the pages have run it.
    void sent() {
        std::lock_guard lock(m_mutex);
        m_pending = true;
    }
    void taken() {
        {
            std::lock_guard lock(m_mutex);
            m_pending = false;
        }
        m_cv.notify_all();
    }
    // The device's close: a waiting reader wakes and ends.
    void close() {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_cv.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_pending = false;
    bool m_closed = false;
};

}  // namespace velorn::app::ext
