#pragma once
// Who uses this device remotely: one row per peer device, from the active consents and the device
// controlling this device's keyboard and mouse.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/link/consent/list.hpp"

namespace velorn::app::link::indicator {

struct IndicatorRow {
    std::int64_t device_id = 0;
    std::string name;
    std::vector<std::uint8_t> scopes;  // feature codes, ascending, each once
    std::int64_t since = 0;            // Unix milliseconds

    bool operator==(const IndicatorRow&) const = default;
};

struct KvmController {
    std::string name;
    std::int64_t device_id = 0;
    std::int64_t since = 0;

    bool operator==(const KvmController&) const = default;
};

// Rows in consent order, each device once, the controller's use counted as "input"; then sorted by
// `since` (stable).
std::vector<IndicatorRow> indicator_rows(const std::vector<core::link::consent::ConsentEntry>& consents,
                                         const std::optional<KvmController>& controller);

// The `link:indicator` payload: {"active","rows","emergency","onTop"}; an empty watcher status is "off".
nlohmann::ordered_json indicator_state_json(const std::vector<IndicatorRow>& rows, const std::string& watcher);

}  // namespace velorn::app::link::indicator
