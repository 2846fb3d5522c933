#pragma once
// The sending side of deps.call and addons.call: a call of a function that another extension's
// background exposed. The target's host is started when it is wanted and not running, the call goes
// into its inbox, and the answer comes back within 60 seconds.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/src/ext/bridge/dispatch.hpp"

namespace velorn::app::ext {

inline constexpr std::size_t k_bg_function_name_max = 64;
inline constexpr std::chrono::seconds k_bg_reply_wait{60};

// `target`: the caller's hidden copy of a dependency (deps.call) or its add-on (addons.call);
// `caller`: the calling extension (a copy's owner when none is given). Runs on any thread and never
// blocks it; the outcome arrives once, on whichever thread finished the call.
core::ctx::Pending<BridgeOutcome> ext_deps_call(lib::App& app, const std::string& target, const std::string& name,
                                                nlohmann::ordered_json arg,
                                                std::optional<std::string> caller = std::nullopt);

}  // namespace velorn::app::ext
