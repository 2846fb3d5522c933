#pragma once
// The layout commands of the window "main": kvm_layout_get (the load, in step with the service),
// kvm_layout_set (an edit based on a version, stored here and on the service) and kvm_layout_import
// (another device's published layout made this device's own). Each new layout goes to the controller.

#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>

#include "app/src/lib/command_table.hpp"
#include "core/src/base/error.hpp"
#include "core/src/ctx/pending.hpp"

namespace velorn::core::grants {
struct ApiContext;
}

namespace velorn::app::kvm {

void register_kvm_layout_commands(lib::CommandTable& table);

// The load after a registration, on the core runtime: the reply value, or the load's error.
std::function<core::ctx::Pending<Result<nlohmann::json>>(const core::grants::ApiContext& client)> kvm_layout_loader(
    std::filesystem::path dir);

}  // namespace velorn::app::kvm
