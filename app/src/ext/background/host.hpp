#pragma once
// One background host: the thread that runs one extension's background script. It compiles the SDK and
// the entry, installs the host functions, evaluates both modules, delivers app.started when the
// extension asks for it, then serves its inbox one message at a time until a stop or a closed inbox.
// While it waits for a promise (start-up, an invocation) it keeps running timers, bridge calls and
// promise jobs, and still sees a stop.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/ext/background/types.hpp"
#include "app/src/ext/mod/state.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::ext {

class JsEngine;
struct JsControl;

inline constexpr std::size_t k_bg_pending_calls_max = 64;
// UTF-16 units of argument text that one host's pending calls hold together (copies outside its engine).
inline constexpr std::size_t k_bg_pending_args_max = 64u * 1024 * 1024;
inline constexpr std::size_t k_bg_thread_stack = 8 * 1024 * 1024;
// Invocations whose promises are pending at once; the inbox waits while that many are.
inline constexpr std::size_t k_bg_invokes_pending_max = 64;
// How long the host waits for one invocation's promise before it answers "timeout" and goes on.
inline constexpr std::chrono::seconds k_bg_invoke_wait{60};
// Largest entry file read.
inline constexpr std::size_t k_bg_entry_max = 16 * 1024 * 1024;

// What the manager keeps of a live host to end it at once (at exit): set while the engine lives.
class BgHostLink {
  public:
    void attach(JsControl* control, JsEngine* engine);
    void detach();
    // Ends whatever script code runs now; the host then ends at its next step.
    void stop_now();

  private:
    std::mutex m_mutex;
    JsControl* m_control = nullptr;
    JsEngine* m_engine = nullptr;
    bool m_stopped = false;
};

struct BgHostStart {
    lib::App* app = nullptr;
    InstallEntry record;  // the host's own deep copy
    std::shared_ptr<BgInbox> inbox;
    std::shared_ptr<ExtBgStatus> status;
    std::shared_ptr<BgHostLink> link;
    // Runs last on the host thread, after the status says the host ended.
    std::function<void()> on_end;
};

// The body of the host thread "ext-<id>". Its outcome goes to the status; a failure is logged.
void ext_bg_thread(BgHostStart start);

// The manifest lists the event trigger "app.started" (schedule triggers do not count).
bool manifest_wants_app_started(const core::ext::Manifest* manifest);

// The SDK text every background evaluates first, as the extension scheme serves it.
std::string_view ext_bg_sdk_text();

}  // namespace velorn::app::ext
