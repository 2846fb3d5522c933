#pragma once
// Stable monitor identifiers: the display's model from its EDID and a short digest of where it is
// connected, so that two displays of one model on different connectors differ and a display keeps its
// id on the same connector.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/include/screen/screen_capture.hpp"

namespace velorn::platform::screen {

// The maker's three-letter code and the product code in four upper-case hex digits ("ABC1234"), or
// "MON" without a readable EDID base block.
std::string monitor_model(std::span<const std::uint8_t> edid);

// model, "-", and the first three bytes in lower-case hex of SHA-256 over the lower-cased
// "display#<model>#<connector>".
std::string monitor_id(std::string_view model, std::string_view connector);

// Exactly one monitor becomes primary: the first whose corner is (0, 0), else the first.
void mark_primary(std::vector<CaptureMonitor>& monitors);

}  // namespace velorn::platform::screen
