#pragma once
// The program bridge inside the application: what a call knows of a program (its install folder,
// its background part, its token, this device), `programs.call` of companion extensions, and the
// quit request to background parts at exit. Blocking: run on the blocking pool.

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "app/src/programs/bridge/bridge_call.hpp"
#include "app/src/programs/installed/installed.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::programs::bridge {

inline constexpr std::chrono::milliseconds k_extension_call_limit{5000};
inline constexpr std::chrono::milliseconds k_quit_limit{1000};

BridgeCallee bridge_callee(lib::App& app, const programs::installed::Installed& record);
std::optional<DeviceIdentity> this_device_identity();

// A companion extension's call of a program method: the signed descriptor, the extension calls'
// limits and write-method rules, a 5 s call; a background part that serves the bridge and is down
// is started again once and the call repeated.
BridgeResult<nlohmann::ordered_json> program_extension_call(lib::App& app, const programs::installed::Installed& record,
                                                            const std::string& method,
                                                            const nlohmann::ordered_json& params, CallSide side,
                                                            Gesture gesture);

// Asks a program's background part to quit ("quit" with id 1 and {} when its bridge lists it), 1 s.
void program_bridge_quit(lib::App& app, const std::string& program_id);

// Registers the door of the extension bridge and the quit requester of the background parts.
void program_bridge_install(lib::App& app);

}  // namespace velorn::app::programs::bridge
