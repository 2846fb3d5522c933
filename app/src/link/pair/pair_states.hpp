#pragma once
// Whether each paired link feature can run between this device and one peer, in both directions:
// 16 rules, each judged "ato_b" (this device sends, shares, controls or lends) and "bto_a", from both
// devices' records, the grants between them, the peer's version and the live link's path.

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/src/grants/feature_set.hpp"
#include "core/src/link/caps_registry/cap_read.hpp"
#include "core/src/link/caps_registry/reasons.hpp"

namespace velorn::app::link::pair {

namespace cr = core::link::caps_registry;

enum class PairDir : std::uint8_t { AtoB, BtoA };
enum class PairSide : std::uint8_t { Local, Remote };

struct PairReady {};
struct PairBlocked {
    PairSide side = PairSide::Local;
    std::string device_name;
    cr::Cap cap;
};
struct PairNeedsConsent {
    PairSide side = PairSide::Local;
};
struct PairTooWeak {
    std::string path;
};
struct PairTooOld {
    std::string min;
};
using PairState = std::variant<PairReady, PairBlocked, PairNeedsConsent, PairTooWeak, PairTooOld>;

struct PairEntry {
    cr::CapKey feature;
    PairDir dir;
    PairState state;
};

struct PairInput {
    std::string self_name;
    std::string peer_name;
    std::string peer_platform;
    core::grants::FeatureSet granted_to_peer;
    core::grants::FeatureSet granted_by_peer;
    cr::CapsRecord self_record;
    std::optional<cr::PeerCapsRecord> peer_record;
    std::optional<std::string> path;  // "host", "srflx", "relay", "ws", "bulk", "lan_direct"
    bool peer_has_grants = false;
};

// 32 entries: rule by rule, "ato_b" before "bto_a". Never fails.
std::vector<PairEntry> caps_pair_states(const PairInput& input);

// {"feature", "dir", "state": {...}}.
nlohmann::ordered_json pair_entry_to_json(const PairEntry& entry);

}  // namespace velorn::app::link::pair
