#pragma once
// The IPC guard: every command call passes here before the dispatcher. A call is refused, logged and
// answered "forbidden" when its window may not call the command, when its page or its Origin header is
// not of the application's own origin, or when it is not a POST carrying an Origin header.

#include <cstddef>

#include "app/src/ipc_guard/origin.hpp"
#include "app/src/lib/dispatcher.hpp"
#include "shell/include/ipc.hpp"

namespace velorn::app::ipc_guard {

// The largest body of a command call: the largest argument a command takes is a file of an extension's
// secure session (203 MiB), sent base64 in a JSON argument, with 64 KiB for the other arguments. A
// synced file (100 MiB) and an upload chunk (64 MiB, raw or base64) are smaller; ipc_guard.cpp holds
// the bound to those limits.
inline constexpr std::size_t k_max_call_body = 284'060'332;

class IpcGuard final : public shell::InvokeHandler {
  public:
    explicit IpcGuard(lib::Dispatcher& dispatcher, OriginForm form = OriginForm::CustomScheme)
        : m_dispatcher(dispatcher), m_form(form) {}

    // GTK thread. Refused calls are answered here; allowed ones go to the dispatcher unchanged.
    bool on_invoke(shell::InvokeCall call) override;
    // The same checks before a call's body is read, and the body's bound.
    bool on_head(shell::InvokeCall& call) override;
    std::size_t max_body() const override { return m_max_body; }
    void on_too_large(shell::InvokeCall call) override;
    // Tests lower the bound.
    void set_max_body(std::size_t bytes) { m_max_body = bytes; }

  private:
    // Answers and logs a refused call; false when it may go on.
    bool refused(const shell::InvokeCall& call);

    std::size_t m_max_body = k_max_call_body;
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
