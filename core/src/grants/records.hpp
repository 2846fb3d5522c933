#pragma once
// The grant records: what this device granted each peer (`Grant`), what each peer granted this device
// (`ToMe`), both lists together (`GrantsFile`) and this device's usage switches per peer (`Usage`),
// with their JSON forms.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/grants/feature_set.hpp"

namespace velorn::core::grants {

struct Grant {
    std::int64_t grantee = 0;
    std::string grantee_name;
    std::string grantee_pk;    // Base64 of the pinned 32-byte key
    std::string grantee_fp16;  // fingerprint of the pinned key
    FeatureSet features;
    // Feature names this build does not know (written by a newer one): kept and written back.
    std::vector<std::string> other_features;
    std::uint64_t version = 0;
    std::int64_t updated_at = 0;  // Unix milliseconds
    bool published = false;
    std::vector<std::uint16_t> tunnel_ports;

    bool operator==(const Grant&) const = default;
};

struct ToMe {
    std::int64_t granter = 0;
    std::string name;
    FeatureSet features;
    std::vector<std::string> other_features;
    std::uint64_t version = 0;
    std::string fp16_of_me;
    std::string src;  // "peer" or "server"
    std::vector<std::uint16_t> tunnel_ports;

    bool operator==(const ToMe&) const = default;
};

struct GrantsFile {
    std::vector<Grant> mine;
    std::vector<ToMe> to_me;

    bool operator==(const GrantsFile&) const = default;
};

struct Usage {
    bool control = true;
    bool clipboard = true;
    bool audio_rx = true;
    bool mute_peer_speaker = true;
    bool mic_tx = true;
    bool drive = true;
    bool files = true;

    bool operator==(const Usage&) const = default;
};

// Keyed by the device id as decimal text, in byte order ("10" before "9").
using UsageMap = std::map<std::string, Usage>;

// One record from JSON. Unknown keys are skipped; a missing required key, a bad type or a port out of
// range is an error ("bad_record").
Result<Grant> read_grant(const nlohmann::json& j);
Result<ToMe> read_to_me(const nlohmann::json& j);
Result<Usage> read_usage(const nlohmann::json& j);

nlohmann::ordered_json write_grant(const Grant& g);
nlohmann::ordered_json write_to_me(const ToMe& t);
nlohmann::ordered_json write_usage(const Usage& u);

// A grants file read record by record: a bad record is skipped and counted, the rest is used.
struct ReadGrantsFile {
    GrantsFile file;
    int skipped = 0;
};
// Fails ("bad_grants_file") only when the value is not an object or "mine"/"toMe" is not an array.
Result<ReadGrantsFile> read_grants_file(const nlohmann::json& j);
nlohmann::ordered_json write_grants_file(const GrantsFile& f);

struct ReadUsageMap {
    UsageMap usage;
    int skipped = 0;
};
Result<ReadUsageMap> read_usage_map(const nlohmann::json& j);
nlohmann::ordered_json write_usage_map(const UsageMap& m);

}  // namespace velorn::core::grants
