#pragma once
// Handing a view's input over to the local capture and back: while it is off, the view's own input
// channel stays closed (the keyboard and mouse reach the peer through the controller's session).

#include "app/src/link/media/view/session.hpp"

namespace velorn::app::link::media::view {

// The pointer leaves, the flag is set, and an open input channel gets the release batch and closes.
void view_input_off(ViewSession& session);
// Clears the flag and opens the input channel again; nothing when the input was not off.
void view_input_on(ViewSession& session);
bool view_input_is_off(ViewSession& session);
// What gives the local capture back when the view stops while its input is handed over (none: nothing).
void view_capture_release_set(ViewSession& session, std::function<void()> release);
// Takes the release out (none when the stop already ran it).
std::function<void()> view_capture_release_take(ViewSession& session);

}  // namespace velorn::app::link::media::view
