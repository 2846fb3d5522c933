#pragma once
// Program methods of companion extensions: `programs.status`, `programs.open` and `programs.call`.
// The program is always the one the caller is the companion of. Calls to the program's own method
// bridge go through the door the program bridge registers (`ExtProgramBridge`).

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/src/ext/bridge/router.hpp"
#include "app/src/programs/installed/installed.hpp"

namespace velorn::app::ext {

// The program bridge's side of `programs.call`: descriptor, rate gate, the call and its retries.
// Blocking; run on the blocking pool.
struct ExtProgramBridge {
    std::function<BridgeOutcome(lib::App&, const programs::installed::Installed&, const std::string& method,
                                const nlohmann::ordered_json& params, bool background, bool gesture)>
        call;
};

// 1 to 32 characters: a lower-case ASCII letter, then lower-case letters, digits and "_".
bool program_method_name_ok(std::string_view name);

// Whether a page call comes right after a user gesture in a visible frame of this extension.
bool program_call_gesture(ExtState& state, const BridgeCall& call);

void ext_programs_method(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done);

}  // namespace velorn::app::ext
