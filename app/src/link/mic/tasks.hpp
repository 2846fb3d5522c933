#pragma once
// The microphone's waiting work: the target session (opens the channel towards a target), the capture
// cycles (one local capture while any target is active, its frames encoded once and fanned out), and
// the serving task (presents one peer's microphone through the virtual microphone).

#include <memory>

#include "app/src/link/mic/controller.hpp"

namespace velorn::app::link::mic {

// The channel towards `link`'s peer, opened on the core runtime with the hello {"v":1,"gate":…}; a
// refused or failed open fails the target. `session` is the handle the target's entry holds; its stop
// ends the task and leaves a late channel closed.
void mic_target_session_start(std::shared_ptr<MicCtl> ctl, std::shared_ptr<ls::LinkHandle> link,
                              std::shared_ptr<audio::SessionHandle> session);
std::string mic_hello(bool gate);
// The failure of an open that did not succeed, and how long before the target is tried again.
std::pair<cr::Cap, std::chrono::seconds> mic_open_failure(const core::link::chan::ChanError& error);

// Blocking: capture cycles until no kick is pending (see `MicCaptureFlags`).
void mic_capture_task(MicCtl& ctl);
// The serving task of an accepted channel, on its own thread ("link-mic-serve").
std::shared_ptr<audio::AudioTask> mic_serving_task_start(std::shared_ptr<MicCtl> ctl, MicServeStart start);

}  // namespace velorn::app::link::mic
