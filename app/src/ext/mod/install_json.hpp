#pragma once
// The listing form of install entries: every one of the 24 keys written, absent values as null.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/src/ext/mod/state.hpp"

namespace velorn::app::ext {

nlohmann::ordered_json install_entry_json(const InstallEntry& e);
// A compact JSON array of the entries, in the given order.
std::string ext_registry_to_json(const std::vector<InstallEntry>& entries);

}  // namespace velorn::app::ext
