#pragma once
// The service's copy of the grants: its answer to GET /api/link/grants read into rows, and the merges
// of those rows into the grants this device gave (`mine`: the local list prevails, the service can only
// narrow) and received (`toMe`: the service's newer copy wins).

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/grants/records.hpp"

namespace velorn::core::grants {

struct ServerGrantRow {
    std::string fingerprint;
    std::vector<std::uint16_t> ports;
    std::int64_t device_id = 0;  // the other end
    FeatureSet features;
    std::uint64_t version = 0;

    bool operator==(const ServerGrantRow&) const = default;
};

using NameMap = std::map<std::int64_t, std::string>;

struct ServerGrants {
    std::vector<ServerGrantRow> mine;   // given by this device
    std::vector<ServerGrantRow> to_me;  // given to this device
    NameMap names;
};

// Fails with "bad_answer" when the answer is not an object with an "items" array: a malformed answer
// must never read as "the service holds no grants". Unusable items are skipped.
Result<ServerGrants> parse_server_grants(const nlohmann::json& answer, std::int64_t own_device_id);

// The push row of a grant.
ServerGrantRow push_row(const Grant& g);

struct MergeMine {
    bool changed = false;
    std::vector<ServerGrantRow> to_push;
};
MergeMine merge_server_mine(GrantsFile& grants, const std::vector<ServerGrantRow>& rows, std::int64_t now_ms);
bool merge_server_to_me(GrantsFile& grants, const std::vector<ServerGrantRow>& rows, const NameMap& names);

// version + 1 (held at the maximum) or now, whichever is larger.
std::uint64_t raised_version(std::uint64_t version, std::int64_t now_ms);

}  // namespace velorn::core::grants
