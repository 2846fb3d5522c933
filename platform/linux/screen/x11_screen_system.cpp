// This computer's screens on X11. A Wayland session shows other programs' windows to no X client,
// so there capture answers that it cannot work until a desktop-portal capture exists.

#include <cstdlib>

#include "platform/include/screen/screen_capture.hpp"
#include "platform/linux/screen/x11_connection.hpp"
#include "platform/linux/screen/x11_extensions.hpp"
#include "platform/linux/screen/x11_monitor_capture.hpp"
#include "platform/linux/screen/x11_monitors.hpp"

namespace velorn::platform::screen {
namespace {

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

class X11ScreenSystem final : public ScreenSystem {
public:
    explicit X11ScreenSystem(ScreenEnv env) : m_env(std::move(env)) {}

    Result<void> check() const override {
        X11PipeQuiet quiet;
        VL_TRY(session_check());
        auto conn = VL_TRY(X11Connection::open(m_env.display));
        VL_TRY(x11_screen_extensions(conn->display()));
        return {};
    }

    Result<std::vector<CaptureMonitor>> monitors() const override {
        X11PipeQuiet quiet;
        VL_TRY(session_check());
        auto conn = VL_TRY(X11Connection::open(m_env.display));
        VL_TRY(x11_screen_extensions(conn->display()));
        return x11_list_monitors(conn->display());
    }

    Result<std::unique_ptr<MonitorCapture>> open(const std::string& monitor_id) const override {
        VL_TRY(session_check());
        return x11_monitor_capture_open(m_env.display, monitor_id);
    }

private:
    Result<void> session_check() const {
        if (m_env.session_type == "wayland" || !m_env.wayland_display.empty()) return fail("wayland_no_screen_capture");
        if (m_env.display.empty()) return fail("no_display", "DISPLAY");
        return {};
    }

    ScreenEnv m_env;
};

}  // namespace

ScreenEnv ScreenEnv::from_process() {
    return ScreenEnv{env_text("XDG_SESSION_TYPE"), env_text("WAYLAND_DISPLAY"), env_text("DISPLAY")};
}

std::shared_ptr<ScreenSystem> linux_screen_system(ScreenEnv env) { return std::make_shared<X11ScreenSystem>(std::move(env)); }

}  // namespace velorn::platform::screen
