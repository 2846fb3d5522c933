#pragma once
// The one JSON form in which a manifest reaches the front end: keys in the manifest's declaration
// order, absent optional members left out, contribution points in byte order.

#include <nlohmann/json.hpp>

#include "core/src/ext/manifest.hpp"

namespace velorn::app::ext {

nlohmann::ordered_json manifest_to_json(const core::ext::Manifest& m);

}  // namespace velorn::app::ext
