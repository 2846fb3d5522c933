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

}  // namespace velorn::app::voice
