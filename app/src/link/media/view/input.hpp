#pragma once
// A view's input path: the viewer's events go to the peer as numbered batches on the input channel
// ([u32 sequence][u32 ms since the view started][messages]); the channel's status messages come back
// as events; a channel the peer closes during a live view is opened again after a back-off.

#include <chrono>
#include <span>
#include <vector>

#include "app/src/link/media/view/input_events.hpp"
#include "app/src/link/media/view/session.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::link::media::view {

inline constexpr std::size_t k_input_batch_messages = 512;

// The five hello bytes of the view's input channel (sent with codec 2).
std::vector<std::uint8_t> view_input_hello();

// One batch (an empty list sends nothing); the channel's error text on failure.
Result<void> send_input_batch(ViewSession& session, const InputChannel& channel,
                              std::span<const core::kvm::input::InputMsg> messages);

// Converts and sends the events. Errors: "input_unavailable" without an input channel, else the first
// failed batch's text (later batches of the call are not sent).
Result<void> view_forward_input(ViewSession& session, const std::vector<InputEv>& events);

// Status messages from the peer: a frame's last code-11 message becomes `link:view` "input_status", as
// often as the peer's status reports go to the windows (screen_states.hpp). A frame that does not
// decode answers the decoder's text.
Result<void> view_on_input_frames(const std::shared_ptr<ViewSession>& session, std::span<const std::uint8_t> body);

// The delay before the n-th reopen (0-based): 1 s doubling to at most 30 s.
std::chrono::milliseconds view_input_reopen_delay(unsigned attempt);

// The input channel with that id ended. During a live view that did not hand its input elsewhere,
// the channel leaves the view, "input" with ok false and the reason goes out, and the channel is
// opened again after the back-off.
void view_on_input_closed(ViewSession& session, std::uint8_t channel, const std::string& reason, bool normal_close);

// The channel opened: stored, the back-off starts over, "input" with ok true. False, with nothing
// stored, when the view stopped or handed its input elsewhere meanwhile: the caller closes the channel.
bool view_on_input_opened(ViewSession& session, InputChannel channel);

}  // namespace velorn::app::link::media::view
