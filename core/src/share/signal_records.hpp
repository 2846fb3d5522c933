#pragma once
// The records both ends of service sharing read and write before their connection is up: the ICE
// servers the front end asks for, and the signalling payloads ("offer", "answer", "ice", "bye").
// Readers never fail on a payload: what is missing or of another type reads as empty or absent.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/link/rtc/types.hpp"

namespace velorn::core::share {

// The ICE server entries of `ice_servers_in` (an array of {urls, username, credential} objects, or
// of arrays of one to three members in that order), one per element, in order: a string `urls` is
// one URL, an array gives its strings, anything else none; an absent or null user name or
// credential is empty. Fails (detail: what is wrong) for a shape the front end never sends: not an
// array, an element without `urls`, a user name or credential neither text nor null.
Result<std::vector<link::rtc::IceServer>> p2p_ice_servers(const nlohmann::json& ice_servers_in);

struct SignalTexts {
    std::string type;
    std::string session;
    std::string sdp;
};
SignalTexts p2p_read_signal(const nlohmann::json& payload);

struct CandidateRecord {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;  // the low 16 bits of a non-negative integer
};
CandidateRecord p2p_read_candidate(const nlohmann::json& payload);

// Payloads, members in the order both ends write them.
nlohmann::ordered_json signal_description(std::string_view type, std::string_view session,
                                          std::string_view sdp);
nlohmann::ordered_json signal_ice(std::string_view session, const CandidateRecord& candidate);
nlohmann::ordered_json signal_bye(std::string_view session);

}  // namespace velorn::core::share
