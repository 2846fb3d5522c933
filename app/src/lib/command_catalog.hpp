#pragma once
// The names of all front-end commands, sorted, each with the mode the front end relies on: a
// synchronous command answers as a quick call, an asynchronous one as a task.

#include <optional>
#include <span>
#include <string_view>

namespace velorn::app::lib {

enum class CatalogMode { Sync, Async };

struct CatalogEntry {
    std::string_view name;
    CatalogMode mode;
};

std::span<const CatalogEntry> command_catalog();
std::optional<CatalogMode> catalog_mode(std::string_view name);

}  // namespace velorn::app::lib
