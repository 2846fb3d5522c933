#pragma once
// The bridge's one dispatcher: the install-record, state, permission and page-caller gates, then the
// method router. Both doors use it: `ext_call` from the shell page and the background host.

#include <nlohmann/json.hpp>
#include <string>

#include "app/src/ext/bridge/error.hpp"
#include "core/src/ctx/pending.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::ext {

using BridgeOutcome = BridgeResult<nlohmann::ordered_json>;

struct BridgeCall {
    nlohmann::ordered_json args;  // null when the caller gave none
    std::string ext_id;
    std::string method;
    bool background = false;
    std::string window;  // the calling page's window; empty for the background script
};

// What the shell page itself saw of a page call (never taken from the frame's message).
struct PageCallFacts {
    std::string window_label;
    std::optional<std::string> owner;  // the calling frame's key
    bool gesture = false;              // a trusted user gesture in that frame
    bool confirmed = false;            // the user confirmed this very call
    bool secure = false;               // the page shows a Secure Area file
};

// Runs the gates and the router. The outcome arrives once (on whichever thread finished the method).
core::ctx::Pending<BridgeOutcome> ext_bridge_dispatch(lib::App& app, BridgeCall call);

// `ext_call`: drops every "__" member of the frame's arguments, sets the reserved members from
// `facts`, checks the window and runs the dispatcher (or the secure-session path).
core::ctx::Pending<BridgeOutcome> ext_call_run(lib::App& app, const PageCallFacts& facts, std::string ext_id,
                                               std::string method, nlohmann::ordered_json args);

// The background door: the script's own "__" members are dropped, no window or page checks.
core::ctx::Pending<BridgeOutcome> ext_background_call(lib::App& app, std::string ext_id, std::string method,
                                                      nlohmann::ordered_json args);

// The envelope a background script gets: {"ok":true,"result":...} or {"ok":false,"error":{...}}.
std::string bridge_envelope(const BridgeOutcome& outcome);

}  // namespace velorn::app::ext
