#pragma once
// The confirmation broker: the one place that asks the user to approve a sensitive action, in a native
// yes/no dialog parented to the main window, one dialog at a time, with a time-out after which the answer
// is no. Every function may be called from any thread; the answer arrives as a Pending (ctx/spawn.hpp's
// async_join awaits it in a coroutine).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "app/src/confirm/job_texts.hpp"
#include "core/src/ctx/pending.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::confirm {

// Native confirmation dialogs on screen now. Read by input sharing before it injects input.
int open_dialog_count();

// How a caller gives up on a question it asked: called with what ends the question, it runs that when
// the caller gives up (at once when it already has) while the returned handle lives. A question given
// up answers no at once: its dialog closes, or never shows. `JobStop::on_stop` has this shape.
using GiveUp = std::function<std::shared_ptr<void>(std::function<void()>)>;

// One dialog, now: no gate, no time-out. True only for the confirm button.
core::ctx::Pending<bool> confirm_dialog(lib::App& app, const ConfirmTexts& texts);

// The plain question: waits for the dialog gate, brings the main window forward, shows the dialog.
// True only when the user confirmed within `timeout` (which covers the wait for the gate); false for
// the cancel button, a dismissed dialog, a time-out, or when no broker state is registered.
core::ctx::Pending<bool> confirm_ask(lib::App& app, ConfirmTexts texts, std::chrono::milliseconds timeout,
                                     GiveUp give_up = {});

// The question with a pending request that the main window is told about ("security:confirm", then
// "security:confirm-closed" with the id) and can list with `security_confirm_pending`. Texts come from
// `job_confirm_text`. Refused (false, nothing stored or emitted) without a main window or broker state.
// A host-key question ("ssh_host_key") asked again with the same data while it is open waits for it and
// gets the same answer; no second dialog is shown. Such a shared question is given up (its dialog
// closed, its answer no) only once every caller has given up; a caller without `give_up` holds it until
// it is answered. Every other question (each assistant job) is asked on its own.
core::ctx::Pending<bool> confirm_ask_job(lib::App& app, std::string kind, nlohmann::ordered_json data,
                                         std::chrono::milliseconds timeout, GiveUp give_up = {});

// Shows, un-minimises and focuses the main window; nothing without one. Failures are ignored.
void bring_main_window_forward(lib::App& app);

// How long the exit waits for a question's step under way that reaches the application.
inline constexpr std::chrono::seconds k_confirm_exit_wait{5};

// The exit's step: from now on no dialog shows (a question that would show one, or waits for its
// turn, answers no) and nothing of a question reaches the application; run while the runtime still
// runs, before the application goes.
void confirm_exit(lib::App& app);

}  // namespace velorn::app::confirm
