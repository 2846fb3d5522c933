#pragma once
// The signalling message two devices exchange to negotiate WebRTC: an SDP offer or answer, or an ICE
// candidate. JSON internally tagged by "t".

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/src/base/error.hpp"

namespace velorn::core::link::signal {

struct SigOffer {
    std::string sdp;
    bool operator==(const SigOffer&) const = default;
};
struct SigAnswer {
    std::string sdp;
    bool operator==(const SigAnswer&) const = default;
};
struct SigIce {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
    bool operator==(const SigIce&) const = default;
};

using Sig = std::variant<SigOffer, SigAnswer, SigIce>;

inline constexpr std::size_t k_signal_max_bytes = 16'384;  // compact JSON text of one Sig

// {"t": "offer"|"answer", "sdp"} or {"t": "candidate", "candidate", "sdpMid", "sdpMLineIndex"}; the
// tag first, the optional members written as null, never left out.
nlohmann::ordered_json sig_to_json(const Sig& sig);

// Reads an object, or the positional array [tag, fields...] with every field present. The ICE tag may
// be "candidate" (what this program writes) or "ice" (what some peers write). Members that are not
// fields of the tagged variant are ignored. Fails with "bad_signal" and the reason.
Result<Sig> read_sig(const nlohmann::json& value);

// read_sig with the reason dropped: none means the payload is not a signal, or its compact text is
// longer than a signalling message may be.
std::optional<Sig> sig_from_payload(const nlohmann::json& payload);

// The end reason recorded when the signalling connection closes: the close frame's reason (empty
// stays empty), or "closed" when it ended without a close frame.
std::string signal_close_reason(const std::optional<std::string>& close_frame_reason);

}  // namespace velorn::core::link::signal
