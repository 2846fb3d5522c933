#pragma once
// The IPC guard: every command call passes here before the dispatcher. A call is refused, logged and
// answered "forbidden" when its window may not call the command, when its page or its Origin header is
// not of the application's own origin, or when it is not a POST carrying an Origin header.

#include "app/src/ipc_guard/origin.hpp"
#include "app/src/lib/dispatcher.hpp"
#include "shell/include/ipc.hpp"

namespace velorn::app::ipc_guard {

class IpcGuard final : public shell::InvokeHandler {
  public:
    explicit IpcGuard(lib::Dispatcher& dispatcher, OriginForm form = OriginForm::CustomScheme)
        : m_dispatcher(dispatcher), m_form(form) {}

    // GTK thread. Refused calls are answered here; allowed ones go to the dispatcher unchanged.
    bool on_invoke(shell::InvokeCall call) override;

  private:
    lib::Dispatcher& m_dispatcher;
    OriginForm m_form;
    // The last page address and Origin found of the application's origin: nearly every call brings the
    // same two texts, and parsing them was most of the guard's work. GTK thread.
    std::string m_allowed_page;
    std::string m_allowed_origin;
};

// The first Origin header when every byte is visible ASCII or a tab; none otherwise.
std::optional<std::string> usable_origin(const shell::InvokeCall& call);

}  // namespace velorn::app::ipc_guard
