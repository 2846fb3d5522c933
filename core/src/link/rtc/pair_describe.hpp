#pragma once
// The description of a selected ICE candidate pair: which path class it is, and for a direct pair
// between private addresses, both socket addresses.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/link/rtc/link_path.hpp"
#include "core/src/link/rtc/types.hpp"

namespace velorn::core::link::rtc {

struct SocketAddr {
    boost::asio::ip::address ip;
    std::uint16_t port = 0;
    bool operator==(const SocketAddr&) const = default;
};

struct PairDescription {
    std::optional<SocketAddr> local;        // set for Host only
    std::optional<SocketAddr> remote;       // set for Host only
    LinkPath path_class = LinkPath::Srflx;  // Host, Srflx or Relay
};

// One candidate as the pair text writes it: "<type> <protocol> <address>:<port>", an IPv6 address in
// brackets ("host udp [fe80::1]:5000").
std::string candidate_text(const CandidateInfo& candidate);

// "(local) " + local candidate + " <-> (remote) " + remote candidate.
std::string pair_text(const CandidatePair& pair);

// Reads a pair text: Relay when either candidate is a relay; Host when both are host or prflx and both
// addresses are private (10/8, 127/8, 172.16/12, 192.168/16, 169.254/16, fc00::/7, fe80::/10, ::1),
// with both addresses; Srflx otherwise. nullopt when the text has another form.
std::optional<PairDescription> rtc_pair_describe(std::string_view text);

// Whether an address counts as private for the pair description.
bool is_private_address(const boost::asio::ip::address& ip);

}  // namespace velorn::core::link::rtc
