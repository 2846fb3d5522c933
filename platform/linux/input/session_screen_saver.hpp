#pragma once
// The screen saver of the session bus (org.freedesktop.ScreenSaver): Inhibit and UnInhibit, on a
// connection of its own, opened on the first call and closed with this object.

#include <chrono>

#include "platform/include/screen_saver.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace velorn::platform {

class SessionScreenSaver final : public ScreenSaver {
  public:
    explicit SessionScreenSaver(std::chrono::milliseconds call_timeout = std::chrono::seconds(10))
        : m_timeout(call_timeout) {}
    SessionScreenSaver(const SessionScreenSaver&) = delete;
    SessionScreenSaver& operator=(const SessionScreenSaver&) = delete;
    ~SessionScreenSaver() override;

    Result<std::uint32_t> inhibit(const std::string& reason) override;
    Result<> uninhibit(std::uint32_t cookie) override;

  private:
    Result<GDBusConnection*> bus();

    std::chrono::milliseconds m_timeout;
    GDBusConnection* m_bus = nullptr;
};

}  // namespace velorn::platform
