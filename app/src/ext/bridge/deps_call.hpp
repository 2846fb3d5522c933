#pragma once
// The background host's door for calls into another extension's background script (`addons.call`,
// `deps.call`): the host registers it as an application state; without it such calls answer
// "unsupported".

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/src/ext/bridge/dispatch.hpp"

namespace velorn::app::ext {

struct ExtDepsCaller {
    // (application, target extension id, exposed function name, argument, calling extension) -> the
    // function's result. The caller is given for add-ons; a dependency copy names its owner itself.
    std::function<core::ctx::Pending<BridgeOutcome>(lib::App&, const std::string&, const std::string&,
                                                    nlohmann::ordered_json, std::optional<std::string>)>
        call;
};

}  // namespace velorn::app::ext
