#pragma once
// The voice rooms' commands: connect, rooms, playback settings and devices.

#include <chrono>
#include <memory>

namespace velorn::app::lib {
class App;
class CommandTable;
}  // namespace velorn::app::lib

namespace velorn::app::voice {

class VoiceService;

void register_voice_commands(lib::CommandTable& table);

// The application's voice service, made on first use (a test may register its own first). Its events
// go to the main window only.
std::shared_ptr<VoiceService> voice_service(lib::App& app);

// Signing out: the voice connection (its room, microphone and playback) ends, waited for `limit` at
// most. Nothing is made when the application has no voice service yet. Blocking: not on the runtime.
void voice_sign_out(lib::App& app, std::chrono::milliseconds limit = std::chrono::seconds(2));

// The main window's page loads anew (a reload after its web process ended, a page taken back): the new
// page knows nothing of a connection, so the connection ends rather than carry the microphone to a room
// the person can neither see nor leave. Does not wait (called on the window's thread); nothing is made
// when the application has no voice service yet.
void voice_page_loaded(lib::App& app);

}  // namespace velorn::app::voice
