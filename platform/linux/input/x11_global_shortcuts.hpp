#pragma once
// Global shortcuts on X11: a passive grab of the key on the root window for each combination of the
// lock modifiers (Caps Lock, Num Lock), on a display connection and an event thread ("x11-shortcuts")
// of its own. A grab another client holds (BadAccess) is refused with its text.

#include <memory>
#include <string>

#include "platform/include/global_shortcuts.hpp"

namespace velorn::platform {

class X11GlobalShortcuts final : public GlobalShortcuts {
  public:
    // Fails when the display cannot be opened (no X session, Wayland without X).
    static std::expected<std::unique_ptr<X11GlobalShortcuts>, std::string> open(const std::string& display = {});
    ~X11GlobalShortcuts() override;

    std::expected<void, std::string> register_shortcut(const std::string& accelerator, Handler handler) override;
    void unregister_shortcut(const std::string& accelerator) override;

    struct Impl;

  private:
    explicit X11GlobalShortcuts(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace velorn::platform
