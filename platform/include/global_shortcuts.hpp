#pragma once
// System-wide key combinations that reach the application while another one has the focus. The
// accelerator is the normal form "Ctrl+Alt+Shift+Super+Key" (keys A–Z, 0–9, F1–F24, Numpad0–9 and
// the named keys Space, Enter, Tab, Escape, ...). Press and release are reported apart, on the
// facility's own thread.

#include <expected>
#include <functional>
#include <string>

namespace velorn::platform {

class GlobalShortcuts {
  public:
    virtual ~GlobalShortcuts() = default;
    using Handler = std::function<void(bool pressed)>;
    // Fails with a text when the combination cannot be had: another program holds it, or this facility
    // holds it already (the first registration keeps its handler).
    virtual std::expected<void, std::string> register_shortcut(const std::string& accelerator, Handler handler) = 0;
    // Failures are not reported: the combination is gone either way.
    virtual void unregister_shortcut(const std::string& accelerator) = 0;
};

}  // namespace velorn::platform
